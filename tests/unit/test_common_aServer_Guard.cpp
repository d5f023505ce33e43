// The connection cap of a server frontend: a remote address gets at most
// aSERVER_MAX_PER_ADDRESS connections at a time, a local user at most
// aSERVER_MAX_PER_LOCAL_USER over loopback, and an address is served again
// once its connections ended; a connection that sends an endless message is
// cut. Runs in a private network namespace with a veth pair, so that
// connections come from a non-loopback address.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <string>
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
    // Loopback peers are capped by their user (all of them this process's).
    for (size_t i = 0; i < aSERVER_MAX_PER_LOCAL_USER + kExtra; ++i) {
        local.push_back(connectFrom("127.0.0.1", uint16_t(port)));
        ASSERT_GE(local.back(), 0);
    }
    EXPECT_EQ(kExtra, endedBy(remote, kExtra, 3000));
    EXPECT_EQ(kExtra, endedBy(local, kExtra, 3000));
    EXPECT_EQ(2 * kExtra, aServerGuard_Refused(guard));

    // Once its connections are gone, the address is served again.
    closeAll(remote);
    aTime_MSSleep(300);
    for (size_t i = 0; i < aSERVER_MAX_PER_ADDRESS; ++i) {
        remote.push_back(connectFrom("10.77.0.1", uint16_t(port)));
        ASSERT_GE(remote.back(), 0);
    }
    EXPECT_EQ(0u, endedBy(remote, 1, 500));
    EXPECT_EQ(2 * kExtra, aServerGuard_Refused(guard));

    closeAll(remote);
    closeAll(local);
    aServerGuard_Stop(&guard, zsock_resolve(frontend));
    EXPECT_EQ(nullptr, guard);
    zsock_destroy(&frontend);
}

// The opening of a ZMTP 3.0 peer without security: its greeting, then its
// READY command naming a DEALER socket.
std::vector<uint8_t> zmtpOpening() {
    // Signature, version 3.0, the mechanism's name in 20 bytes, as-server 0
    // and the filler.
    std::vector<uint8_t> out(64, 0);
    const uint8_t head[12] = {0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 3, 0};
    std::copy(head, head + 12, out.begin());
    std::copy_n("NULL", 4, out.begin() + 12);
    const std::string body =
        std::string("\x05READY") + "\x0B" + "Socket-Type" + std::string("\0\0\0\x06", 4) + "DEALER";
    out.push_back(0x04);  // a short command
    out.push_back(uint8_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A peer that keeps sending the frames of one message, which libzmq holds
// until the last one comes, is cut once it has sent
// aSERVER_MAX_UNDELIVERED_BYTES; a peer whose messages reach the broker is
// not, however much it sends.
TEST(ServerGuard, CutsAnEndlessMessage) {
    PRIVATE_NETWORK_TEST_WITH_VETH();
    aZeroMQ_Init();
    zsock_t* frontend = zsock_new(ZMQ_ROUTER);
    ASSERT_NE(nullptr, frontend);
    zsock_set_linger(frontend, 0);
    const int port = zsock_bind(frontend, "tcp://10.77.0.2:*");
    ASSERT_GT(port, 0);
    aServerGuard* guard = aServerGuard_Start(zsock_resolve(frontend), uint16_t(port));
    ASSERT_NE(nullptr, guard);

    const int endless = connectFrom("10.77.0.1", uint16_t(port));
    ASSERT_GE(endless, 0);
    const std::vector<uint8_t> opening = zmtpOpening();
    ASSERT_EQ(ssize_t(opening.size()), send(endless, opening.data(), opening.size(), 0));
    // The server's greeting and READY: the handshake is over.
    std::vector<uint8_t> greeting;
    for (const uint64_t until = aTime_GetMSTicks() + 2000;
         aTime_GetMSTicks() < until &&
         (greeting.size() < 66 || greeting.size() < 66u + greeting[65]);) {
        uint8_t buffer[256];
        const ssize_t n = recv(endless, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) greeting.insert(greeting.end(), buffer, buffer + n);
        if (n <= 0) aTime_MSSleep(5);
    }
    ASSERT_GE(greeting.size(), 66u);
    zsock_t* busy = zsock_new(ZMQ_DEALER);
    zsock_set_linger(busy, 0);
    ASSERT_EQ(0, zsock_connect(busy, "tcp://10.77.0.2:%d", port));

    std::vector<uint8_t> frame(202, 0x55);  // a short frame with more to come
    frame[0] = 0x01;
    frame[1] = 200;
    size_t sent = 0, delivered = 0;
    bool cut = false;
    const uint64_t deadline = aTime_GetMSTicks() + 10000;
    while (!cut && sent < 8 * aSERVER_MAX_UNDELIVERED_BYTES && aTime_GetMSTicks() < deadline) {
        // Frames of a message that never ends, and whole messages from the
        // other peer, which the "broker" here takes as they come.
        for (int i = 0; i < 50; ++i) {
            const ssize_t n =
                send(endless, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
        }
        zmq_send(zsock_resolve(busy), frame.data(), frame.size(), ZMQ_DONTWAIT);
        zmq_msg_t part;
        zmq_msg_init(&part);
        while (zmq_msg_recv(&part, zsock_resolve(frontend), ZMQ_DONTWAIT) >= 0) {
            if (!zmq_msg_more(&part)) {
                aServerGuard_Delivered(guard, zmq_msg_get(&part, ZMQ_SRCFD));
                ++delivered;
            }
        }
        zmq_msg_close(&part);
        cut = aServerGuard_Refused(guard) > 0;
        if (!cut) aTime_MSSleep(1);
    }
    EXPECT_TRUE(cut);
    EXPECT_GT(sent, aSERVER_MAX_UNDELIVERED_BYTES);
    EXPECT_GT(delivered, 0u);
    std::vector<int> peers = {endless};
    EXPECT_EQ(1u, endedBy(peers, 1, 2000));
    EXPECT_EQ(1u, aServerGuard_Refused(guard));
    closeAll(peers);
    zsock_destroy(&busy);
    aServerGuard_Stop(&guard, zsock_resolve(frontend));
    zsock_destroy(&frontend);
}
