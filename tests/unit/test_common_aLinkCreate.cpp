// Link creation, sharing, destruction and reset, with a scripted TCP device on
// the loopback interface and a pseudo-terminal standing in for a serial port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aTime.h"
#include "memory_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Already in network byte order; the same value goes into the listener's address and is passed to
// aLink_CreateTCPIP.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
// The device sends this byte first in every reply, and it answers the model query only when the
// query is for this address, so a query for any other address gets no reply.
constexpr uint8_t kModuleAddress = 6;
constexpr uint8_t kModel = 0x2A;

// A device on 127.0.0.1 that answers the module-address query (0xAD) and the
// model query, one connection at a time. It runs at most 30 s.
class TcpDevice {
  public:
    // kAnswer replies properly. kSilent never replies but still records route packets. kGarbled
    // replies with well-framed packets whose contents do not match what was asked.
    enum Mode { kAnswer, kSilent, kGarbled };

    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. If
    // bind or listen fails, port stays 0, which the tests check before use, but the polling thread
    // is started either way.
    explicit TcpDevice(Mode mode = kAnswer) : mode_(mode) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = kLoopback;
        address.sin_port = 0;
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener_, 4) == 0) {
            socklen_t length = sizeof address;
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
            port = ntohs(address.sin_port);
        }
        thread_ = std::thread([this] { run(); });
    }
    // Setting stop_ makes run leave its loop within one 50 ms poll timeout, so join returns
    // quickly, and the sockets are closed only after the thread has finished with them.
    ~TcpDevice() {
        stop_ = true;
        thread_.join();
        if (client_ >= 0) close(client_);
        close(listener_);
    }

    // Waits until `count` route packets with `value` have arrived.
    bool waitForRoute(uint8_t value, int count, unsigned timeoutMs = 3000) {
        // Polls every 5 ms against counts kept for the device's whole life, so waitForRoute(1, 2)
        // asks for a second route 1 packet in total, not two new ones since the call.
        const uint64_t start = aTime_GetMSTicks();
        while (aTime_GetMSTicks() - start < timeoutMs) {
            if (routes(value) >= count) return true;
            aTime_MSSleep(5);
        }
        return false;
    }
    int routes(uint8_t value) {
        // Locked because run's thread appends to routes_ while the test thread counts.
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (uint8_t v : routes_) n += v == value;
        return n;
    }

    // Stays 0 when the listener could not be set up.
    uint16_t port = 0;
    // Counts accepted connections; disconnections counts only connections ended by a failed or
    // empty recv, not a client replaced by a newer one or closed by the destructor.
    std::atomic<int> connections{0};
    std::atomic<int> disconnections{0};

  private:
    // An accept replaces any current client and discards its unfinished bytes. Otherwise the
    // client's data is appended to pending, and every whole packet it now holds is cut out and
    // answered in order.
    void run() {
        const uint64_t start = aTime_GetMSTicks();
        Bytes pending;
        while (!stop_ && aTime_GetMSTicks() - start < 30000) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {client_, POLLIN, 0}};
            // With no client only the listener is polled, and the 50 ms timeout lets stop_ and the
            // 30 s limit be checked again.
            if (poll(fds, client_ >= 0 ? 2 : 1, 50) <= 0) continue;
            // A pending accept is handled first and the loop restarts, so client data in the same
            // pass is read on the next poll, which reports it again.
            if (fds[0].revents & POLLIN) {
                int accepted = accept(listener_, nullptr, nullptr);
                if (accepted >= 0) {
                    if (client_ >= 0) close(client_);
                    client_ = accepted;
                    pending.clear();
                    ++connections;
                }
                continue;
            }
            // POLLHUP and POLLERR also lead to recv, whose 0 or negative result then closes the
            // client.
            if (client_ < 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            uint8_t buffer[512];
            ssize_t n = recv(client_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                close(client_);
                client_ = -1;
                ++disconnections;
                continue;
            }
            pending.insert(pending.end(), buffer, buffer + n);
            // Byte 1 is the payload length, so a packet spans pending[1] + 2 bytes; for example
            // {6, 3, 3, 0x48, 0x20} has length 3 and takes 5 bytes. A partial packet stays in
            // pending until the next recv.
            while (pending.size() >= 2 && pending.size() >= size_t(pending[1]) + 2) {
                Bytes packet(pending.begin(), pending.begin() + pending[1] + 2);
                pending.erase(pending.begin(), pending.begin() + pending[1] + 2);
                answer(packet);
            }
        }
    }

    void answer(const Bytes& packet) {
        // Route packets, 0xAF with one payload byte, are recorded in every mode and never
        // answered; any other packet must equal one of the two queries byte for byte to get a
        // reply.
        if (packet[0] == 0xAF && packet[1] == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            routes_.push_back(packet[2]);
            return;
        }
        if (mode_ == kSilent) return;
        Bytes reply;
        if (packet == Bytes({0xAD, 0})) {
            // The garbled address reply carries one payload byte where the proper reply has none.
            reply = mode_ == kGarbled ? Bytes({kModuleAddress, 1, 0}) : Bytes({kModuleAddress, 0});
        } else if (packet == Bytes({kModuleAddress, 3, 3, 0x48, 0x20})) {
            // The garbled model reply just echoes the query back, with no model byte.
            reply = mode_ == kGarbled ? Bytes({kModuleAddress, 3, 3, 0x48, 0x20})
                                      : Bytes({kModuleAddress, 4, 3, 0x48, 0x20, kModel});
        }
        // MSG_NOSIGNAL stops a send on a connection the link has already closed from raising
        // SIGPIPE in the test process.
        if (!reply.empty()) send(client_, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    Mode mode_;
    int listener_ = -1;
    int client_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<uint8_t> routes_;
};

// A user packet filter that returns 1 for every packet; the reset test shows that replies stop
// reaching _aLink_GetModuleAddress while it is installed.
uint8_t consumeAll(const aPacket*, void*) {
    return 1;
}

// Set to 0 by the test that reads it, before the link can call destroyServer.
int gServerDestroyed = 0;
// Writes -1 through the pointer it was given, so the test can see that the link passed back the
// server it was set with.
void destroyServer(void* server) {
    ++gServerDestroyed;
    *static_cast<int*>(server) = -1;
}

// A pseudo-terminal whose slave side stands in for a serial port.
class Pty {
  public:
    // If any of the three steps fails, path stays empty, which the tests assert against. The
    // master stays open for the object's lifetime, keeping the slave device present.
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            path = ptsname(master_);
        }
    }
    ~Pty() {
        if (master_ >= 0) close(master_);
    }
    std::string path;

  private:
    int master_ = -1;
};

