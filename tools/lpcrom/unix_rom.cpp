#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <tuple>
#include <utility>

#include "Chip.h"
#include "Pacer.h"
#include "Rom.h"
#include "StateFile.h"

namespace lpcrom {

namespace {

// Wakes at most this often while bytes are being paced; bytes that fall due
// in between go out together.
constexpr uint64_t kMinWaitNs = 1000000;
constexpr uint64_t kMaxWaitNs = 1000000000;
// Output the host does not read is kept up to this much, then dropped.
constexpr size_t kMaxPendingOutput = 1 << 20;
constexpr uint64_t kByteCountWriteNs = 100000000;

// The receive FIFO of the chip's UART: what arrives while the chip is busy
// erasing or programming waits there, and what does not fit is lost.
constexpr size_t kRxFifoBytes = 16;
// Otherwise the ISP buffers what it has not handled yet; it sends XOFF when
// that fills up to kXoffAt bytes and XON once it is down to kXonAt.
constexpr size_t kIspBufferBytes = 64;
constexpr size_t kXoffAt = 32;
constexpr size_t kXonAt = 8;
constexpr char kXon = 0x11, kXoff = 0x13;

uint32_t speedOf(speed_t s) {
    static const std::pair<speed_t, uint32_t> table[] = {
        {B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},
        {B19200, 19200},   {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
        {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
    };
    for (const auto& row : table)
        if (row.first == s) return row.second;
    return 0;
}

uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// What the state file shows; it is rewritten when this changes.
auto stateKey(const Chip& chip) {
    return std::make_tuple(chip.commands().size(), chip.checksumsReceived(), chip.resendsSent(),
                           chip.flashVersion(), chip.executing(), chip.echo(),
                           static_cast<int>(chip.running()), chip.lineBaud(),
                           chip.commands().empty() ? -1 : chip.commands().back().code,
                           chip.xoffsSent(), chip.lostBytes(), chip.earlyCommands());
}

class StateWriter {
  public:
    StateWriter(const std::string& path, std::string pty)
        : path_(path), flashPath_(path.empty() ? "" : path + ".flash"), pty_(std::move(pty)) {}

    const std::string& flashPath() const { return flashPath_; }

    bool write(const Chip& chip, bool force) {
        if (path_.empty()) return true;
        if (force || chip.flashVersion() != flashVersion_) {
            if (!writeFileAtomically(flashPath_, chip.flash().data(), chip.flash().size()))
                return false;
            flashVersion_ = chip.flashVersion();
        }
        std::string json = stateJson(chip, static_cast<long>(getpid()), pty_, flashPath_);
        return writeFileAtomically(path_, json.data(), json.size());
    }

  private:
    std::string path_;
    std::string flashPath_;
    std::string pty_;
    uint64_t flashVersion_ = 0;
};

}  // namespace

int runRom(const Options& options) {
    ChipConfig config = options.chip;
    int slaveFd = -1;
    if (options.followHostSpeed) {
        config.hostBaud = [&slaveFd]() -> uint32_t {
            termios t{};
            if (slaveFd < 0 || tcgetattr(slaveFd, &t) != 0) return 0;
            return speedOf(cfgetospeed(&t));
        };
    }
    const auto started = std::chrono::steady_clock::now();
    // Whether the host's side stops sending on XOFF: a USB serial adapter
    // does, in its own hardware, when the host's port settings ask for it.
    auto hostFollowsXoff = [&slaveFd]() {
        termios t{};
        if (slaveFd < 0 || tcgetattr(slaveFd, &t) != 0) return false;
        return (t.c_iflag & IXON) && t.c_cc[VSTOP] == kXoff && t.c_cc[VSTART] == kXon;
    };
    config.clock = [started] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    Chip chip(config);
    if (!options.initialFlash.empty()) {
        std::string image;
        if (!readFile(options.initialFlash, kFlashSize, image)) {
            std::fprintf(stderr, "lpcrom: cannot read %s (or larger than 512 KiB)\n",
                         options.initialFlash.c_str());
            return 1;
        }
        std::memcpy(chip.flash().data(), image.data(), image.size());
        // Powered up with the ISP entry pin held: what the image's code read
        // protection allows.
        chip.reset(true);
    }

    Fd master, slave, signals;
    if (::openpty(&master.fd, &slave.fd, nullptr, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "lpcrom: openpty: %s\n", std::strerror(errno));
        return 1;
    }
    slaveFd = slave.fd;
    fcntl(master.fd, F_SETFD, FD_CLOEXEC);
    fcntl(slave.fd, F_SETFD, FD_CLOEXEC);
    fcntl(master.fd, F_SETFL, fcntl(master.fd, F_GETFL) | O_NONBLOCK);
    termios t{};
    tcgetattr(slave.fd, &t);
    cfmakeraw(&t);
    tcsetattr(slave.fd, TCSANOW, &t);
    char name[128];
    if (ttyname_r(slave.fd, name, sizeof name) != 0) {
        std::fprintf(stderr, "lpcrom: ttyname: %s\n", std::strerror(errno));
        return 1;
    }
    // The slave stays open here, so the master never sees a hang-up while the
    // host has the port closed.

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);  // reset (power cycle)
    sigaddset(&set, SIGUSR2);  // reset with the ISP entry pin held
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signals.fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);

