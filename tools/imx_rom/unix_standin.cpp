#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "StandIn.h"
#include "StateFile.h"

namespace imxrom {

namespace {
std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::string selfDirectory() {
    char path[PATH_MAX];
    // readlink does not add a terminating NUL, so the returned length builds the string; on
    // failure "." is used. For example, /opt/t/bin/imx_rom gives /opt/t/bin.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string p(path, size_t(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

// For example, exit(3) gives "exit 3" and death by SIGTERM gives "signal 15".
std::string waitText(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}
}  // namespace

StandIn::StandIn(Options options) : options_(std::move(options)) {
    if (options_.simulatorPath.empty()) {
        // The build tree keeps each tool in its own directory; an installation
        // puts them side by side.
        const std::string self = selfDirectory();
        // The build-tree path is kept unless it is not executable and a sibling simulator is; when
        // neither runs, the later error names the build-tree path.
        options_.simulatorPath = self + "/../simulator/simulator";
        if (::access(options_.simulatorPath.c_str(), X_OK) != 0 &&
            ::access((self + "/simulator").c_str(), X_OK) == 0)
            options_.simulatorPath = self + "/simulator";
    }
    if (options_.deviceDir.empty()) {
        // The environment is read only when no directory was given; if both are missing,
        // startLoader logs loader_error instead of starting a child.
        const char* env = std::getenv("LUMIVANCE_DEVICE_DIR");
        if (env) options_.deviceDir = env;
    }
}

StandIn::~StandIn() {
    // Stopping the loader first means it gets its SIGTERM and is reaped before the terminal and
    // the link disappear.
    loader_.stop();
    if (!options_.linkPath.empty()) ::unlink(options_.linkPath.c_str());
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    if (signalFd_ >= 0) ::close(signalFd_);
}

// Every Rom event goes to the log; write_file and command also mark memory dirty, so run rewrites
// the state file before the next output leaves.
void StandIn::event(const char* name, const sim::JsonObject& fields) {
    log_.write(name, fields);
    if (std::strcmp(name, "write_file") == 0 || std::strcmp(name, "command") == 0)
        memoryDirty_ = true;
}

bool StandIn::startTerminal(std::string& error) {
    termios raw{};
    // Raw mode turns off echo, line editing and CR/LF translation, and VMIN and VTIME of 0 make
    // reads return at once. The 115200 set here is only nominal, because LinePacer paces at
    // options_.baud.
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    char name[128];
    if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0)
        return error = errnoText("openpty"), false;
    // Close-on-exec keeps both terminal ends out of the live loader child.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // The slave stays open here, so the master never sees a hang-up while
    // the host has the port closed between its runs.
    ptyPath_ = name;
    if (!options_.linkPath.empty()) {
        struct stat st;
        // lstat inspects a link itself rather than its target, so only an existing symlink is
        // replaced, and a regular file or directory at that path is refused.
        if (lstat(options_.linkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode))
                return error = options_.linkPath + " exists and is not a link", false;
            ::unlink(options_.linkPath.c_str());
        }
        if (::symlink(ptyPath_.c_str(), options_.linkPath.c_str()) != 0)
            return error = errnoText(("symlink " + options_.linkPath).c_str()), false;
    }
    return true;
}

bool StandIn::start(std::string& error) {
    if (!options_.logPath.empty() && !log_.open(options_.logPath))
        return error = "cannot write log file " + options_.logPath, false;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked SIGTERM and SIGINT arrive only through signalFd_, which the poll loop watches;
    // LiveLoader clears this mask again in its child.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd_ < 0) return error = errnoText("signalfd"), false;
    // Ignoring SIGPIPE makes a write to a closed reader fail with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    if (options_.hid) {
        // The ROM's USB identity; the name is what the kernel logs.
        if (!uhid_.create(options_.uhidPath, 0x1FC9, 0x0130, "i.MX RT1050 SDP ROM", error))
            return false;
    } else if (!startTerminal(error)) {
        return false;
    }
    auto sink = [this](const char* n, const sim::JsonObject& f) { event(n, f); };
    // The sink captures this, so the Rom and its face must not outlive the StandIn.
    rom_ = std::make_unique<Rom>(options_.rom, sink);
    // Exactly one of hidFace_ and face_ is set, and run and flushOutput choose their path by
    // testing hidFace_.
    if (options_.hid)
        hidFace_ = std::make_unique<HidFace>(*rom_, sink, !options_.lenientReports);
    else
        face_ = std::make_unique<UartFace>(*rom_, sink);
    // Fractional seconds are converted to milliseconds, e.g. 2.5 gives 2500 ms.
    deadline_ = Clock::now() + std::chrono::milliseconds(int64_t(options_.maxSeconds * 1000));
    // Each direction has its own pacer, so input and output each get the full line speed.
    rxPace_ = std::make_unique<LinePacer>(options_.baud, Clock::now());
    txPace_ = std::make_unique<LinePacer>(options_.baud, Clock::now());
    // A state file exists before the first command, so a host can read it from the start.
    if (!options_.memoryPath.empty() &&
        !writeStateFile(options_.memoryPath, memoryJson(rom_->memory())))
        return error = "cannot write state file " + options_.memoryPath, false;
    log_.write("start", sim::JsonObject().raw("ready", readyJson()));
    return true;
}

