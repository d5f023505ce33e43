#include "unix_endpoints.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "EventLog.h"
#include "Module.h"

namespace sim {

namespace {
constexpr size_t kMaxPending = 64 * 1024;  // output kept for a reader that does not read
constexpr size_t kPacedInputLimit = 4096;  // a paced line's receive buffer, as a terminal's
constexpr auto kBlockedRetry = std::chrono::milliseconds(10);  // host not reading a paced line

bool setNonBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Writes as much of `buf` as the descriptor takes now; keeps the rest.
// False when the descriptor has failed for good.
bool writeSome(int fd, std::vector<uint8_t>& buf, bool socket) {
    while (!buf.empty()) {
        ssize_t n = socket ? ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL)
                           : ::write(fd, buf.data(), buf.size());
        if (n > 0) {
            buf.erase(buf.begin(), buf.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    return true;
}

void appendCapped(std::vector<uint8_t>& pending, const std::vector<uint8_t>& more) {
    if (pending.size() + more.size() > kMaxPending) return;  // nobody is reading: drop
    pending.insert(pending.end(), more.begin(), more.end());
}
}  // namespace

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void Endpoint::logLink(const char* event, const char* transport, const std::string& where) {
    log_.write(event, JsonObject()
                          .str("serial", module_.serialText())
                          .str("transport", transport)
                          .str("where", where));
}

// ---- TCP -------------------------------------------------------------------

TcpEndpoint::TcpEndpoint(Module& module, EventLog& log, std::unique_ptr<FaultInjector> faults,
                         std::string hostPort)
    : Endpoint(module, log, std::move(faults)) {
    size_t colon = hostPort.rfind(':');
    host_ = hostPort.substr(0, colon);
    port_ = uint16_t(std::stoul(hostPort.substr(colon + 1)));
    replace_ = module.config().tcpReplace;
}

bool TcpEndpoint::listen(std::string& error) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return error = errnoText("socket"), false;
    int one = 1;
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    if (inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1)
        return error = "bad IPv4 address '" + host_ + "'", false;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return error = errnoText(("bind " + host_ + ":" + std::to_string(port_)).c_str()), false;
    if (::listen(s.get(), 4) != 0) return error = errnoText("listen"), false;
    socklen_t len = sizeof a;
    getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);  // keep the chosen port for coming back after a drop
    listener_ = std::move(s);
    return true;
}

bool TcpEndpoint::open(std::string& error) {
    return listen(error);
}

void TcpEndpoint::pollFds(std::vector<pollfd>& fds) {
    if (listener_) fds.push_back({listener_.get(), POLLIN, 0});
    if (conn_) fds.push_back({conn_.get(), short(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0});
}

void TcpEndpoint::closeConnection(const char* why) {
    if (!conn_) return;
    conn_.reset();
    session_.reset();
    pending_.clear();
    log_.write("disconnect", JsonObject()
                                 .str("serial", module_.serialText())
                                 .str("transport", "tcp")
                                 .str("where", where())
                                 .str("reason", why));
    if (!down_ && !listener_) reopen(Clock::now());
}

void TcpEndpoint::reopen(Clock::time_point now) {
    std::string error;
    if (listen(error)) {
        reopenAt_ = Clock::time_point::max();
        return;
    }
    // Something else took the port meanwhile: try again shortly.
    log_.write("error", JsonObject().str("serial", module_.serialText()).str("text", error));
    reopenAt_ = now + std::chrono::milliseconds(100);
}

void TcpEndpoint::onEvent(const pollfd& p, Clock::time_point now) {
    if (listener_ && p.fd == listener_.get()) {
        int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) return;
        // A module serves one host connection. By default it stops listening
        // while one is held, so a second host's connect is refused outright
        // rather than accepted and dropped; with tcp-replace a new connection
        // (a host that reconnected) replaces the old.
        closeConnection("replaced");
        conn_.reset(c);
        if (!replace_) listener_.reset();
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        session_ =
            std::make_unique<Session>(module_, Framing::Raw, "tcp", log_, faults_.get(), true, now);
        logLink("connect", "tcp", where());
        return;
    }
    if (!conn_ || p.fd != conn_.get()) return;
    if (p.revents & POLLIN) {
        uint8_t buf[4096];
        ssize_t n = ::recv(conn_.get(), buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            closeConnection(n == 0 ? "closed by host" : "error");
            return;
        }
        if (n > 0) session_->receive(buf, size_t(n), now);
    } else if (p.revents & (POLLHUP | POLLERR)) {
        closeConnection("hang-up");
        return;
    }
    flush(now, false);
}

void TcpEndpoint::flush(Clock::time_point now, bool all) {
    if (!session_) return;
    appendCapped(pending_, session_->takeOutput(all ? Clock::time_point::max() : now));
    if (!writeSome(conn_.get(), pending_, true)) closeConnection("write failed");
}

void TcpEndpoint::tick(Clock::time_point now) {
    if (down_) {
        if (now < upAt_) return;
        std::string error;
        if (!listen(error)) {
            upAt_ = now + std::chrono::milliseconds(100);  // port still held: try again
            return;
        }
        down_ = false;
        logLink("up", "tcp", where());
        return;
    }
    if (!listener_ && !conn_ && now >= reopenAt_) reopen(now);
    if (!session_) return;
    session_->tick(now);
    flush(now, false);
    if (!session_) return;
    int d = session_->takeDisconnect();
    if (d >= 0) goDown(unsigned(d), now);
}

Clock::time_point TcpEndpoint::nextWake() const {
    if (down_) return upAt_;
    Clock::time_point t = session_ ? session_->nextWake() : Clock::time_point::max();
    if (!listener_ && !conn_) t = std::min(t, reopenAt_);
    return t;
}

void TcpEndpoint::goDown(unsigned ms, Clock::time_point now) {
    // The listener goes first, so a host that reconnects the moment it sees
    // the reset is refused rather than queued on a closing listener.
    listener_.reset();
    down_ = true;
    reopenAt_ = Clock::time_point::max();
    if (conn_) {
        flush(now, true);
        // Reset rather than drain, as a device that lost power would.
        linger l{1, 0};
        if (conn_) setsockopt(conn_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        closeConnection("link dropped");
    }
    upAt_ = now + std::chrono::milliseconds(ms);
    log_.write("down", JsonObject()
                           .str("serial", module_.serialText())
                           .str("transport", "tcp")
                           .num("down_ms", ms));
}

// ---- pseudo terminals --------------------------------------------------------

PtyEndpoint::PtyEndpoint(Module& module, EventLog& log, std::unique_ptr<FaultInjector> faults,
                         Mode mode, std::string deviceDir)
    : Endpoint(module, log, std::move(faults)), mode_(mode), deviceDir_(std::move(deviceDir)) {}

PtyEndpoint::~PtyEndpoint() {
    closePty();
}

bool PtyEndpoint::openPty(std::string& error) {
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0)
        return error = errnoText("openpty"), false;
    master_.reset(m);
    slave_.reset(s);
    fcntl(m, F_SETFD, FD_CLOEXEC);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    termios t{};
    tcgetattr(s, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    // The driver's node answers a read within a second, with no byte when
    // nothing is waiting; a serial host sets its own terminal settings.
    t.c_cc[VTIME] = mode_ == Mode::Usb ? 10 : 0;
    tcsetattr(s, TCSANOW, &t);
    setNonBlocking(m);
    char name[128];
    if (ttyname_r(s, name, sizeof name) != 0) return error = errnoText("ttyname"), false;
    path_ = name;
    // The simulator keeps the slave open, so the master never sees a hang-up
    // while the host has the terminal closed.
    if (mode_ == Mode::Usb) {
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, "lumivance.%08X", module_.config().serial);
        node_ = deviceDir_ + "/" + leaf;
        struct stat st;
        if (lstat(node_.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) return error = node_ + " exists and is not a link", false;
            ::unlink(node_.c_str());
        }
        if (::symlink(path_.c_str(), node_.c_str()) != 0)
            return error = errnoText(("symlink " + node_).c_str()), false;
        // Opened after this process's own open of the terminal, so every
        // event it reports comes from a host.
        nodeWatch_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!nodeWatch_ ||
            ::inotify_add_watch(nodeWatch_.get(), path_.c_str(), IN_OPEN | IN_CLOSE) < 0)
            return error = errnoText(("inotify " + path_).c_str()), false;
        nodeHolders_ = 0;
        nodeInUse_ = false;
    }
    return true;
}