// Hands one end of a memory stream pair to aLink_Create and the other end back to the caller, who
// destroys it after the link. Returns 0 if the pair cannot be made.
int32_t memoryLink(aStream** device) {
    aStream* end = nullptr;
    if (aStream_CreateMemoryPair(&end, device, 20) != aErrNone) return 0;
    return aLink_Create(end);
}

}  // namespace

TEST(aLinkCreate, TcpLinksAreSharedPerSerialNumberUntilTheLastUserLeaves) {
    TcpDevice device;
    ASSERT_NE(0, device.port);
    int32_t first = aLink_CreateTCPIP(0x40F5849A, kLoopback, device.port);
    ASSERT_NE(0, first);
    EXPECT_EQ(LINK_STATUS_RUNNING, aLink_GetStatus(first));
    // Route packet 1 is the link's first traffic; waiting for it puts the sharing checks after the
    // first link has reached the device.
    EXPECT_TRUE(device.waitForRoute(1, 1));
    // Same serial number and endpoint: the second create returns the first id, and connections
    // staying at 1 shows no new connection was made.
    int32_t second = aLink_CreateTCPIP(0x40F5849A, kLoopback, device.port);
    EXPECT_EQ(first, second);
    EXPECT_EQ(1, device.connections.load());
    TcpDevice otherDevice;  // a device serves one connection at a time
    int32_t other = aLink_CreateTCPIP(0x12345678, kLoopback, otherDevice.port);
    EXPECT_NE(0, other);
    EXPECT_NE(first, other);

    const int32_t id = first;
    // Destroy zeroes the caller's variable, but with one user left the link keeps running under
    // the saved id.
    EXPECT_EQ(aErrNone, aLink_Destroy(&first));
    EXPECT_EQ(0, first);
    EXPECT_EQ(LINK_STATUS_RUNNING, aLink_GetStatus(id)) << "one user left";
    uint8_t address = 0;
    EXPECT_EQ(aErrNone, _aLink_GetModuleAddress(second, &address));
    EXPECT_EQ(kModuleAddress, address);

    EXPECT_EQ(aErrNone, aLink_Destroy(&second));
    // The last destroy removes both the link and its lookup entry.
    EXPECT_EQ(LINK_STATUS_INVALID, aLink_GetStatus(id));
    EXPECT_EQ(nullptr, sLookupEntryByIdentifier(0x40F5849A, LINK_TCPIP));
    EXPECT_TRUE(device.waitForRoute(0, 1)) << "the route packet 0 is sent before closing";
    aLink_Destroy(&other);
    // The first destroy zeroed other, so this call is given 0 and reports aErrParam.
    EXPECT_EQ(aErrParam, aLink_Destroy(&other)) << "already gone";
}

