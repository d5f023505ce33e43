/*
 * Wraps one IPv4 UDP multicast socket. aMulticast_Create resolves the group, bind and interface
 * addresses from numeric text, opens the socket, binds it only in receiver mode, and then applies
 * the same options in both modes through sConfigure. Send and Receive check the mode before they
 * touch the socket, and Destroy closes the descriptor and frees the object. A failure at any step
 * of creation closes what was opened and returns nullptr, printing a trace line when debugging is
 * enabled with level bit 0x08.
 */
#include "aMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "aDebug.h"
#include "aIPv4.h"

// fd is -1 until the socket exists. The interface address is used only for its IPv4 address, so
// its length is not kept.
struct aMulticast {
    sockaddr_storage group;
    socklen_t groupLength;
    sockaddr_storage bindAddress;
    socklen_t bindLength;
    sockaddr_storage interfaceAddress;
    int fd;
    unsigned char mode;
};

namespace {

// INADDR_LOOPBACK in network byte order, the form the caller's addresses are stored in.
const unsigned int kLoopback = htonl(INADDR_LOOPBACK);

// Prints the step's result and the current errno, so format must take two ints.
void sTrace(const char* format, int result) {
    if (aLumivanceDebuggingEnable && (aLumivanceDebuggingLevel & 0x08))
        std::printf(format, result, errno);
}

bool sResolve(const char* host, const char* port, bool passive, sockaddr_storage* out,
              socklen_t* length) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // The numeric-only flags keep getaddrinfo from doing name or service lookups. With passive and
    // a null host the result is a wildcard address, which may be IPv6.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0 || !found) return false;
    // Only the first result is kept; sockaddr_storage is large enough for any family's address.
    std::memcpy(out, found->ai_addr, found->ai_addrlen);
    *length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

// Joins the group and sets interface, TTL 1, a 1 s receive time-out and
// loopback on. Only IPv4 is supported.
bool sConfigure(aMulticast* m) {
    if (m->group.ss_family != AF_INET || m->interfaceAddress.ss_family != AF_INET) {
        sTrace("_joinMulticastGroup %d - %d\n", -1);
        return false;
    }
    const auto* group = reinterpret_cast<const sockaddr_in*>(&m->group);
    const auto* iface = reinterpret_cast<const sockaddr_in*>(&m->interfaceAddress);
    ip_mreq membership{};
    membership.imr_multiaddr = group->sin_addr;
    membership.imr_interface = iface->sin_addr;
    // Joins the group on the chosen interface's address rather than letting the system pick one.
    int result = setsockopt(m->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership));
    if (result != 0) {
        sTrace("_joinMulticastGroup %d - %d\n", result);
        return false;
    }
    result =
        setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_IF, &iface->sin_addr, sizeof(iface->sin_addr));
    if (result != 0) {
        sTrace("_setMulticastInterface %d - %d\n", result);
        return false;
    }
    // TTL 1 keeps sent datagrams on the local network segment.
    unsigned char ttl = 1;
    result = setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    if (result != 0) {
        sTrace("_setMulticastTTL %d - %d\n", result);
        return false;
    }
    // This time-out is what makes aMulticast_Receive give -1 after a second with no datagram.
    timeval timeout{1, 0};
    result = setsockopt(m->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (result != 0) {
        sTrace("_setReceiveTimeout %d - %d\n", result);
        return false;
    }
    // Loopback on lets a receiver on the same host get this socket's own datagrams.
    unsigned char loop = 1;
    result = setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
    if (result != 0) {
        sTrace("_setMulticastLoopback %d - %d\n", result);
        return false;
    }
    return true;
}

}  // namespace