bool PtyEndpoint::pointNode(bool inUse, std::string& error) {
    // Replaced in one rename, so a host never finds the name missing. While
    // the terminal is held the link names a path that cannot exist (devpts
    // makes no such files): an open fails, a directory listing still has it.
    const std::string target = inUse ? path_ + ".in-use" : path_;
    const std::string temp = node_ + ".new";
    ::unlink(temp.c_str());
    if (::symlink(target.c_str(), temp.c_str()) != 0 ||
        ::rename(temp.c_str(), node_.c_str()) != 0) {
        error = errnoText(("relink " + node_).c_str());
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void PtyEndpoint::takeNodeEvents() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(nodeWatch_.get(), buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            if (ev->mask & IN_OPEN) ++nodeHolders_;
            if ((ev->mask & IN_CLOSE) && nodeHolders_ > 0) --nodeHolders_;
            at += ssize_t(sizeof(inotify_event) + ev->len);
        }
    }
    const bool inUse = nodeHolders_ > 0;
    if (inUse == nodeInUse_) return;
    std::string error;
    if (!pointNode(inUse, error)) {
        log_.write("error", JsonObject().str("serial", module_.serialText()).str("text", error));
        return;
    }
    nodeInUse_ = inUse;
    log_.write("node", JsonObject()
                           .str("serial", module_.serialText())
                           .str("node", node_)
                           .boolean("in_use", inUse));
}

