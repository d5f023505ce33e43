/*
 * Installs one handler for SIGINT, SIGTERM and SIGHUP that escalates by count: the first stop only
 * prints a warning, the second sets a flag the update reads through abortFlag() or aborted(), and
 * the third exits at once. arm() resets count and flag and saves the previous handlers, which
 * disarm() restores; the armed flag makes a repeated call to either do nothing. The other
 * functions ignore SIGPIPE, warn at most once when standard output failed, and rebuild this
 * process's command line with each argument shell-quoted.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ShellQuote.h"
#include "UpdateSignals.h"

namespace {

std::atomic<bool> abortRequested{false};
std::atomic<int> signalsSeen{0};
bool armed = false;
struct sigaction previousInt, previousTerm, previousHup;

const char kFirst[] =
    "warning: the update goes on to its end: stopping now would leave the device in its "
    "loader. Press Ctrl+C again to abort it.\n";

const char kThird[] = "warning: update ended by a third stop signal\n";

void onStop(int) {
    // Only async-signal-safe calls here.
    const int seen = signalsSeen.fetch_add(1);
    if (seen == 0) {
        ssize_t r = ::write(STDERR_FILENO, kFirst, sizeof(kFirst) - 1);
        (void)r;
    } else if (seen == 1) {
        abortRequested.store(true);
    } else {
        ssize_t r = ::write(STDERR_FILENO, kThird, sizeof(kThird) - 1);
        (void)r;
        _exit(130);
    }
}

}  // namespace

void UpdateSignals::arm() {
    if (armed) return;
    abortRequested.store(false);
    signalsSeen.store(0);
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART resumes system calls the signal interrupts instead of failing them with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &previousInt);
    sigaction(SIGTERM, &sa, &previousTerm);
    sigaction(SIGHUP, &sa, &previousHup);
    armed = true;
}

void UpdateSignals::disarm() {
    if (!armed) return;
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    sigaction(SIGHUP, &previousHup, nullptr);
    armed = false;
}

const std::atomic<bool>* UpdateSignals::abortFlag() {
    return &abortRequested;
}

bool UpdateSignals::aborted() {
    return abortRequested.load();
}

void _ignore_closed_output() {
    signal(SIGPIPE, SIG_IGN);
}

void _report_lost_output() {
    static bool said = false;
    if (said) return;
    // Cleared so a stale errno from earlier calls is not reported; if it stays zero the text says
    // write error.
    errno = 0;
    const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout);
    if (!lost) return;
    said = true;
    const int e = errno;
    std::fprintf(stderr,
                 "warning: standard output could not be written (%s); the run went on and its "
                 "exit code gives the result\n",
                 e ? std::strerror(e) : "write error");
}

std::string _own_command_line() {
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string raw;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0 && raw.size() < (1u << 16))
        raw.append(buffer, size_t(n));
    ::close(fd);
    std::string line;
    size_t start = 0;
    // Arguments are NUL-terminated: "a\0b c\0" yields a and the quoted form of "b c", and the
    // final NUL ends the loop without an empty argument.
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        if (!line.empty()) line += ' ';
        line += shellQuoted(raw.substr(start, end - start));
        start = end + 1;
    }
    return line;
}
