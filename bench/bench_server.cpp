// The local network server against the direct link it wraps, all on loopback
// inside a private network namespace of this process (needs root):
//  1. round trip of one request through a client link and the server, secured
//     with CURVE (the default) and with the open protocol, against the direct
//     TCP link to the same simulated module (median, p99);
//  2. 16 client links on 16 threads issuing echo requests at once: answers
//     lost or delivered to the wrong client, aggregate rate against one
//     client alone; then the same against a module that loses 10% of its
//     replies (simulator fault): every reply it sends must reach its client,
//     in order, and none may reach another;
//  3. CPU of an idle serving process (from /proc/PID/stat) against the same
//     process holding the direct link only;
//  4. a second process that finds the served device by loopback discovery
//     and has its first answer: the search, the connect with the first answer,
//     and the time from spawn to that answer.
//
// Usage: bench_server [ITERATIONS [IDLE_SECONDS]]
//        (defaults 2000 and 10; at most 100000 and 60)
// The serving and finding processes are this program again, started with
// --serve or --find.
#include <limits.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "Lumivance2/common/aLink.h"
#include "Lumivance2/common/aPacket.h"
#include "Lumivance2/common/discover.h"
#include "bench_link_common.h"
#include "tests/support/private_network.h"
#include "tests/unit/test_common_aLink_simulator.h"

extern char** environ;