TEST(aLinkCreate, ModuleAddressAndModelQueries) {
    struct Case {
        TcpDevice::Mode mode;
        aErr addressResult;
        aErr modelResult;
    };
    const Case cases[] = {
        {TcpDevice::kAnswer, aErrNone, aErrNone},
        {TcpDevice::kGarbled, aErrIO, aErrIO},
        {TcpDevice::kSilent, aErrTimeout, aErrTimeout},
    };
    // Each case gets a new serial number, so none shares a link left from an earlier case.
    uint32_t serial = 0x1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        TcpDevice device(c.mode);
        int32_t id = aLink_CreateTCPIP(++serial, kLoopback, device.port);
        ASSERT_NE(0, id);
        uint8_t address = 0;
        uint8_t model = 0;
        EXPECT_EQ(c.addressResult, _aLink_GetModuleAddress(id, &address));
        EXPECT_EQ(c.modelResult, _aLink_GetModel(id, kModuleAddress, &model));
        if (c.mode == TcpDevice::kAnswer) {
            EXPECT_EQ(kModuleAddress, address);
            EXPECT_EQ(kModel, model);
            // Nothing answers for another module address.
            EXPECT_EQ(aErrTimeout, _aLink_GetModel(id, 8, &model));
        }
        aLink_Destroy(&id);
    }
    // An id with no link behind it gives aErrParam, here even with a null output pointer.
    EXPECT_EQ(aErrParam, _aLink_GetModuleAddress(99999, nullptr));
}

TEST(aLinkCreate, FailedCreationsLeaveNothingBehind) {
    // Nothing listens on a port that a closed listener just gave up.
    uint16_t closedPort = 0;
    {
        TcpDevice device;
        closedPort = device.port;
    }
    // Connecting fails because nothing listens on closedPort, and the failed creation must leave
    // no lookup entry.
    EXPECT_EQ(0, aLink_CreateTCPIP(0x2222, kLoopback, closedPort));
    EXPECT_EQ(nullptr, sLookupEntryByIdentifier(0x2222, LINK_TCPIP));

    EXPECT_EQ(0, aLink_CreateUSB(0x3333)) << "no such USB device";
    EXPECT_EQ(nullptr, sLookupEntryByIdentifier(0x3333, LINK_USB));

    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    // Both serial failures use one serial number, and the single lookup below checks that neither
    // left an entry.
    EXPECT_EQ(0, aLink_CreateSerial(0x4444, pty.path.c_str(), 14400)) << "not a supported rate";
    EXPECT_EQ(0, aLink_CreateSerial(0x4444, "/dev/nonexistent-serial-port", 115200));
    EXPECT_EQ(nullptr, sLookupEntryByIdentifier(0x4444, LINK_SERIAL));

    EXPECT_EQ(0, aLink_Create(nullptr));
}