void PtyEndpoint::closePty() {
    if (!node_.empty()) {
        ::unlink(node_.c_str());
    }
    nodeWatch_.reset();
    nodeHolders_ = 0;
    nodeInUse_ = false;
    master_.reset();
    slave_.reset();
    session_.reset();
    pending_.clear();
    input_.clear();
}

bool PtyEndpoint::open(std::string& error) {
    if (mode_ == Mode::Usb && deviceDir_.empty())
        return error = "a usb module needs --device-dir or LUMIVANCE_DEVICE_DIR", false;
    if (!openPty(error)) return false;
    session_ = std::make_unique<Session>(module_, mode_ == Mode::Usb ? Framing::Raw : Framing::Cobs,
                                         transport(), log_, faults_.get(), false, Clock::now());
    return true;
}

void PtyEndpoint::pollFds(std::vector<pollfd>& fds) {
    if (nodeWatch_) fds.push_back({nodeWatch_.get(), POLLIN, 0});
    if (!master_) return;
    // A paced line takes in what its buffer holds and sends on its timer.
    short events = 0;
    if (!paced() || input_.size() < kPacedInputLimit) events |= POLLIN;
    if (!paced() && !pending_.empty()) events |= POLLOUT;
    fds.push_back({master_.get(), events, 0});
}

void PtyEndpoint::onEvent(const pollfd& p, Clock::time_point now) {
    if (nodeWatch_ && p.fd == nodeWatch_.get()) {
        takeNodeEvents();
        return;
    }
    if (!master_ || p.fd != master_.get()) return;
    if (p.revents & POLLIN) {
        uint8_t buf[4096];
        ssize_t n = ::read(master_.get(), buf, sizeof buf);
        if (n > 0 && session_ && paced()) {
            if (input_.empty()) inputSince_ = now;
            input_.insert(input_.end(), buf, buf + n);
            takeInput(now);
        } else if (n > 0 && session_) {
            session_->receive(buf, size_t(n), now);
        }
    }
    flush(now, false);
}