namespace {

using namespace bench;

constexpr uint32_t kServedSerial = 0x0B5E0001;  // rows 1 and 2
constexpr uint32_t kIdleSerial = 0x0B5E0002;    // rows 3 and 4, served by a child process
constexpr uint32_t kLossySerial = 0x0B5E0003;   // row 2 under reply loss
// Each lost reply costs its client one 1000 ms wait: fewer requests there.
constexpr int kLossyRequestsPerClient = 100;
constexpr uint8_t kModule = 6;
constexpr int kWarmup = 100;
constexpr int kBlocks = 5;
constexpr int kClients = 16;
constexpr int kRequestsPerClient = 1000;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

uint8_t matchModel(const aPacket* p, void*) {
    return p->address == kModule && p->length == 4 && p->data[0] == 0x03;
}

// One model query and its answer on link id; false when none came in time.
bool modelQuery(int32_t id, unsigned long timeoutMs = 1000) {
    aPacket* query = aPacket_CreateWithData(request()[0], request()[1], request().data() + 2);
    bool ok = query && aLink_PutPacket(id, query) == aErrNone;
    aPacket_Destroy(&query);
    if (!ok) return false;
    aPacket* answer = aLink_AwaitFirst(id, matchModel, nullptr, timeoutMs);
    ok = answer != nullptr;
    if (answer) aPacket_Destroy(&answer);
    return ok;
}

std::vector<double> roundTrips(int32_t id, int iterations) {
    std::vector<double> samples;
    for (int i = 0; i < kWarmup + iterations; ++i) {
        const auto start = Clock::now();
        if (!modelQuery(id)) break;
        if (i >= kWarmup) samples.push_back(micros(Clock::now() - start));
    }
    return samples;
}

void append(std::vector<double>& to, const std::vector<double>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The TCP port of one module in the simulator's ready line.
uint16_t modulePort(const std::string& ready, uint32_t serial) {
    char text[16];
    std::snprintf(text, sizeof text, "\"%08X\"", serial);
    size_t at = ready.find(text);
    if (at == std::string::npos) return 0;
    return uint16_t(SimulatorProcess::numberAfter(ready.substr(at), "\"port\":"));
}

// ---- 1. Round trip ------------------------------------------------------

// A TCP link to the module; a module whose previous connection has just
// closed may refuse for a moment, so this tries for up to 2 s.
int32_t deviceLink(uint32_t serial, uint16_t port) {
    for (int i = 0; i < 40; ++i) {
        if (int32_t id = aLink_CreateTCPIP(serial, kLoopback, port)) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

struct Served {
    int32_t owner = 0;  // the client link aLink_CreateServer returned
    uint16_t port = 0;
};

bool serve(uint32_t serial, uint16_t devicePort, Served* out, bool openProtocol = false) {
    int32_t device = deviceLink(serial, devicePort);
    if (!device) return false;
    uint16_t port = 0;
    uint32_t interface = kLoopback;
    out->owner = aLink_CreateServerWith(device, &port, &interface, true, openProtocol);
    out->port = port;
    if (!out->owner) {
        aLink_Destroy(&device);
        return false;
    }
    return true;
}

void roundTripRow(const char* name, const std::vector<double>& samples, int iterations, Stats floor,
                  bool subject) {
    if (int(samples.size()) < iterations) {
        std::printf("%-44s incomplete: %zu of %d round trips\n", name, samples.size(), iterations);
        return;
    }
    const Stats s = stats(samples);
    std::printf("%-44s %10.1f %10.1f %9.2fx %9.2fx  %s\n", name, s.median, s.p99,
                floor.median > 0 ? s.median / floor.median : 1.0,
                floor.p99 > 0 ? s.p99 / floor.p99 : 1.0,
                !subject                       ? "floor"
                : s.median <= 2 * floor.median ? "goal met (median <= 2x)"
                                               : "goal MISSED (median > 2x)");
}

// ---- 2. Many clients ----------------------------------------------------

struct ClientResult {
    int answered = 0;
    int lost = 0;          // no answer within 1000 ms
    int misdelivered = 0;  // an answer to another client's request
    int outOfOrder = 0;    // its own answer, but not to the request just made
};

uint8_t matchEcho(const aPacket* p, void*) {
    return p->address == kModule && p->length == 4 && p->data[0] == 0x17;
}

ClientResult echoClient(int32_t id, uint8_t client, int requests) {
    ClientResult r;
    for (int i = 0; i < requests; ++i) {
        const uint8_t data[4] = {0x17, client, uint8_t(i >> 8), uint8_t(i)};
        aPacket* p = aPacket_CreateWithData(kModule, 4, data);
        const bool queued = p && aLink_PutPacket(id, p) == aErrNone;
        aPacket_Destroy(&p);
        aPacket* answer = queued ? aLink_AwaitFirst(id, matchEcho, nullptr, 1000) : nullptr;
        if (!answer) {
            r.lost++;
            continue;
        }
        if (answer->data[1] != client)
            r.misdelivered++;
        else if (std::memcmp(answer->data, data, 4) != 0)
            r.outOfOrder++;
        else
            r.answered++;
        aPacket_Destroy(&answer);
    }
    return r;
}

// Runs `clients` client links to the server at port on as many threads, each
// issuing `requests` echo requests; returns the wall time and the summed result.
double manyClients(uint16_t port, int clients, int requests, ClientResult* total) {
    std::vector<int32_t> ids;
    for (int i = 0; i < clients; ++i) {
        int32_t id = aLink_CreateClient(kLoopback, port, 0);
        if (!id) break;
        ids.push_back(id);
    }
    if (int(ids.size()) != clients) {
        for (int32_t& id : ids) aLink_Destroy(&id);
        return -1;
    }
    for (int32_t id : ids) modelQuery(id);  // every client connected before the clock starts
    std::vector<ClientResult> results(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back(
            [&, i] { results[size_t(i)] = echoClient(ids[size_t(i)], uint8_t(i), requests); });
    }
    for (std::thread& t : threads) t.join();
    const double wall = seconds(Clock::now() - start);
    for (int32_t& id : ids) aLink_Destroy(&id);
    for (const ClientResult& r : results) {
        total->answered += r.answered;
        total->lost += r.lost;
        total->misdelivered += r.misdelivered;
        total->outOfOrder += r.outOfOrder;
    }
    return wall;
}

// ---- Child processes ----------------------------------------------------

std::string selfPath() {
    char self[PATH_MAX] = {0};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, size_t(n)) : std::string();
}

// A child running this program with args; its stdout is read line by line,
// its stdin is a pipe whose closing tells it to end.
class Child {
  public:
    explicit Child(const std::vector<std::string>& args) {
        int out[2], in[2];
        if (pipe(out) != 0) return;
        if (pipe(in) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        std::vector<std::string> all = {selfPath()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        started = Clock::now();
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(in[0]);
        stdout_ = out[0];
        stdin_ = in[1];
    }
    ~Child() {
        if (stdin_ >= 0) close(stdin_);  // the child's cue to end
        if (pid > 0) {
            int status = 0;
            bool ended = false;
            for (int i = 0; i < 500 && !ended; ++i) {
                ended = waitpid(pid, &status, WNOHANG) == pid;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!ended) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
        if (stdout_ >= 0) close(stdout_);
    }
    // The next line of output within timeoutMs ("" when none).
    std::string line(int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string text;
        while (pid > 0 && Clock::now() < deadline) {
            pollfd p = {stdout_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char c;
            if (read(stdout_, &c, 1) != 1) break;
            if (c == '\n') return text;
            text += c;
        }
        return "";
    }
    pid_t pid = -1;
    Clock::time_point started;

  private:
    int stdout_ = -1;
    int stdin_ = -1;
};

// utime + stime of a process in seconds, or -1.
double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');  // the command name may hold spaces
    if (paren == std::string::npos) return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {  // fields 14 and 15 of stat(5)
        if (i == 14) utime = std::strtoul(f.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoul(f.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Percent of one core a process used over `span` seconds.
double idlePercentOf(pid_t pid, double span) {
    const double cpu0 = cpuSecondsOf(pid);
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    const double cpu1 = cpuSecondsOf(pid);
    if (cpu0 < 0 || cpu1 < 0) return -1;
    return 100.0 * (cpu1 - cpu0) / seconds(Clock::now() - wall0);
}

// Blocks until stdin closes or maxSeconds pass.
void waitForStdinClose(double maxSeconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(maxSeconds);
    while (Clock::now() < end) {
        pollfd p = {0, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0) {
            char c;
            if (read(0, &c, 1) <= 0) return;
        }
    }
}

// --serve SERIAL PORT [direct]: links to the module, serves it unless
// "direct", prints "READY <port>", then idles until stdin closes.
int serveRole(uint32_t serial, uint16_t devicePort, bool direct) {
    int32_t device = 0;
    Served served;
    if (direct) {
        device = deviceLink(serial, devicePort);
        if (!device) return 1;
    } else if (!serve(serial, devicePort, &served)) {
        return 1;
    }
    std::printf("READY %u\n", unsigned(served.port));
    std::fflush(stdout);
    waitForStdinClose(120);
    if (device) aLink_Destroy(&device);
    if (served.owner) aLink_Destroy(&served.owner);
    return 0;
}

// --find SERIAL: finds the served device by loopback discovery, connects a
// client link and waits for its first answer. Prints "REACHED search_us
// reach_us" or "FAILED what", then "RELEASED us" once the link is destroyed.
int findRole(uint32_t serial) {
    const auto t0 = Clock::now();
    linkSpec* spec = aDiscovery_FindModule(LINK_ANET, serial, kLoopback);
    const auto t1 = Clock::now();
    if (!spec) {
        std::printf("FAILED search\n");
        return 1;
    }
    int32_t id = aLink_CreateClient(spec->t.ip.ipAddress, uint16_t(spec->t.ip.ipPort), 0);
    aLinkSpec_Destroy(&spec);
    bool answered = false;
    for (int i = 0; id && i < 3 && !answered; ++i) answered = modelQuery(id);
    const auto t2 = Clock::now();
    if (answered) {
        std::printf("REACHED %.0f %.0f\n", micros(t1 - t0), micros(t2 - t1));
    } else {
        std::printf("FAILED reach\n");
    }
    std::fflush(stdout);
    if (id) aLink_Destroy(&id);
    std::printf("RELEASED %.0f\n", micros(Clock::now() - t2));
    return answered ? 0 : 1;
}

bool enterPrivateNetwork() {
    return unshare(CLONE_NEWNET) == 0 && private_network::bringUp("lo");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--serve") == 0)
        return serveRole(uint32_t(std::strtoul(argv[2], nullptr, 16)), uint16_t(std::atoi(argv[3])),
                         argc > 4 && std::strcmp(argv[4], "direct") == 0);
    if (argc >= 3 && std::strcmp(argv[1], "--find") == 0)
        return findRole(uint32_t(std::strtoul(argv[2], nullptr, 16)));

    int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
    iterations = std::max(10, std::min(iterations, 100000));
    double idleSeconds = argc > 2 ? std::atof(argv[2]) : 10;
    idleSeconds = std::max(1.0, std::min(idleSeconds, 60.0));

    if (!SimulatorProcess::available()) {
        std::printf("simulator not built: %s\n", SimulatorProcess::binaryPath().c_str());
        return 1;
    }
    // Before any thread exists: every thread and child lives in the namespace.
    if (!enterPrivateNetwork()) {
        std::printf("needs root: could not make a private network namespace\n");
        return 1;
    }
    SimulatorProcess sim;
    char a[64], b[64], c[64], loss[64];
    std::snprintf(a, sizeof a, "serial=%08X,address=%u,model=13", kServedSerial, kModule);
    std::snprintf(b, sizeof b, "serial=%08X,address=%u,model=13", kIdleSerial, kModule);
    std::snprintf(c, sizeof c, "serial=%08X,address=%u,model=13,hb=0", kLossySerial, kModule);
    std::snprintf(loss, sizeof loss, "serial=%08X,drop=0.1,dir=out", kLossySerial);
    if (!sim.start({"--module", a, "--module", b, "--module", c, "--fault", loss, "--max-seconds",
                    "600"})) {
        std::printf("simulator did not start\n");
        return 1;
    }
    const uint16_t servedPort = modulePort(sim.ready, kServedSerial);
    const uint16_t idlePort = modulePort(sim.ready, kIdleSerial);
    const uint16_t lossyPort = modulePort(sim.ready, kLossySerial);

    // 1. Round trip. The module takes one connection at a time, so the direct
    // link and the served one take turns in blocks, and load drift on this
    // shared machine falls on both.
    std::printf(
        "1. Round trip of the model query (5 bytes out, 6 back), %d iterations in %d "
        "blocks each\n",
        iterations, kBlocks);
    std::printf("%-44s %10s %10s %10s %10s\n", "", "median us", "p99 us", "median/fl", "p99/fl");
    std::vector<double> direct, client, open;
    const int perBlock = std::max(1, iterations / kBlocks);
    for (int block = 0; block < kBlocks; ++block) {
        int32_t id = deviceLink(kServedSerial, servedPort);
        if (id) append(direct, roundTrips(id, perBlock));
        aLink_Destroy(&id);
        Served s;
        if (!serve(kServedSerial, servedPort, &s)) break;
        id = aLink_CreateClient(kLoopback, s.port, 0);
        if (id) append(client, roundTrips(id, perBlock));
        aLink_Destroy(&id);
        aLink_Destroy(&s.owner);
        if (!serve(kServedSerial, servedPort, &s, true)) break;
        id = aLink_CreateClientWith(kLoopback, s.port, 0, true);
        if (id) append(open, roundTrips(id, perBlock));
        aLink_Destroy(&id);
        aLink_Destroy(&s.owner);
    }
    iterations = perBlock * kBlocks;
    Served served;
    if (!serve(kServedSerial, servedPort, &served)) {
        std::printf("could not serve the module\n");
        return 1;
    }
    const Stats floor = stats(direct);
    roundTripRow("floor: direct TCP link", direct, iterations, floor, false);
    roundTripRow("client link -> CURVE server -> device", client, iterations, floor, true);
    roundTripRow("the same with the open protocol", open, iterations, floor, true);

    // 2. Many clients at once.
    std::printf("\n2. Echo requests through the server, each client waiting for its answer\n");
    std::printf("%-44s %10s %10s %8s %8s %8s %8s\n", "", "requests", "per s", "lost", "wrong",
                "order", "x alone");
    ClientResult alone, many;
    const double aloneWall = manyClients(served.port, 1, kRequestsPerClient, &alone);
    const double manyWall = manyClients(served.port, kClients, kRequestsPerClient, &many);
    const double aloneRate = aloneWall > 0 ? kRequestsPerClient / aloneWall : 0;
    const double manyRate = manyWall > 0 ? kClients * kRequestsPerClient / manyWall : 0;
    std::printf("%-44s %10d %10.0f %8d %8d %8d %8s\n", "floor: 1 client alone", alone.answered,
                aloneRate, alone.lost, alone.misdelivered, alone.outOfOrder, "1.00x");
    char name[64];
    std::snprintf(name, sizeof name, "%d clients at once, %d requests each", kClients,
                  kRequestsPerClient);
    std::printf("%-44s %10d %10.0f %8d %8d %8d %7.2fx  %s\n", name, many.answered, manyRate,
                many.lost, many.misdelivered, many.outOfOrder,
                aloneRate > 0 ? manyRate / aloneRate : 0,
                many.answered == kClients * kRequestsPerClient ? "every answer to its client"
                                                               : "ANSWERS LOST OR MISDELIVERED");
    std::printf("%-44s %s\n", "",
                aloneRate > 0 && manyRate >= 3 * aloneRate ? "goal met (>= 3x one client alone)"
                                                           : "goal MISSED (< 3x one client alone)");
    aLink_Destroy(&served.owner);

    // The same under a 10% reply loss: the replies the module dropped are the
    // only ones missing.
    Served lossy;
    if (serve(kLossySerial, lossyPort, &lossy)) {
        const std::vector<std::string> dropped = {"drop_out", "\"data\":\"17 "};
        const int before = sim.countEvents(dropped);
        ClientResult r;
        const double wall = manyClients(lossy.port, kClients, kLossyRequestsPerClient, &r);
        // The log is written as the module goes; give it a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int drops = sim.countEvents(dropped) - before;
        std::snprintf(name, sizeof name, "the same, %d each, module drops 10%% of replies",
                      kLossyRequestsPerClient);
        std::printf("%-44s %10d %10.0f %8d %8d %8d %8s  %d dropped by the module: %s\n", name,
                    r.answered, wall > 0 ? (r.answered + r.lost) / wall : 0.0, r.lost,
                    r.misdelivered, r.outOfOrder, "", drops,
                    r.lost == drops && r.misdelivered == 0 && r.outOfOrder == 0 &&
                            r.answered + r.lost == kClients * kLossyRequestsPerClient
                        ? "every reply sent reached its client"
                        : "REPLIES LOST OR MISDELIVERED");
        aLink_Destroy(&lossy.owner);
    } else {
        std::printf("could not serve the lossy module\n");
    }

    // 3. CPU of an idle serving process against one holding the direct link.
    std::printf("\n3. CPU of an idle process over %.0f s, %% of one core (goal: serving < 1%%)\n",
                idleSeconds);
    char serialText[16], portText[16];
    std::snprintf(serialText, sizeof serialText, "%08X", kIdleSerial);
    std::snprintf(portText, sizeof portText, "%u", unsigned(idlePort));
    double directIdle = -1, servingIdle = -1;
    {
        Child holder({"--serve", serialText, portText, "direct"});
        if (holder.line(10000).rfind("READY", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            directIdle = idlePercentOf(holder.pid, idleSeconds);
        }
    }
    // The module takes the next connection once the old one has gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Child server({"--serve", serialText, portText});
    const std::string ready = server.line(10000);
    if (ready.rfind("READY", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        servingIdle = idlePercentOf(server.pid, idleSeconds);
    }
    std::printf("%-44s %10.3f %%\n", "floor: direct link only", directIdle);
    std::printf("%-44s %10.3f %%  (%+.3f)  %s\n", "serving the link (no client but its own)",
                servingIdle, servingIdle - directIdle,
                servingIdle < 0     ? "FAILED"
                : servingIdle < 1.0 ? "goal met"
                                    : "goal MISSED");

    // 4. A second process finds and reaches the served device.
    std::printf("\n4. A new process finds the served device and has its first answer (5 runs)\n");
    std::printf("%-44s %10s %10s %10s %10s %10s\n", "", "search ms", "reach ms", "spawn->ms",
                "beyond ms", "release ms");
    std::vector<double> search, reach, total, beyond, release;
    for (int run = 0; run < 5 && ready.rfind("READY", 0) == 0; ++run) {
        Child finder({"--find", serialText});
        const std::string result = finder.line(15000);
        const double spawnToAnswer = micros(Clock::now() - finder.started) / 1000;
        double s = 0, r = 0;
        if (std::sscanf(result.c_str(), "REACHED %lf %lf", &s, &r) != 2) {
            std::printf("run %d: %s\n", run, result.empty() ? "no result" : result.c_str());
            continue;
        }
        search.push_back(s / 1000);
        reach.push_back(r / 1000);
        total.push_back(spawnToAnswer);
        beyond.push_back(spawnToAnswer - s / 1000);
        double released = 0;
        if (std::sscanf(finder.line(15000).c_str(), "RELEASED %lf", &released) == 1)
            release.push_back(released / 1000);
    }
    if (!total.empty()) {
        auto most = [](const std::vector<double>& v) {
            return *std::max_element(v.begin(), v.end());
        };
        const double b = stats(beyond).median;
        if (release.empty()) release.push_back(-1);
        std::printf("%-44s %10.1f %10.1f %10.1f %10.1f %10.1f  %s\n", "median of the runs",
                    stats(search).median, stats(reach).median, stats(total).median, b,
                    stats(release).median,
                    b < 500 ? "goal met (< 500 ms beyond the search)"
                            : "goal MISSED (>= 500 ms beyond the search)");
        std::printf("%-44s %10.1f %10.1f %10.1f %10.1f %10.1f\n", "slowest of the runs",
                    most(search), most(reach), most(total), most(beyond), most(release));
        const double released = most(release);
        std::printf("%-44s %s\n", "releasing the client link",
                    released >= 0 && released < 50 ? "goal met (< 50 ms, slowest run)"
                                                   : "goal MISSED (>= 50 ms)");
    }
    return 0;
}
