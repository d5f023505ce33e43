// The stand-in process: a pseudo terminal playing the ROM's UART (or a uhid
// device playing its USB HID interface), the event
// log and state file, stop signals and the live loader child.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "EventLog.h"
#include "HidFace.h"
#include "LinePacer.h"
#include "Options.h"
#include "Rom.h"
#include "UartFace.h"
#include "unix_loader.h"
#include "unix_uhid.h"

namespace imxrom {

class StandIn {
  public:
    explicit StandIn(Options options);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    bool start(std::string& error);
    std::string readyJson() const;
    int run();  // until --max-seconds or a stop signal; returns the exit code

  private:
    void event(const char* name, const sim::JsonObject& fields);
    void startLoader(uint32_t address);
    void flushOutput();
    bool startTerminal(std::string& error);
    void flushReports();
    std::vector<std::string> loaderArgv() const;

    Options options_;
    sim::EventLog log_;
    std::unique_ptr<Rom> rom_;
    std::unique_ptr<UartFace> face_;
    std::unique_ptr<HidFace> hidFace_;  // with --hid, instead of face_
    UhidDevice uhid_;
    LiveLoader loader_;
    int master_ = -1, slave_ = -1, signalFd_ = -1;
    std::string ptyPath_;
    std::vector<uint8_t> pending_;  // replies the terminal has not taken yet
    std::unique_ptr<LinePacer> rxPace_, txPace_;
    bool memoryDirty_ = false;
    Clock::time_point deadline_;
};

}  // namespace imxrom