    StateWriter state(options.statePath, name);
    if (!state.write(chip, true)) {
        std::fprintf(stderr, "lpcrom: cannot write state file %s\n", options.statePath.c_str());
        return 1;
    }
    auto lastKey = stateKey(chip);
    uint64_t lastBytes = 0;
    uint64_t lastWrite = 0;

    std::printf("READY {\"pid\": %ld, \"pty\": %s, \"state\": %s, \"flash_file\": %s}\n",
                static_cast<long>(getpid()), jsonString(name).c_str(),
                jsonString(options.statePath).c_str(), jsonString(state.flashPath()).c_str());
    std::fflush(stdout);

    Pacer input(options.baud), output(options.baud);
    uint32_t lineBaud = options.baud;
    std::string pending;  // due output the terminal has not taken yet
    const uint64_t deadline = nowNs() + static_cast<uint64_t>(options.maxSeconds * 1e9);
    const char* why = "max-seconds";
    bool announcedExecute = false;

    const uint64_t latencyNs = static_cast<uint64_t>(options.latencyMs * 1e6);
    // On an unpaced line bytes arrive faster than any UART carries them: the
    // ISP's own pace is modelled on a paced line only.
    const uint64_t ispByteNs = options.baud ? static_cast<uint64_t>(options.ispByteUs * 1e3) : 0;
    uint64_t busyUntil = 0;  // the chip erases or programs until then
    // Received bytes the chip has not handled yet, with their arrival times.
    std::deque<std::pair<char, uint64_t>> received;
    uint64_t handledUntil = 0;    // the ISP is free again from then on
    uint64_t answeringUntil = 0;  // when the chip's last answer has left its UART
    bool xoffSent = false;
    // The chip's flow-control byte: on the host's side of the line at once
    // (the adapter acts on it), in what the host reads after the latency.
    auto sendFlow = [&](char c, uint64_t t) {
        chip.noteFlowControl(c == kXoff);
        xoffSent = c == kXoff;
        output.push(std::string(1, c), t + latencyNs);
        if (c == kXoff && hostFollowsXoff())
            input.pause(t);
        else if (c == kXon)
            input.resume(t);
    };
    // One byte off the line: into the FIFO while the chip is busy, else into
    // the ISP's buffer; what does not fit is lost.
    auto arrive = [&](char c, uint64_t t) {
        const bool busy = t < busyUntil;
        if (received.size() >= (busy ? kRxFifoBytes : kIspBufferBytes)) {
            chip.noteLostByte();
            return;
        }
        received.emplace_back(c, t);
        if (!busy && !xoffSent && received.size() >= kXoffAt) sendFlow(kXoff, t);
    };
    // Handles the buffered bytes the chip has had time for by `now`; each
    // answer leaves after the command's busy time and the adapter's latency.
    auto handle = [&](uint64_t now) {
        while (!received.empty()) {
            const uint64_t t = std::max({received.front().second, handledUntil, busyUntil});
            if (t > now) return;
            const char c = received.front().first;
            received.pop_front();
            chip.receive(static_cast<uint8_t>(c), t < answeringUntil);
            handledUntil = t + ispByteNs;
            const double busyMs = chip.takeBusyMs();
            uint64_t at = t;
            if (busyMs > 0) at = busyUntil = t + static_cast<uint64_t>(busyMs * 1e6);
            std::string out = chip.takeOutput();
            if (!out.empty()) {
                output.push(out, at + latencyNs);
                answeringUntil = output.lastDueNs() - latencyNs;
            }
            if (xoffSent && received.size() <= kXonAt) sendFlow(kXon, t);
        }
    };