Clock::duration PtyEndpoint::byteTime() const {
    // 10 bit times: start bit, 8 data bits, stop bit.
    return std::chrono::nanoseconds(10000000000ull / faults_->config().baud);
}

size_t PtyEndpoint::lineBytes(Clock::time_point clock, Clock::time_point ready,
                              Clock::time_point now, size_t waiting) const {
    Clock::time_point start = std::max(clock, ready);
    if (now <= start) return 0;
    return std::min(size_t((now - start) / byteTime()), waiting);
}

Clock::time_point PtyEndpoint::lineWake(Clock::time_point clock, Clock::time_point ready,
                                        const std::vector<uint8_t>& waiting) const {
    size_t n = 1;
    while (n < waiting.size() && waiting[n - 1] != 0) ++n;
    return std::max(clock, ready) + n * byteTime();
}

void PtyEndpoint::takeInput(Clock::time_point now) {
    if (input_.empty() || !session_) return;
    size_t n = lineBytes(inClock_, inputSince_, now, input_.size());
    if (n == 0) return;
    inClock_ = std::max(inClock_, inputSince_) + n * byteTime();
    std::vector<uint8_t> through(input_.begin(), input_.begin() + long(n));
    input_.erase(input_.begin(), input_.begin() + long(n));
    session_->receive(through.data(), through.size(), now);
    // The module answers the moment the request is through the line, not
    // when this process got round to it.
    answerFrom_ = inClock_;
}

void PtyEndpoint::flush(Clock::time_point now, bool all) {
    if (!session_ || !master_) return;
    const bool wasEmpty = pending_.empty();
    appendCapped(pending_, session_->takeOutput(all ? Clock::time_point::max() : now));
    if (!paced()) {
        if (!writeSome(master_.get(), pending_, false)) pending_.clear();
        return;
    }
    if (wasEmpty && !pending_.empty())
        outputSince_ = answerFrom_ != Clock::time_point{} ? std::min(now, answerFrom_) : now;
    answerFrom_ = {};
    if (now < outBlockedUntil_) return;
    size_t n = all ? pending_.size() : lineBytes(outClock_, outputSince_, now, pending_.size());
    if (n == 0) return;
    std::vector<uint8_t> line(pending_.begin(), pending_.begin() + long(n));
    const bool ok = writeSome(master_.get(), line, false);
    const size_t written = n - line.size();
    pending_.erase(pending_.begin(), pending_.begin() + long(written));
    outClock_ = std::max(outClock_, outputSince_) + written * byteTime();
    if (!ok)
        pending_.clear();
    else if (written < n)
        outBlockedUntil_ = now + kBlockedRetry;  // the host is not reading
}

void PtyEndpoint::tick(Clock::time_point now) {
    if (down_) {
        if (now < upAt_) return;
        std::string error;
        if (mode_ == Mode::Usb && !master_ && !openPty(error)) {
            log_.write("error",
                       JsonObject().str("serial", module_.serialText()).str("text", error));
            upAt_ = now + std::chrono::milliseconds(100);
            return;
        }
        session_ =
            std::make_unique<Session>(module_, mode_ == Mode::Usb ? Framing::Raw : Framing::Cobs,
                                      transport(), log_, faults_.get(), false, now);
        down_ = false;
        logLink("up", transport(), mode_ == Mode::Usb ? node_ + " -> " + path_ : path_);
        return;
    }
    if (!session_) return;
    takeInput(now);
    flush(now, false);
    session_->tick(now);
    flush(now, false);
    int d = session_->takeDisconnect();
    if (d >= 0) goDown(unsigned(d), now);
}