aMulticast* aMulticast_Create(unsigned int interfaceAddress, unsigned int group,
                              unsigned short port, unsigned char mode) {
    // With Receiver 0 and Sender 1, only those two modes pass.
    if (mode > aMulticast_Sender) return nullptr;
    if (interfaceAddress == 0) interfaceAddress = kLoopback;

    const std::string groupText = aIPv4_ToText(group);
    const std::string interfaceText = aIPv4_ToText(interfaceAddress);
    // Eight bytes hold the at most five digits of an unsigned short plus the terminator.
    char portText[8];
    std::snprintf(portText, sizeof(portText), "%u", port);

    auto* m = new (std::nothrow) aMulticast{};
    if (!m) return nullptr;
    m->fd = -1;
    m->mode = mode;
    socklen_t interfaceLength = 0;
    // A receiver's bind address is the wildcard on the given port. The interface is resolved with
    // port 0, since only its address is used.
    bool ok =
        sResolve(groupText.c_str(), portText, false, &m->group, &m->groupLength) &&
        (mode == aMulticast_Receiver
             ? sResolve(nullptr, portText, true, &m->bindAddress, &m->bindLength)
             : sResolve(interfaceText.c_str(), "0", false, &m->bindAddress, &m->bindLength)) &&
        sResolve(interfaceText.c_str(), "0", false, &m->interfaceAddress, &interfaceLength);
    if (!ok) {
        sTrace("_resolveAddresses %d - %d\n", -1);
        delete m;
        return nullptr;
    }
    // A receiver binds the any-address of its family; prefer IPv4 to match the group.
    if (mode == aMulticast_Receiver && m->bindAddress.ss_family != AF_INET) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        std::memcpy(&m->bindAddress, &any, sizeof(any));
        m->bindLength = sizeof(any);
    }

    // SOCK_CLOEXEC keeps the descriptor from passing into programs started with exec.
    m->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m->fd < 0) {
        sTrace("_createSocket %d - %d\n", m->fd);
        delete m;
        return nullptr;
    }
    // Address reuse stays off, so a receiver's bind fails when another socket already holds the
    // port.
    int reuse = 0;
    setsockopt(m->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    if (mode == aMulticast_Receiver) {
        int result = bind(m->fd, reinterpret_cast<sockaddr*>(&m->bindAddress), m->bindLength);
        if (result != 0) {
            sTrace("_bindSocket %d - %d\n", result);
            close(m->fd);
            delete m;
            return nullptr;
        }
    }
    if (!sConfigure(m)) {
        close(m->fd);
        delete m;
        return nullptr;
    }
    return m;
}

int aMulticast_Send(aMulticast* m, const void* data, unsigned int length) {
    if (!m) return -2;
    if (m->mode != aMulticast_Sender) return -3;
    ssize_t sent =
        sendto(m->fd, data, length, 0, reinterpret_cast<sockaddr*>(&m->group), m->groupLength);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

int aMulticast_Receive(aMulticast* m, void* buffer, int size) {
    if (!m) return -2;
    if (m->mode != aMulticast_Receiver) return -3;
    // A size of 0 is allowed and passed on to recv.
    if (!buffer || size < 0) return -1;
    ssize_t got;
    // Retried on EINTR so that a signal during the wait is not reported as an error; the time-out
    // still ends the wait with -1.
    do {
        got = recv(m->fd, buffer, static_cast<size_t>(size), 0);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<int>(got);
}

int aMulticast_GetDescriptor(const aMulticast* m) {
    return m ? m->fd : -1;
}

bool aMulticast_LimitToLoopback(aMulticast* m) {
    if (!m || m->fd < 0 || m->mode != aMulticast_Receiver) return false;
#if defined(__linux__)
    const int off = 0;
    // With IP_MULTICAST_ALL off, the socket gets only the groups it joined itself. Its result is
    // not checked: only the device binding decides the return value.
    setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    // Open to unprivileged processes since Linux 5.7; older kernels refuse
    // it without CAP_NET_RAW, and the receiver then stays on every interface.
    static const char kLoopbackDevice[] = "lo";
    // sizeof includes the terminating null of the device name.
    return setsockopt(m->fd, SOL_SOCKET, SO_BINDTODEVICE, kLoopbackDevice,
                      sizeof kLoopbackDevice) == 0;
#else
    return false;
#endif
}

int aMulticast_Destroy(aMulticast** multicast) {
    if (!multicast || !*multicast) return -2;
    if ((*multicast)->fd >= 0) close((*multicast)->fd);
    delete *multicast;
    *multicast = nullptr;
    return 0;
}
