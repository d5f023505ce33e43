// Link streams and bulk transfers, in one run:
//  1. the highest rate of samples the simulator streams over TCP that reach
//     the callbacks with no drop (class 10, every option: 15 samples a round,
//     rounds per second raised step by step);
//  2. the latency from a sample's write by a loopback device to its callback
//     (median and p99): an upper bound of reader-to-callback, since it also
//     holds the loopback TCP transit and the reader's parse;
//  3. the process's CPU with the simulator silent (heartbeats off), without
//     and with one idle stream registration;
//  4. store-slot load and unload of 4 KiB against their exchange floor
//     (exchanges x the link's median round trip).
//
// Usage: bench_link_streams [SECONDS_PER_STEP]   (default 1, at most 10)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Link.h"
#include "Lumivance2/common/aDefs.h"
#include "bench_link_common.h"

using Morvanex::Lumivance::aNetConfig;
using Morvanex::Lumivance::Link;
using Morvanex::Lumivance::StreamCallback;
using bench::Clock;

namespace {

// The same serial as the serial=5EED0001 in each Simulator module string here, and the one
// connectTcp puts in the link spec.
constexpr uint32_t kSerial = 0x5EED0001;
constexpr unsigned char kSampleClass = 10;

// Finds the simulator from this executable's own directory: /x/bench/bench_link_streams gives
// /x/bench/../tools/simulator/simulator; readlink does not NUL-terminate, hence the byte kept for
// the terminator.
std::string simulatorPath() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    return dir.substr(0, dir.rfind('/')) + "/../tools/simulator/simulator";
}