std::string StandIn::readyJson() const {
    char hex[16];
    // Formats words as a JSON array, e.g. {1, 2} gives "[1,2]".
    auto words = [&](const uint32_t* w, size_t n) {
        std::string s = "[";
        for (size_t i = 0; i < n; ++i) {
            if (i) s += ",";
            s += std::to_string(w[i]);
        }
        return s + "]";
    };
    std::snprintf(hex, sizeof hex, "%08X", kLoaderSerial);
    sim::JsonObject o;
    o.num("pid", getpid()).str("pty", ptyPath_).num("baud", options_.baud);
    if (options_.hid) o.str("uhid", options_.uhidPath);
    if (!options_.linkPath.empty()) o.str("link", options_.linkPath);
    o.num("security", options_.rom.security)
        .raw("fuses", words(options_.rom.fuses, 2))
        .raw("uid", words(options_.uid, 4))
        .str("loader_serial", hex)
        .str("device_dir", options_.deviceDir)
        .str("simulator", options_.simulatorPath);
    return o.text();
}

std::vector<std::string> StandIn::loaderArgv() const {
    // The loader gets the time left plus one second, rounded up and at least 1. For example, 4.2 s
    // left gives ceil(5.2) = 6, and a passed deadline gives 1.
    auto left = std::chrono::duration<double>(deadline_ - Clock::now()).count();
    std::vector<std::string> argv = {options_.simulatorPath,
                                     "--module",
                                     loaderModuleSpec(options_),
                                     "--device-dir",
                                     options_.deviceDir,
                                     "--max-seconds",
                                     std::to_string(int(std::ceil(std::max(1.0, left + 1))))};
    if (!options_.loaderLogPath.empty()) {
        argv.push_back("--log");
        argv.push_back(options_.loaderLogPath);
    }
    // The live loader is a loader from its start: it takes firmware without
    // a LOAD first.
    if (options_.upgrades.empty()) {
        argv.push_back("--upgrade");
        argv.push_back("live-loader");
    }
    // Each given upgrade is prefixed with live-loader, so the plain live-loader entry above is
    // used only when there are none.
    for (const std::string& u : options_.upgrades) {
        argv.push_back("--upgrade");
        argv.push_back("live-loader," + u);
    }
    return argv;
}

void StandIn::startLoader(uint32_t address) {
    if (options_.deviceDir.empty()) {
        log_.write("loader_error", sim::JsonObject()
                                       .num("address", address)
                                       .str("reason", "no --device-dir or LUMIVANCE_DEVICE_DIR"));
        return;
    }
    std::vector<std::string> argv = loaderArgv();
    std::string args;
    // The space-joined text is only for the log entry; the vector itself is what is executed.
    for (const std::string& a : argv) args += (args.empty() ? "" : " ") + a;
    std::string error;
    if (!loader_.start(argv, error)) {
        log_.write("loader_error", sim::JsonObject().num("address", address).str("reason", error));
        return;
    }
    log_.write(
        "loader_start",
        sim::JsonObject().num("address", address).num("pid", loader_.pid()).str("argv", args));
}

void StandIn::flushReports() {
    // Each report becomes one uhid input event; a failed one is logged, and the remaining reports
    // are still sent.
    for (const std::vector<uint8_t>& report : hidFace_->takeReports())
        if (!uhid_.sendInput(report))
            log_.write("error", sim::JsonObject().str("text", "cannot send an input report"));
    // The ROM has left once the jump's answer is out: its USB device goes.
    if (rom_->jumped()) uhid_.destroy();
}

