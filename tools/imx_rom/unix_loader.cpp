/*
 * Runs the live loader as a forked child and reads its stdout back through a non-blocking pipe.
 * start forks and execs the child. The caller polls outputFd and calls onReadable, which buffers
 * output until the first newline and hands back the text after "READY " once. reap collects the
 * wait status without blocking, and stop goes from SIGTERM to SIGKILL. pid_ and out_ are -1 when
 * there is no child or no pipe, and the pipe is closed as soon as the child is collected.
 */
#include "unix_loader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace imxrom {

LiveLoader::~LiveLoader() {
    stop();
}

bool LiveLoader::start(const std::vector<std::string>& argv, std::string& error) {
    // The comma expression sets the error text and returns false in one statement; a second start
    // would otherwise overwrite pid_ and out_ of the child that is still running.
    if (running()) return error = "a live loader already runs", false;
    // Checking X_OK before fork lets a missing or non-executable program fail here with a message,
    // instead of only as exit status 127 from the child.
    if (argv.empty() || access(argv[0].c_str(), X_OK) != 0)
        return error = "cannot run " + (argv.empty() ? std::string("?") : argv[0]), false;
    int pipeFds[2];
    // O_CLOEXEC on both ends keeps the pipe out of any other exec; the child's dup2 onto fd 1
    // makes a copy without that flag, so only its stdout survives execv.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return error = std::strerror(errno), false;
    std::vector<char*> args;
    // The pointer array is built before fork, so the child only has to call execv; execv does not
    // modify the strings despite the const_cast.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The parent's pid is taken before fork so the child can tell whether its parent already died
    // before PR_SET_PDEATHSIG was in place.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return error = std::strerror(errno), false;
    }
    if (pid == 0) {
        // Child: default signal mask, ends with its parent, stdout into the pipe.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died between fork and prctl would never send the death signal, so in that
        // case the child leaves at once.
        if (getppid() != parent) _exit(127);
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, 0);
        dup2(pipeFds[1], 1);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent drops its write end so that read returns 0 (end of file) once the child and its
    // copies of fd 1 are gone.
    close(pipeFds[1]);
    pid_ = pid;
    out_ = pipeFds[0];
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
    buffer_.clear();
    readySeen_ = false;
    return true;
}

void LiveLoader::closeOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
}

std::optional<std::string> LiveLoader::onReadable() {
    if (out_ < 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    // A read of 0 is end of file; any error other than EAGAIN or EINTR also ends reading. outputFd
    // then reports -1, and the poll loop stops watching the pipe.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closeOutput();
        return std::nullopt;
    }
    // After the first line the pipe is still drained, so the child never blocks on a full pipe,
    // but the bytes are thrown away.
    if (n < 0 || readySeen_) return std::nullopt;  // later output is not kept
    buffer_.append(chunk, size_t(n));
    size_t nl = buffer_.find('\n');
    if (nl == std::string::npos) {
        // Output with no newline is capped by discarding the whole buffer past 64 KiB, so a first
        // line that long is never reported.
        if (buffer_.size() > 65536) buffer_.clear();
        return std::nullopt;
    }
    std::string line = buffer_.substr(0, nl);
    // Only the first line counts, ready or not: anything after its newline in the same chunk is
    // dropped. For example, "READY {\"a\":1}\nmore" gives {"a":1}, and a first line without the
    // prefix means no ready line is ever reported.
    buffer_.clear();
    readySeen_ = true;
    if (line.compare(0, 6, "READY ") != 0) return std::nullopt;
    return line.substr(6);
}

std::optional<int> LiveLoader::reap() {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // waitpid gives 0 while the child still runs and -1 on error; in both cases the child stays
    // recorded.
    if (r != pid_) return std::nullopt;
    pid_ = -1;
    closeOutput();
    return status;
}

std::optional<int> LiveLoader::stop() {
    if (pid_ <= 0) {
        closeOutput();
        return std::nullopt;
    }
    kill(pid_, SIGTERM);
    // 150 tries of 20 ms each make up the three-second grace period before SIGKILL.
    for (int i = 0; i < 150; ++i) {  // three seconds
        if (auto s = reap()) return s;
        usleep(20000);
    }
    kill(pid_, SIGKILL);
    int status = 0;
    // This blocking wait collects the killed child, so no zombie is left behind.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    closeOutput();
    return status;
}

}  // namespace imxrom