// One simulator process, stopped (SIGTERM, then waited for) on destruction.
class Simulator {
  public:
    // Runs the simulator with its stdout on a pipe and reads its first line for the port; when the
    // pipe, fork, exec or line fails, port stays 0, and each caller checks it.
    explicit Simulator(const std::string& module) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::string path = simulatorPath();
            execl(path.c_str(), path.c_str(), "--module", module.c_str(), "--max-seconds", "300",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        // Reads one byte at a time up to the first newline, at most 4096 bytes and 10 s of silence
        // per byte, so nothing past the line is taken.
        while (line.size() < 4096 && poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 &&
               c != '\n')
            line += c;
        // The read end stays open until destruction so the simulator's later writes to stdout
        // still have a reader.
        fd_ = out[0];
        size_t at = line.find("\"port\":");
        // Seven is the length of "port": so atoi starts at the number, e.g. {"port":40123} gives
        // 40123.
        if (at != std::string::npos) port = uint16_t(std::atoi(line.c_str() + at + 7));
    }
    ~Simulator() {
        // SIGTERM then waitpid, so the process is reaped before the next step starts its own
        // simulator.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port = 0;

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

bool connectTcp(Link& link, uint16_t port) {
    aNetConfig config;
    config.enabled = false;
    config.fallback = false;
    link.setConfig(config);
    linkSpec* spec = aLinkSpec_Create(LINK_TCPIP);
    spec->serialNumber = kSerial;
    // The address is copied as the bytes 127, 0, 0, 1 in memory order, the loopback address.
    const uint8_t lo[4] = {127, 0, 0, 1};
    std::memcpy(&spec->t.ip.ipAddress, lo, 4);
    spec->t.ip.ipPort = port;
    link.setLinkSpecifier(*spec);
    aLinkSpec_Destroy(&spec);
    return link.connect() == aErrNone;
}

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // User plus system CPU time of the whole process in seconds: 1 s 400000 us user and 0 s 200000
    // us system give 1.6 s.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- 1. Rate -------------------------------------------------------------------

struct RateResult {
    double rate = 0;
    // Growth of the link's stream drop count over the same window as the rate.
    uint64_t drops = 0;
};

// Counts callbacks and drops only after a 200 ms settle, so setup stays out of the rate; at hz
// rounds of 15 samples the offered rate is 15 x hz, e.g. 1000 gives 15000/s.
RateResult streamRate(unsigned hz, double seconds) {
    Simulator sim("serial=5EED0001,hb=0,stream-hz=" + std::to_string(hz));
    Link link("rate");
    RateResult r;
    if (!sim.port || !connectTcp(link, sim.port)) return r;
    std::atomic<uint64_t> calls{0};
    StreamCallback count = [&](const aPacket*, void*) -> uint8_t {
        calls.fetch_add(1, std::memory_order_relaxed);
        return 0;
    };
    // A failed setup returns zeros, which can never become main's best rate.
    if (link.registerStreamCallback(2, kSampleClass, 0xFF, 0, true, count, nullptr) != aErrNone)
        return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle
    uint64_t c0 = calls.load();
    uint64_t d0 = link.getStreamDropCount();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    uint64_t c1 = calls.load();
    r.drops = link.getStreamDropCount() - d0;
    // Divides by the measured elapsed time rather than seconds, since the sleep can run long.
    r.rate = (c1 - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
    link.enableStream(2, kSampleClass, 0xFF, 0, false);
    link.disconnect();
    return r;
}

// ---- 2. Latency ------------------------------------------------------------------

// A loopback device that answers synchronisation and the stream switch and,
// while streaming, writes int samples stamped with CLOCK_MONOTONIC in ns.
class StampingDevice {
  public:
    StampingDevice(unsigned rate, double maxSeconds) {
        listener_ = bench::listenLoopback(&port);
        // The thread starts after the listener exists; the device serves only the first connection
        // it accepts.
        thread_ = std::thread([=] { run(rate, maxSeconds); });
    }
    ~StampingDevice() {
        // run checks stop_ on each pass of its loops, between polls of at most 50 ms.
        stop_ = true;
        thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    uint16_t port = 0;

  private:
    static uint64_t nowNs() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Same clock and units as the stamp taken in latency()'s callback, so the two can be
        // subtracted.
        return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
    }
    void run(unsigned rate, double maxSeconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(maxSeconds);
        int fd = -1;
        while (!stop_ && fd < 0 && Clock::now() < end) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) fd = accept(listener_, nullptr, nullptr);
        }
        if (fd < 0) return;
        int one = 1;
        // TCP_NODELAY sends each small sample at once instead of letting Nagle's algorithm hold
        // it, which would add to the measured latency.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool streaming = false;
        auto next = Clock::now();
        // One sample every 1e9/rate ns: 2000 samples/s gives 500000 ns.
        const auto period = std::chrono::nanoseconds(1000000000ull / rate);
        std::vector<uint8_t> in;
        uint32_t value = 0;
        while (!stop_ && Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            // While streaming the poll does not wait, so input handling cannot delay the send
            // schedule.
            int wait = streaming ? 0 : 20;
            if (poll(&p, 1, wait) > 0) {
                uint8_t buf[256];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.insert(in.end(), buf, buf + n);
                // The second byte is the count of bytes after the first two, so a frame is in[1] +
                // 2 bytes; only whole frames are taken and a partial one waits for the next recv.
                while (in.size() >= 2 && in.size() >= size_t(in[1]) + 2) {
                    std::vector<uint8_t> pk(in.begin(), in.begin() + in[1] + 2);
                    in.erase(in.begin(), in.begin() + in[1] + 2);
                    if (pk[0] == 0xAD && pk[1] == 0) {
                        const uint8_t r[2] = {6, 0};
                        bench::writeAll(fd, r, 2);
                    } else if (pk.size() >= 4 && pk[2] == 0x5D) {
                        // Streaming turns on when the low six bits of the fourth byte equal 1 and
                        // off otherwise; the reply echoes that byte with 0x40 set.
                        streaming = (pk[3] & 0x3F) == 1;
                        const uint8_t r[5] = {6, 3, 0x5D, uint8_t(pk[3] | 0x40), 0};
                        bench::writeAll(fd, r, 5);
                        next = Clock::now();
                    }
                }
            }
            if (streaming && Clock::now() >= next) {
                uint64_t t = nowNs();
                // 19 bytes, 17 of them after the first two: the stamp goes big-endian into bytes 6
                // to 13 and a running count into bytes 14 to 17.
                uint8_t s[19] = {6, 17, kSampleClass, 3, 0x40, 3};
                for (int i = 0; i < 8; ++i) s[6 + i] = uint8_t(t >> (56 - 8 * i));
                for (int i = 0; i < 4; ++i) s[14 + i] = uint8_t(value >> (24 - 8 * i));
                s[18] = 0;
                ++value;
                if (!bench::writeAll(fd, s, sizeof s)) break;
                // Adding the period to the previous due time keeps the schedule fixed; after a
                // late write the next ones go out back to back until it catches up.
                next += period;
            } else if (streaming) {
                std::this_thread::sleep_until(next);
            }
        }
        close(fd);
    }
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bench::Stats latency(unsigned rate, double seconds, size_t* count) {
    // The device lives 10 s longer than the measurement so it does not stop while the link is
    // still being set up.
    StampingDevice device(rate, seconds + 10);
    Link link("latency");
    if (!connectTcp(link, device.port)) return {};
    std::mutex lock;
    std::vector<double> us;
    // Room for twice the expected count: rate 2000 over 2 s expects 4000 and reserves 8000.
    us.reserve(size_t(rate * seconds * 2));
    StreamCallback measure = [&](const aPacket* p, void*) -> uint8_t {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t now = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
        unsigned long stamp = 0;
        if (Link::getStreamSample(p, &stamp, nullptr, nullptr) != aErrNone) return 0;
        std::lock_guard<std::mutex> g(lock);
        // Nanoseconds to microseconds, e.g. now 1250000 and stamp 1000000 give 250 us.
        us.push_back((now - stamp) / 1000.0);
        return 0;
    };
    if (link.registerStreamCallback(6, kSampleClass, 3, 0, true, measure, nullptr) != aErrNone)
        return {};
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    link.enableStream(6, kSampleClass, 3, 0, false);
    link.disconnect();
    *count = us.size();
    return bench::stats(us);
}

// ---- 3. Idle CPU -------------------------------------------------------------------

double idleCpuPercent(bool registered, double seconds) {
    // hb=0 keeps the simulator silent, so the CPU measured is the link's own idle cost.
    Simulator sim("serial=5EED0001,hb=0,stream=60000");
    Link link("idle");
    // -1 marks a failed setup; main prints it as it is.
    if (!sim.port || !connectTcp(link, sim.port)) return -1;
    StreamCallback nothing = [](const aPacket*, void*) -> uint8_t { return 0; };
    // An option that never samples: the registration stays idle.
    if (registered &&
        link.registerStreamCallback(2, 3, 60, 0, true, nothing, nullptr) != aErrNone)
        return -1;
    // Settles 200 ms before sampling so connection and registration work stay out of the measure.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double c0 = processCpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // CPU seconds over wall seconds as a share of one core: 0.003 s over 3 s gives 0.1%.
    double pct = 100.0 * (processCpuSeconds() - c0) /
                 std::chrono::duration<double>(Clock::now() - t0).count();
    if (registered) link.enableStream(2, 3, 60, 0, false);
    link.disconnect();
    return pct;
}

// ---- 4. Slots ----------------------------------------------------------------------

void slots() {
    Simulator sim("serial=5EED0001,hb=0,slot-capacity=4096");
    Link link("slots");
    if (!sim.port || !connectTcp(link, sim.port)) {
        std::printf("slots: no simulator\n");
        return;
    }
    std::vector<double> rtt;
    // The median of 300 capacity queries is the round trip both floors are built from.
    for (int i = 0; i < 300; ++i) {
        size_t n;
        auto t = Clock::now();
        if (link.storeSlotCapacity(2, 0, 0, &n) != aErrNone) break;
        rtt.push_back(bench::micros(Clock::now() - t));
    }
    double round = bench::stats(rtt).median;
    std::vector<unsigned char> data(4096), back(4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
    // 25-byte chunks rounded up: (4096 + 24) / 25 = 164.
    const size_t chunks = (data.size() + 24) / 25;
    std::vector<double> loads, unloads;
    // A failing call ends the loop early and the medians come from the pairs gathered so far.
    for (int i = 0; i < 5; ++i) {
        auto t = Clock::now();
        if (link.loadStoreSlot(2, 0, 1, data.data(), data.size()) != aErrNone) break;
        loads.push_back(bench::micros(Clock::now() - t));
        size_t got = 0;
        t = Clock::now();
        if (link.unloadStoreSlot(2, 0, 1, back.data(), back.size(), &got) != aErrNone) break;
        unloads.push_back(bench::micros(Clock::now() - t));
        if (back != data) std::printf("slots: data differs\n");
    }
    // Chunks plus three exchanges: 164 chunks and a 50 us round trip give 167 x 50 = 8350 us.
    double loadFloor = (chunks + 3) * round;    // capacity, open, chunks, close
    double unloadFloor = (chunks + 3) * round;  // size, open, chunks, close
    std::printf("round trip (slot capacity query)              %9.1f us median\n", round);
    bench::printRow("slot load 4096 B (median of 5) [us]", bench::stats(loads).median, "us",
                    loadFloor, "goal <= 1.3x floor");
    bench::printRow("slot unload 4096 B (median of 5) [us]", bench::stats(unloads).median, "us",
                    unloadFloor, "goal <= 1.3x floor");
    std::printf("  floors: load %zu x rtt = %.0f us, unload %zu x rtt = %.0f us\n", chunks + 3,
                loadFloor, chunks + 3, unloadFloor);
    link.disconnect();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    // A missing or non-numeric argument gives atof 0, and anything not above 0 or over 10 falls
    // back to 1 s.
    if (!(seconds > 0) || seconds > 10) seconds = 1.0;

    std::printf("== 1. Stream rate over TCP from the simulator (15 samples per round)\n");
    double best = 0;
    for (unsigned hz : {500u, 1000u, 2000u, 3000u, 4000u, 6000u, 8000u}) {
        RateResult r = streamRate(hz, seconds);
        std::printf("  rounds/s %5u  offered %7u/s  received %9.0f/s  drops %llu\n", hz, hz * 15,
                    r.rate, static_cast<unsigned long long>(r.drops));
        // Only steps with no drop count towards the best rate.
        if (r.drops == 0 && r.rate > best) best = r.rate;
    }
    std::printf("highest rate with no drop: %.0f samples/s (goal >= 20000)\n\n", best);

    std::printf("== 2. Latency, device write to callback, 2000 samples/s\n");
    size_t n = 0;
    // Latency runs twice the step time, and each CPU measure three times.
    bench::Stats s = latency(2000, 2 * seconds, &n);
    std::printf("  samples %zu  median %.1f us  p99 %.1f us (goal p99 < 1000 us)\n\n", n, s.median,
                s.p99);

    std::printf("== 3. Process CPU with a silent device, %.0f s each\n", 3 * seconds);
    double without = idleCpuPercent(false, 3 * seconds);
    double with = idleCpuPercent(true, 3 * seconds);
    std::printf("  without registration %.3f%%  with one idle registration %.3f%%  "
                "difference %.3f%% of a core (goal <= 0.1)\n\n",
                without, with, with - without);

    std::printf("== 4. Store slot 4 KiB over TCP\n");
    slots();
    return 0;
}