void StandIn::flushOutput() {
    if (hidFace_) return flushReports();
    // pending_ carries bytes over from earlier passes, so output the terminal or the pacer refused
    // is kept in order.
    std::vector<uint8_t> more = face_->takeOutput();
    pending_.insert(pending_.end(), more.begin(), more.end());
    size_t done = 0;
    // Only what the output pacer allows leaves now. For example, 100 pending bytes with 40 allowed
    // send 40 and keep 60.
    const size_t allowed = std::min(pending_.size(), txPace_->available(Clock::now()));
    while (done < allowed) {
        // A write of 0 or EAGAIN ends the loop through the break below.
        ssize_t n = ::write(master_, pending_.data() + done, allowed - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // the terminal is full: the rest waits for POLLOUT
    }
    // The pacer is charged only for bytes the terminal actually took.
    txPace_->take(done);
    pending_.erase(pending_.begin(), pending_.begin() + long(done));
}

int StandIn::run() {
    const char* why = "max-seconds";
    uint8_t buf[4096];
    for (;;) {
        Clock::time_point now = Clock::now();
        if (now >= deadline_) break;
        if (hidFace_)
            hidFace_->tick(now);
        else
            face_->tick(now);
        // The loader starts in the same pass in which the Rom reports the jump, before the jump's
        // reply is flushed.
        if (auto jump = rom_->takeJump()) startLoader(*jump);
        // The state file is on disk before the reply that ends a command
        // leaves, so a host that saw the reply also finds the state.
        if (memoryDirty_ && !options_.memoryPath.empty()) {
            if (!writeStateFile(options_.memoryPath, memoryJson(rom_->memory())))
                log_.write("error", sim::JsonObject().str("text", "cannot write state file"));
        }
        // The flag is cleared even with no state file configured, so it cannot stay set across
        // passes.
        memoryDirty_ = false;
        flushOutput();
        if (auto status = loader_.reap())
            log_.write("loader_exit", sim::JsonObject().str("status", waitText(*status)));

        // A paced line takes and gives bytes only as fast as its speed allows.
        const bool canRead = rxPace_->available(now) > 0;
        const bool canWrite = !pending_.empty() && txPace_->available(now) > 0;
        Clock::time_point wake =
            std::min(deadline_, hidFace_ ? hidFace_->nextWake() : face_->nextWake());
        // With no input budget, the line is not polled for POLLIN and the loop instead wakes when
        // the next byte is allowed; the output side works the same way.
        if (!canRead) wake = std::min(wake, rxPace_->nextByte(now));
        if (!pending_.empty() && !canWrite) wake = std::min(wake, txPace_->nextByte(now));
        // The extra millisecond makes up for truncation, so the loop does not wake just before the
        // wake time and spin. For example, 37.4 ms left truncates to 37 and gives a timeout of 38.
        auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        // Wake at least every 200 ms to notice the live loader's end.
        int timeout = int(std::clamp<int64_t>(waitMs + 1, 0, 200));
        const short lineEvents = short((canRead ? POLLIN : 0) | (canWrite ? POLLOUT : 0));
        pollfd fds[3] = {
            {signalFd_, POLLIN, 0},
            {hidFace_ ? uhid_.fd() : master_, hidFace_ ? short(POLLIN) : lineEvents, 0},
            {loader_.outputFd(), POLLIN, 0}};
        // With no loader pipe, only the first two entries are passed, so the -1 descriptor is
        // never polled.
        int n = ::poll(fds, loader_.outputFd() >= 0 ? 3 : 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = "poll failed";
            break;
        }
        // Any event on the signalfd leads to a read; a read that yields nothing lets the loop go
        // on.
        if (fds[0].revents) {
            signalfd_siginfo si;
            if (::read(signalFd_, &si, sizeof si) > 0) {
                why = si.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT";
                break;
            }
        }
        if (hidFace_ && (fds[1].revents & POLLIN)) {
            // Every queued event up to the next reply: uhid keeps only a few
            // and drops what comes on top. The reply leaves at the loop's
            // top, after the state file.
            bool drained = false;
            // Reading stops when uhid has no more events, when a reply is queued, or after 1024
            // events.
            for (int i = 0; i < 1024 && !drained && !hidFace_->hasReports(); ++i) {
                if (auto report = uhid_.onReadable(drained))
                    hidFace_->receive(report->data(), report->size(), Clock::now());
            }
        } else if (fds[1].revents & POLLIN) {
            // The read is limited to the input pacer's budget; further bytes wait in the terminal
            // until a later pass.
            size_t want = std::min(sizeof buf, rxPace_->available(Clock::now()));
            ssize_t got = want ? ::read(master_, buf, want) : 0;
            if (got > 0) {
                rxPace_->take(size_t(got));
                face_->receive(buf, size_t(got), Clock::now());
            }
        }
        // POLLHUP at the child's exit also lands here; onReadable then reads end of file and
        // closes the pipe.
        if (loader_.outputFd() >= 0 && fds[2].revents) {
            if (auto ready = loader_.onReadable())
                log_.write("loader_ready", sim::JsonObject().raw("ready", *ready));
        }
    }
    log_.write("stop", sim::JsonObject().str("reason", why));
    // The final stop's wait status is logged like a normal exit; run returns 0 for every stop
    // reason, which appears only in the log.
    if (auto status = loader_.stop())
        log_.write("loader_exit", sim::JsonObject().str("status", waitText(*status)));
    return 0;
}

}  // namespace imxrom