Clock::time_point PtyEndpoint::nextWake() const {
    if (down_) return upAt_;
    Clock::time_point t = session_ ? session_->nextWake() : Clock::time_point::max();
    if (paced() && !input_.empty()) t = std::min(t, lineWake(inClock_, inputSince_, input_));
    if (paced() && !pending_.empty())
        t = std::min(t, std::max(outBlockedUntil_, lineWake(outClock_, outputSince_, pending_)));
    return t;
}

void PtyEndpoint::goDown(unsigned ms, Clock::time_point now) {
    flush(now, true);
    if (mode_ == Mode::Usb) {
        // The device leaves the bus: its node goes away and comes back
        // (possibly on another terminal) after the down time.
        if (master_ && !pending_.empty()) writeSome(master_.get(), pending_, false);
        closePty();
    } else {
        // A serial line cannot vanish: the module goes silent instead.
        session_.reset();
        pending_.clear();
        input_.clear();
    }
    down_ = true;
    upAt_ = now + std::chrono::milliseconds(ms);
    log_.write("down", JsonObject()
                           .str("serial", module_.serialText())
                           .str("transport", transport())
                           .num("down_ms", ms));
}

// ---- TCP/IP discovery --------------------------------------------------------

namespace {
constexpr uint16_t kProbePort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr const char* kProbeGroup = "232.2.2.2";
}  // namespace

DiscoveryResponder::DiscoveryResponder(EventLog& log, std::string interfaceAddress,
                                       std::vector<TcpEndpoint*> modules)
    : log_(log), interface_(std::move(interfaceAddress)), modules_(std::move(modules)) {}

bool DiscoveryResponder::open(std::string& error) {
    in_addr ifaddr{}, group{};
    if (inet_pton(AF_INET, interface_.c_str(), &ifaddr) != 1)
        return error = "bad discovery interface address '" + interface_ + "'", false;
    inet_pton(AF_INET, kProbeGroup, &group);
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return error = errnoText("socket"), false;
    int one = 1;
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kProbePort);
    a.sin_addr = group;  // only datagrams sent to the probe group
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return error = errnoText("bind discovery port"), false;
    ip_mreq mreq{};
    mreq.imr_multiaddr = group;
    mreq.imr_interface = ifaddr;
    if (setsockopt(s.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
        return error = errnoText("join discovery group"), false;
    sock_ = std::move(s);
    log_.write("discovery_listening", JsonObject().str("interface", interface_));
    return true;
}

void DiscoveryResponder::onReadable() {
    uint8_t buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(sock_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    char src[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
    bool probe = n == 16 && buf[0] == 1;
    log_.write("discovery_probe",
               JsonObject().str("from", src).num("length", n).boolean("valid", probe));
    if (!probe) return;
    // Like a real module, every probe gets an answer: a host may search twice
    // in quick succession (find the router's link type, then the router).
    for (TcpEndpoint* t : modules_) {
        // A module whose one connection is held still answers: the host
        // learns of it and is refused when it connects.
        if (!t->up() || !t->module().config().discoverable) continue;
        const Module& m = t->module();
        uint8_t reply[16] = {};
        reply[1] = m.address();
        reply[2] = uint8_t(t->port());
        reply[3] = uint8_t(t->port() >> 8);
        uint32_t sn = m.config().serial;
        for (int i = 0; i < 4; ++i) reply[4 + i] = uint8_t(sn >> (8 * i));
        reply[12] = m.config().model;
        // The host takes the reply's source as the module's address, so the
        // reply leaves from the address the module listens on.
        std::string source = t->host() == "0.0.0.0" ? interface_ : t->host();
        Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!s) continue;
        sockaddr_in self{};
        self.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &self.sin_addr);
        sockaddr_in to = from;
        to.sin_port = htons(kReplyPort);
        bool sent = ::bind(s.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
                    ::sendto(s.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&to),
                             sizeof to) == ssize_t(sizeof reply);
        log_.write("discovery_reply", JsonObject()
                                          .str("serial", m.serialText())
                                          .str("to", src)
                                          .str("source", source)
                                          .num("port", t->port())
                                          .boolean("sent", sent));
    }
}

}  // namespace sim
