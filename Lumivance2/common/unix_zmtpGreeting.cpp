#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "aTime.h"
#include "aZmtpGreeting.h"

namespace {

// A ZMTP 3 greeting: signature (0xFF, 8 bytes, 0x7F), version 3.0, then the
// mechanism as 20 bytes of NUL-padded text, as-server and filler: 64 bytes.
constexpr size_t kGreeting = 64;
constexpr size_t kMechanismAt = 12;
constexpr size_t kMechanismSize = 20;

// Waits for events on fd until deadline (a tick count); false when the time
// is up or the wait fails.
bool sWait(int fd, short events, uint64_t deadline) {
    for (;;) {
        const uint64_t now = aTime_GetMSTicks();
        if (now >= deadline) return false;
        pollfd item = {fd, events, 0};
        const int rc = poll(&item, 1, int(deadline - now));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

}  // namespace

std::string aZmtpGreeting_Mechanism(uint32_t address, uint16_t port, int waitMs) {
    const uint64_t deadline = aTime_GetMSTicks() + uint64_t(waitMs > 0 ? waitMs : 0);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return "";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    std::string mechanism;
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (!connected && errno == EINPROGRESS && sWait(fd, POLLOUT, deadline)) {
        int error = 0;
        socklen_t size = sizeof error;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    // The server sends the rest of its greeting once it has our signature and
    // major version; ours goes no further, so no handshake starts.
    const uint8_t ours[11] = {0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 3};
    uint8_t theirs[kGreeting];
    size_t have = 0;
    if (connected && send(fd, ours, sizeof ours, MSG_NOSIGNAL) == ssize_t(sizeof ours)) {
        while (have < kGreeting && sWait(fd, POLLIN, deadline)) {
            const ssize_t n = recv(fd, theirs + have, kGreeting - have, 0);
            if (n > 0)
                have += size_t(n);
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                break;
        }
    }
    close(fd);
    if (have < kMechanismAt + kMechanismSize || theirs[0] != 0xFF || theirs[9] != 0x7F ||
        theirs[10] < 3)
        return "";
    const char* name = reinterpret_cast<const char*>(theirs + kMechanismAt);
    return std::string(name, strnlen(name, kMechanismSize));
}