    for (;;) {
        uint64_t now = nowNs();
        if (now >= deadline) break;

        // One byte at a time: an XOFF one of them causes holds back the rest.
        char byte = 0;
        uint64_t due = 0;
        while (input.takeNext(now, byte, due)) {
            handle(due);
            arrive(byte, due);
        }
        handle(now);
        // A B command changes the speed after its reply; only a paced line
        // follows it.
        if (chip.requestedBaud() && lineBaud && chip.requestedBaud() != lineBaud) {
            lineBaud = chip.requestedBaud();
            input.setBaud(lineBaud);
            output.setBaud(lineBaud);
        }
        if (chip.executing() && !announcedExecute) {
            std::fprintf(stderr, "lpcrom: executing from 0x%08X (%s)\n", chip.executeAddress(),
                         runningName(chip.running()));
            announcedExecute = true;
        }

        // The state goes to disk before the replies it explains leave.
        // Rewritten at once when a command or checksum was handled; a change
        // of the byte count alone is written at most every kByteCountWriteNs.
        auto key = stateKey(chip);
        bool countOnly = chip.bytesReceived() != lastBytes;
        if (key != lastKey || (countOnly && now - lastWrite >= kByteCountWriteNs)) {
            if (!state.write(chip, false))
                std::fprintf(stderr, "lpcrom: cannot write state file\n");
            lastKey = key;
            lastBytes = chip.bytesReceived();
            lastWrite = now;
            countOnly = false;
        }

        pending += output.takeDue(now);
        while (!pending.empty()) {
            ssize_t n = ::write(master.fd, pending.data(), pending.size());
            if (n <= 0) break;
            pending.erase(0, static_cast<size_t>(n));
        }
        if (pending.size() > kMaxPendingOutput) pending.clear();

        uint64_t next = std::min(
            {input.nextDueNs(), output.nextDueNs(), deadline,
             received.empty() ? UINT64_MAX
                              : std::max({received.front().second, handledUntil, busyUntil})});
        uint64_t wait = next > now ? next - now : 0;
        if (wait < kMinWaitNs && (!input.empty() || !output.empty() || !received.empty()))
            wait = kMinWaitNs;
        if (!pending.empty()) wait = std::max(wait, kMinWaitNs);
        wait = std::min(wait, countOnly ? kByteCountWriteNs : kMaxWaitNs);
        timespec timeout = {static_cast<time_t>(wait / 1000000000ull),
                            static_cast<long>(wait % 1000000000ull)};
        pollfd fds[2] = {
            {master.fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
            {signals.fd, POLLIN, 0}};
        int ready = ::ppoll(fds, 2, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "lpcrom: poll: %s\n", std::strerror(errno));
            why = "error";
            break;
        }
        if (ready <= 0) continue;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo si;
            if (::read(signals.fd, &si, sizeof si) > 0) {
                if (si.ssi_signo == SIGUSR1 || si.ssi_signo == SIGUSR2) {
                    const bool isp = si.ssi_signo == SIGUSR2;
                    chip.reset(isp);
                    received.clear();
                    busyUntil = 0;
                    if (xoffSent) sendFlow(kXon, nowNs());
                    announcedExecute = false;
                    std::fprintf(stderr, "lpcrom: reset%s: %s\n", isp ? " (ISP pin held)" : "",
                                 runningName(chip.running()));
                    continue;
                }
                why = si.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT";
                break;
            }
        }
        if (fds[0].revents & POLLIN) {
            char buffer[4096];
            ssize_t n = ::read(master.fd, buffer, sizeof buffer);
            if (n > 0) input.push(std::string(buffer, static_cast<size_t>(n)), nowNs());
        }
    }
    state.write(chip, true);
    std::fprintf(stderr,
                 "lpcrom: stopping (%s) after %llu bytes, %zu commands, %llu bytes lost "
                 "while busy\n",
                 why, static_cast<unsigned long long>(chip.bytesReceived()), chip.commands().size(),
                 static_cast<unsigned long long>(chip.lostBytes()));
    return 0;
}

}  // namespace lpcrom