TEST(aLinkCreate, SerialLinksShareAndCannotBeReset) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    int32_t first = aLink_CreateSerial(0x5555, pty.path.c_str(), 115200);
    ASSERT_NE(0, first);
    EXPECT_EQ(LINK_STATUS_RUNNING, aLink_GetStatus(first));
    // Port name and rate differ from the first create, yet the same id comes back.
    int32_t second = aLink_CreateSerial(0x5555, "/any/other/name", 9600);
    EXPECT_EQ(first, second) << "shared by serial number";

    // The refused reset still leaves the link stopped, so packets are refused, yet both users can
    // still destroy it.
    EXPECT_EQ(aErrParam, aLink_Reset(first));
    EXPECT_EQ(LINK_STATUS_STOPPED, aLink_GetStatus(first));
    aPacket* packet = aPacket_CreateWithData(6, 0, Bytes{0}.data());
    EXPECT_NE(aErrNone, aLink_PutPacket(first, packet)) << "its FIFOs went with the reset";
    aPacket_Destroy(&packet);
    EXPECT_EQ(aErrNone, aLink_Destroy(&first));
    EXPECT_EQ(aErrNone, aLink_Destroy(&second));
    EXPECT_EQ(aErrParam, aLink_Reset(99999));
}

TEST(aLinkCreate, ResetReconnectsATcpLink) {
    TcpDevice device;
    int32_t id = aLink_CreateTCPIP(0x6666, kLoopback, device.port);
    ASSERT_NE(0, id);
    // Waiting for route 1 before the reset keeps the later route and connection counts
    // unambiguous.
    ASSERT_TRUE(device.waitForRoute(1, 1));
    // A filter that swallows everything; the reset keeps it (a network
    // server's stream forwarding goes on over the new connection).
    ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(id, consumeAll, nullptr));
    // Reset sends route 0 on the old connection and then reconnects, which brings connections to 2
    // and sends route 1 a second time.
    EXPECT_EQ(aErrNone, aLink_Reset(id));
    EXPECT_EQ(LINK_STATUS_RUNNING, aLink_GetStatus(id));
    EXPECT_TRUE(device.waitForRoute(0, 1));
    EXPECT_TRUE(device.waitForRoute(1, 2));
    EXPECT_EQ(2, device.connections.load());
    uint8_t address = 0;
    // The filter installed before the reset still swallows the reply, so the query times out; once
    // a null filter replaces it, the same query succeeds.
    EXPECT_EQ(aErrTimeout, _aLink_GetModuleAddress(id, &address));
    ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(id, nullptr, nullptr));
    EXPECT_EQ(aErrNone, _aLink_GetModuleAddress(id, &address));
    EXPECT_EQ(kModuleAddress, address);
    aLink_Destroy(&id);
}

TEST(aLinkCreate, ServedLinksAreNotSharedAndTheirServerGoesWithThem) {
    TcpDevice device;
    int32_t id = aLink_CreateTCPIP(0x7777, kLoopback, device.port);
    ASSERT_NE(0, id);
    int server = 1;
    gServerDestroyed = 0;
    // The server pointer and its destroy callback are attached to the link.
    ASSERT_EQ(aErrNone, sSetServer(id, &server, destroyServer));
    // With a server attached, a create with the same serial number returns 0 instead of sharing
    // this link.
    EXPECT_EQ(0, aLink_CreateTCPIP(0x7777, kLoopback, device.port));
    EXPECT_EQ(aErrNone, aLink_Destroy(&id));
    // Destroying the link called destroyServer exactly once, with the pointer it was given.
    EXPECT_EQ(1, gServerDestroyed);
    EXPECT_EQ(-1, server);
}

