// The transports through which the host reaches a simulated module: a TCP
// listener, a pseudo terminal with serial framing, a pseudo terminal standing
// in for the USB driver's device node, and the TCP/IP discovery responder.
#pragma once

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "Faults.h"
#include "Session.h"

namespace sim {

class Module;
class EventLog;

// Owns a file descriptor; closes it when replaced or destroyed.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

class Endpoint {
  public:
    Endpoint(Module& module, EventLog& log, std::unique_ptr<FaultInjector> faults)
        : module_(module), log_(log), faults_(std::move(faults)) {}
    virtual ~Endpoint() = default;
    Module& module() { return module_; }

    virtual bool open(std::string& error) = 0;
    // Descriptors to poll; `events` set as wanted.
    virtual void pollFds(std::vector<pollfd>& fds) = 0;
    virtual void onEvent(const pollfd& p, Clock::time_point now) = 0;
    // Timers: heartbeats, delayed output, coming back after a drop.
    virtual void tick(Clock::time_point now) = 0;
    virtual Clock::time_point nextWake() const = 0;
    // Drops the link (after sending what is queued) and comes back after `ms`.
    virtual void goDown(unsigned ms, Clock::time_point now) = 0;
    virtual bool up() const = 0;

  protected:
    void logLink(const char* event, const char* transport, const std::string& where);

    Module& module_;
    EventLog& log_;
    std::unique_ptr<FaultInjector> faults_;
};

class TcpEndpoint : public Endpoint {
  public:
    TcpEndpoint(Module& module, EventLog& log, std::unique_ptr<FaultInjector> faults,
                std::string hostPort);
    bool open(std::string& error) override;
    void pollFds(std::vector<pollfd>& fds) override;
    void onEvent(const pollfd& p, Clock::time_point now) override;
    void tick(Clock::time_point now) override;
    Clock::time_point nextWake() const override;
    void goDown(unsigned ms, Clock::time_point now) override;
    bool up() const override { return !down_; }
    // Whether a connect would be accepted now.
    bool listening() const { return bool(listener_); }

    std::string host() const { return host_; }
    uint16_t port() const { return port_; }
    std::string where() const { return host_ + ":" + std::to_string(port_); }

  private:
    bool listen(std::string& error);
    void closeConnection(const char* why);
    // Listens again once the held connection is gone (one owner at a time);
    // retried from tick while the port cannot be bound.
    void reopen(Clock::time_point now);
    void flush(Clock::time_point now, bool all);

    std::string host_;
    uint16_t port_ = 0;
    bool replace_ = false;  // a new connection replaces the held one
    Fd listener_, conn_;
    std::unique_ptr<Session> session_;
    std::vector<uint8_t> pending_;
    Clock::time_point upAt_{};
    Clock::time_point reopenAt_ = Clock::time_point::max();
    bool down_ = false;
};

// A pseudo terminal. Serial mode frames packets with COBS and CRC-8; USB mode
// carries raw packets, reads on it wait up to one second, and a link named
// lumivance.%08X in the device directory points at it. Like the driver's node,
// the USB terminal has one owner: while another process holds it open the
// link points nowhere, so a second open fails, and the name stays listed.
class PtyEndpoint : public Endpoint {
  public:
    enum class Mode { Serial, Usb };
    PtyEndpoint(Module& module, EventLog& log, std::unique_ptr<FaultInjector> faults, Mode mode,
                std::string deviceDir);
    ~PtyEndpoint() override;
    bool open(std::string& error) override;
    void pollFds(std::vector<pollfd>& fds) override;
    void onEvent(const pollfd& p, Clock::time_point now) override;
    void tick(Clock::time_point now) override;
    Clock::time_point nextWake() const override;
    void goDown(unsigned ms, Clock::time_point now) override;
    bool up() const override { return !down_; }

    const std::string& path() const { return path_; }
    const std::string& nodePath() const { return node_; }

  private:
    bool openPty(std::string& error);
    void closePty();
    // Counts the opens and closes of the terminal by other processes and
    // points the node link at the terminal only while nobody holds it.
    void takeNodeEvents();
    bool pointNode(bool inUse, std::string& error);
    void flush(Clock::time_point now, bool all);
    const char* transport() const { return mode_ == Mode::Usb ? "usb" : "serial"; }
    // Line pacing (a serial line at a fault's `baud`): bytes from the host
    // reach the session, and bytes to the host leave, one byte time apart.
    bool paced() const { return mode_ == Mode::Serial && faults_ && faults_->config().baud; }
    Clock::duration byteTime() const;
    void takeInput(Clock::time_point now);
    // Bytes a line that is free from `clock` (and has had bytes waiting since
    // `ready`) has carried by `now`, at most `waiting`.
    size_t lineBytes(Clock::time_point clock, Clock::time_point ready, Clock::time_point now,
                     size_t waiting) const;
    // When the line has carried the first frame (up to its zero delimiter)
    // of `waiting`: the next moment paced bytes are worth handing on.
    Clock::time_point lineWake(Clock::time_point clock, Clock::time_point ready,
                               const std::vector<uint8_t>& waiting) const;

    Mode mode_;
    std::string deviceDir_, path_, node_;
    Fd master_, slave_;
    Fd nodeWatch_;         // inotify on the terminal (USB mode)
    int nodeHolders_ = 0;  // open descriptions of the terminal outside this process
    bool nodeInUse_ = false;
    std::unique_ptr<Session> session_;
    std::vector<uint8_t> pending_;
    Clock::time_point upAt_{};
    bool down_ = false;
    // Paced line state: bytes read but not yet through the line, when the
    // oldest of them arrived, and when each direction finished its last byte.
    std::vector<uint8_t> input_;
    Clock::time_point inputSince_{}, inClock_{}, outputSince_{}, outClock_{};
    Clock::time_point outBlockedUntil_{};
    Clock::time_point answerFrom_{};  // line time of the input just handed on (or none)
};

// Answers the TCP/IP discovery probe (a 16-byte datagram to 232.2.2.2:9888
// whose first byte is 1) for every discoverable module with a TCP listener.
class DiscoveryResponder {
  public:
    DiscoveryResponder(EventLog& log, std::string interfaceAddress,
                       std::vector<TcpEndpoint*> modules);
    bool open(std::string& error);
    int fd() const { return sock_.get(); }
    void onReadable();

  private:
    EventLog& log_;
    std::string interface_;
    std::vector<TcpEndpoint*> modules_;
    Fd sock_;
};

}  // namespace sim
