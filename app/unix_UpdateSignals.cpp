#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "UpdateSignals.h"

namespace {

std::atomic<bool> abortRequested{false};
std::atomic<int> signalsSeen{0};
bool armed = false;
struct sigaction previousInt, previousTerm;

const char kFirst[] =
    "warning: the update goes on to its end: stopping now would leave the device in its "
    "loader. Press Ctrl+C again to abort it.\n";

void onStop(int) {
    // Only async-signal-safe calls here.
    if (signalsSeen.fetch_add(1) == 0) {
        ssize_t r = ::write(STDERR_FILENO, kFirst, sizeof(kFirst) - 1);
        (void)r;
    } else {
        abortRequested.store(true);
    }
}

std::string quoted(const std::string& arg) {
    if (arg.empty()) return "''";
    bool plain = true;
    for (char c : arg) {
        if (!(isalnum(static_cast<unsigned char>(c)) ||
              std::string("-_./=:,+@%").find(c) != std::string::npos)) {
            plain = false;
            break;
        }
    }
    if (plain) return arg;
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

void UpdateSignals::arm() {
    if (armed) return;
    abortRequested.store(false);
    signalsSeen.store(0);
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &previousInt);
    sigaction(SIGTERM, &sa, &previousTerm);
    armed = true;
}

void UpdateSignals::disarm() {
    if (!armed) return;
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    armed = false;
}

const std::atomic<bool>* UpdateSignals::abortFlag() {
    return &abortRequested;
}

bool UpdateSignals::aborted() {
    return abortRequested.load();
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
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        if (!line.empty()) line += ' ';
        line += quoted(raw.substr(start, end - start));
        start = end + 1;
    }
    return line;
}
