// The connection cap of a server frontend: a remote address gets at most
// aSERVER_MAX_PER_ADDRESS connections at a time, loopback peers are not
// capped, and an address is served again once its connections ended. Runs
// in a private network namespace with a veth pair, so that connections come
// from a non-loopback address.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "Lumivance2/common/aServer_Guard.h"
#include "Lumivance2/common/aTime.h"
#include "Lumivance2/common/aZeroMQ.h"
#include "private_network_rerun.h"

namespace {

// A TCP connection from `source` to 10.77.0.2:port that sends nothing.
int connectFrom(const char* source, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(source);
    to.sin_addr.s_addr = inet_addr("10.77.0.2");
    to.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// How many of the connections the server has ended, after waiting up to
// waitMs for at least `atLeast` of them.
size_t endedBy(const std::vector<int>& fds, size_t atLeast, int waitMs) {
    size_t ended = 0;
    const uint64_t deadline = aTime_GetMSTicks() + uint64_t(waitMs);
    do {
        ended = 0;
        for (int fd : fds) {
            // What the server sent (its greeting) is read away; then an end
            // of stream shows.
            char buffer[256];
            ssize_t n = 0;
            while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            }
            if (n == 0) ++ended;
        }
        if (ended >= atLeast) break;
        aTime_MSSleep(20);
    } while (aTime_GetMSTicks() < deadline);
    return ended;
}

void closeAll(std::vector<int>& fds) {
    for (int fd : fds) close(fd);
    fds.clear();
}

}  // namespace

TEST(ServerGuard, CapsConnectionsPerRemoteAddress) {
    PRIVATE_NETWORK_TEST_WITH_VETH();
    aZeroMQ_Init();
    zsock_t* frontend = zsock_new(ZMQ_ROUTER);
    ASSERT_NE(nullptr, frontend);
    zsock_set_linger(frontend, 0);
    const int port = zsock_bind(frontend, "tcp://10.77.0.2:*");
    ASSERT_GT(port, 0);
    aServerGuard* guard = aServerGuard_Start(zsock_resolve(frontend), uint16_t(port));
    ASSERT_NE(nullptr, guard);

    constexpr size_t kExtra = 20;
    std::vector<int> remote, local;
    for (size_t i = 0; i < aSERVER_MAX_PER_ADDRESS + kExtra; ++i) {
        remote.push_back(connectFrom("10.77.0.1", uint16_t(port)));
        ASSERT_GE(remote.back(), 0);
    }
    // Loopback peers are not capped.
    for (size_t i = 0; i < aSERVER_MAX_PER_ADDRESS + kExtra; ++i) {
        local.push_back(connectFrom("127.0.0.1", uint16_t(port)));
        ASSERT_GE(local.back(), 0);
    }
    EXPECT_EQ(kExtra, endedBy(remote, kExtra, 3000));
    EXPECT_EQ(0u, endedBy(local, 1, 300));
    EXPECT_EQ(kExtra, aServerGuard_Refused(guard));

    // Once its connections are gone, the address is served again.
    closeAll(remote);
    aTime_MSSleep(300);
    for (size_t i = 0; i < aSERVER_MAX_PER_ADDRESS; ++i) {
        remote.push_back(connectFrom("10.77.0.1", uint16_t(port)));
        ASSERT_GE(remote.back(), 0);
    }
    EXPECT_EQ(0u, endedBy(remote, 1, 500));
    EXPECT_EQ(kExtra, aServerGuard_Refused(guard));

    closeAll(remote);
    closeAll(local);
    aServerGuard_Stop(&guard, zsock_resolve(frontend));
    EXPECT_EQ(nullptr, guard);
    zsock_destroy(&frontend);
}
