// One owner per transport: a held TCP connection makes further connects fail
// (or, with tcp-replace, the newest connection wins), and the USB node can be
// opened by one holder at a time. The endpoints run their own event steps here,
// as the simulator's loop would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "EventLog.h"
#include "Module.h"
#include "unix_endpoints.h"

using namespace sim;

namespace {

ModuleConfig config(bool replace) {
    ModuleConfig c;
    c.serial = 0x0E0D0001;
    c.heartbeatMs = 0;
    c.tcpReplace = replace;
    return c;
}

// Runs event steps of the endpoint until `done` holds (at most ~2 s).
bool stepUntil(Endpoint& e, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < 400 && std::chrono::steady_clock::now() < deadline; ++i) {
        if (done()) return true;
        std::vector<pollfd> fds;
        e.pollFds(fds);
        ::poll(fds.data(), fds.size(), 5);
        const auto now = Clock::now();
        for (const pollfd& p : fds)
            if (p.revents) e.onEvent(p, now);
        e.tick(now);
    }
    return done();
}

// A blocking connect to 127.0.0.1:port: the socket, or -errno.
int connectTo(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -errno;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(s);
        return -e;
    }
    return s;
}

// True once the peer has closed or reset the connection.
bool peerGone(int s) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(s, &c, 1, MSG_DONTWAIT) <= 0;
}

struct TcpOwner : ::testing::Test {
    EventLog log;
};

TEST_F(TcpOwner, SecondConnectIsRefusedUntilTheFirstCloses) {
    Module module(config(false), log);
    TcpEndpoint tcp(module, log, nullptr, "127.0.0.1:0");
    std::string error;
    ASSERT_TRUE(tcp.open(error)) << error;
    const uint16_t port = tcp.port();

    int first = connectTo(port);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(stepUntil(tcp, [&] { return !tcp.listening(); }));
    EXPECT_TRUE(tcp.up());  // held, not down: discovery still answers for it
    EXPECT_EQ(connectTo(port), -ECONNREFUSED);
    EXPECT_FALSE(peerGone(first));

    ::close(first);
    ASSERT_TRUE(stepUntil(tcp, [&] { return tcp.listening(); }));
    EXPECT_EQ(tcp.port(), port);  // back on the same port
    int next = connectTo(port);
    ASSERT_GE(next, 0);
    EXPECT_TRUE(stepUntil(tcp, [&] { return !tcp.listening(); }));
    ::close(next);
}

TEST_F(TcpOwner, ReplaceModeHandsTheDeviceToTheNewestConnection) {
    Module module(config(true), log);
    TcpEndpoint tcp(module, log, nullptr, "127.0.0.1:0");
    std::string error;
    ASSERT_TRUE(tcp.open(error)) << error;
    int first = connectTo(tcp.port());
    ASSERT_GE(first, 0);
    int second = -1;
    ASSERT_TRUE(stepUntil(tcp, [&] {
        if (second < 0) second = connectTo(tcp.port());
        return peerGone(first);
    }));
    EXPECT_GE(second, 0);
    EXPECT_TRUE(tcp.listening());
    EXPECT_FALSE(peerGone(second));
    ::close(first);
    ::close(second);
}

TEST_F(TcpOwner, DroppedLinkStaysRefusedForItsDownTime) {
    Module module(config(false), log);
    TcpEndpoint tcp(module, log, nullptr, "127.0.0.1:0");
    std::string error;
    ASSERT_TRUE(tcp.open(error)) << error;
    int first = connectTo(tcp.port());
    ASSERT_GE(first, 0);
    ASSERT_TRUE(stepUntil(tcp, [&] { return !tcp.listening(); }));
    tcp.goDown(60000, Clock::now());
    EXPECT_TRUE(stepUntil(tcp, [&] { return peerGone(first); }));
    // The connection's end must not reopen the listener of a dropped link.
    EXPECT_FALSE(tcp.up());
    EXPECT_FALSE(tcp.listening());
    EXPECT_EQ(connectTo(tcp.port()), -ECONNREFUSED);
    ::close(first);
}

struct UsbNodeOwner : ::testing::Test {
    void SetUp() override {
        char tmpl[] = "/tmp/simnodeXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        ::unlink((dir + "/lumivance.0E0D0001").c_str());
        ::rmdir(dir.c_str());
    }
    int openNode() {
        int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    }
    EventLog log;
    std::string dir, node;
};

TEST_F(UsbNodeOwner, OneHolderAtATimeAndTheNameStaysListed) {
    Module module(config(false), log);
    PtyEndpoint usb(module, log, nullptr, PtyEndpoint::Mode::Usb, dir);
    std::string error;
    ASSERT_TRUE(usb.open(error)) << error;
    node = usb.nodePath();
    auto linkTarget = [&] {
        char buf[256] = {0};
        ssize_t n = ::readlink(node.c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    };
    ASSERT_EQ(linkTarget(), usb.path());

    int first = openNode();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(stepUntil(usb, [&] { return linkTarget() != usb.path(); }));
    EXPECT_FALSE(linkTarget().empty());  // the name is still there
    EXPECT_EQ(openNode(), -ENOENT);

    ::close(first);
    ASSERT_TRUE(stepUntil(usb, [&] { return linkTarget() == usb.path(); }));
    int next = openNode();
    ASSERT_GE(next, 0);
    ASSERT_TRUE(stepUntil(usb, [&] { return linkTarget() != usb.path(); }));
    // Closing a second descriptor of the same open (dup) leaves it held.
    ::close(::dup(next));
    int steps = 0;
    stepUntil(usb, [&] { return ++steps > 20; });
    EXPECT_NE(linkTarget(), usb.path());
    ::close(next);
    EXPECT_TRUE(stepUntil(usb, [&] { return linkTarget() == usb.path(); }));
}

}  // namespace
