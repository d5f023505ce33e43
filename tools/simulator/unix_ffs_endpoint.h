// A module as a real USB device: a configfs gadget with one FunctionFS
// function (the link interface, two bulk endpoints) bound to a USB device
// controller of this machine (dummy_hcd in the test machine). The host sees
// it on its own USB bus, with the maker's vendor ID, a product ID carrying
// the model and the serial number as its serial-number string.
//
// Endpoint I/O goes through Linux AIO with an eventfd, so the simulator's one
// poll loop drives it without threads. Dropping the link unbinds the gadget
// (the device leaves the bus) and binding it again after the down time makes
// it enumerate anew.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unix_endpoints.h"

namespace sim {

class JsonObject;

class FfsEndpoint : public Endpoint {
  public:
    FfsEndpoint(Module& module, EventLog& log, std::unique_ptr<FaultInjector> faults);
    ~FfsEndpoint() override;
    bool open(std::string& error) override;
    void pollFds(std::vector<pollfd>& fds) override;
    void onEvent(const pollfd& p, Clock::time_point now) override;
    void tick(Clock::time_point now) override;
    Clock::time_point nextWake() const override;
    void goDown(unsigned ms, Clock::time_point now) override;
    bool up() const override { return !down_; }

    // Ready-line fields: "usb_gadget", "udc", "vid", "pid", "usb_serial".
    void describe(JsonObject& o) const;

  private:
    bool createGadget(std::string& error);
    bool writeDescriptors(std::string& error);
    bool bind(std::string& error);
    void unbind();
    void teardown();
    void readEp0(Clock::time_point now);
    void reapCompletions(Clock::time_point now);
    void submitRead(Clock::time_point now);
    void submitWrite(Clock::time_point now);
    void flush(Clock::time_point now);
    // ffs-stall: halts the IN endpoint once due, and again while it lasts.
    void haltForGood(Clock::time_point now);
    uint16_t productId() const;
    std::string serialString() const;

    std::string name_;    // gadget and function instance name
    std::string gadget_;  // configfs directory of the gadget
    std::string mount_;   // where the function's FunctionFS is mounted
    std::string udc_;     // controller it is bound to; empty while unbound
    Fd ep0_, epIn_, epOut_, eventFd_;
    unsigned long aio_ = 0;  // aio_context_t
    bool enabled_ = false;   // the host has configured the device
    bool readBusy_ = false, writeBusy_ = false;
    Clock::time_point readRetryAt_{}, writeRetryAt_{};  // after a failed transfer
    uint8_t readBuf_[4096] = {};
    std::vector<uint8_t> writeBuf_;
    std::unique_ptr<Session> session_;
    std::vector<uint8_t> pending_;
    Clock::time_point upAt_{};
    bool down_ = false;
    Clock::time_point firstRx_{};  // the host's first packet (ffs-stall counts from it)
    bool heard_ = false;           // a packet has come from the host
    bool stalled_ = false;         // ffs-stall: the IN endpoint is halted for good
    Clock::time_point haltAt_{};   // when to halt it again
};

}  // namespace sim