// A client link made over a device link releases the device link with it.
TEST(aLinkCreate, DestroyingAClientLinkReleasesItsDeviceLink) {
    aStream* deviceEnd = nullptr;
    aStream* clientEnd = nullptr;
    int32_t deviceLink = memoryLink(&deviceEnd);
    int32_t clientLink = memoryLink(&clientEnd);
    ASSERT_NE(0, deviceLink);
    ASSERT_NE(0, clientLink);
    // Makes deviceLink the device link of clientLink; only clientLink is destroyed afterwards.
    ASSERT_EQ(aErrNone, sSetDeviceLinkId(clientLink, deviceLink));
    const int32_t deviceId = deviceLink;
    EXPECT_EQ(aErrNone, aLink_Destroy(&clientLink));
    EXPECT_EQ(LINK_STATUS_INVALID, aLink_GetStatus(deviceId));
    // The stream ends are destroyed only after their links are gone.
    aStream_Destroy(&deviceEnd);
    aStream_Destroy(&clientEnd);
}

TEST(aLinkCreate, CallerStreamLinksAreNeverShared) {
    aStream* a = nullptr;
    aStream* b = nullptr;
    int32_t first = memoryLink(&a);
    int32_t second = memoryLink(&b);
    ASSERT_NE(0, first);
    ASSERT_NE(0, second);
    // Each link made from a caller's stream gets its own id, even though nothing identifies the
    // streams.
    EXPECT_NE(first, second);
    EXPECT_EQ(aErrParam, aLink_Reset(first)) << "a caller's stream cannot be remade";
    EXPECT_EQ(LINK_STATUS_STOPPED, aLink_GetStatus(first));
    aLink_Destroy(&first);
    aLink_Destroy(&second);
    aStream_Destroy(&a);
    aStream_Destroy(&b);
}

// Creations that share a link race the destroy of its last other user:
// each gets either that link, with one more user, or a new one, never a link
// that is being taken down or one not yet counted. Three users come and go on one serial number for
// a bounded time; clean under ASan and TSan.
TEST(aLinkCreate, SharingRacesTheLastDestroy) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    std::atomic<int> rounds{0};
    std::atomic<int> notRunning{0};
    std::atomic<int> failedReleases{0};
    std::vector<std::thread> users;
    // Three threads create and destroy links on the same serial number, so creations overlap
    // destroys of the shared link.
    for (int t = 0; t < 3; ++t) {
        users.emplace_back([&] {
            const uint64_t start = aTime_GetMSTicks();
            // Each thread stops after 200 rounds or 1 s, whichever comes first.
            for (int i = 0; i < 200 && aTime_GetMSTicks() - start < 1000; ++i) {
                int32_t id = aLink_CreateSerial(0x9999, pty.path.c_str(), 115200);
                // A link shared while its creator still starts it is initializing.
                const int32_t status = aLink_GetStatus(id);
                if (status != LINK_STATUS_RUNNING && status != LINK_STATUS_INITIALIZING) {
                    ++notRunning;
                }
                // Every destroy must succeed, including the one by whichever user turns out to be
                // last.
                if (aLink_Destroy(&id) != aErrNone) ++failedReleases;
                ++rounds;
            }
        });
    }
    for (auto& user : users) user.join();
    // More than 3 rounds in total means at least one thread got past its first round.
    EXPECT_GT(rounds.load(), 3);
    EXPECT_EQ(0, notRunning.load());
    EXPECT_EQ(0, failedReleases.load());
    // Once every user has left, no entry for the serial number remains.
    EXPECT_EQ(nullptr, sLookupEntryByIdentifier(0x9999, LINK_SERIAL));
}
