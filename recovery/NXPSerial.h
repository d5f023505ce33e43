// Host side of the LPC17xx ROM boot loader's UART in-system-programming
// protocol: synchronisation, commands, UU-encoded RAM transfers, flash
// programming. One object owns one serial port; every call is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Lumivance2/common/aError.h"

struct aStream;

class NXPSerialClass {
  public:
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
    static constexpr int MAX_BYTES_PER_LINE = 45;
    static constexpr int LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
    static constexpr int MAX_ERROR = 20;
    static constexpr int TERMINATION_SIZE = 2;
    // The ISP's flow-control bytes; never part of a reply or of UU data.
    static constexpr uint8_t XON = 0x11;
    static constexpr uint8_t XOFF = 0x13;
    // Worst cases of the LPC17xx flash (datasheet): a sector erase takes
    // 95-105 ms and the chip erases one sector after the other; programming
    // takes about 1 ms per 256 bytes. A USB serial adapter holds a short
    // reply for its latency timer (16 ms by default) before passing it on.
    static constexpr uint32_t SECTOR_ERASE_MS = 105;
    static constexpr uint32_t PROGRAM_US_PER_256 = 1050;
    static constexpr uint32_t ADAPTER_LATENCY_MS = 16;
    // Room for a busy host on top of every modelled wait.
    static constexpr uint32_t REPLY_MARGIN_MS = 500;

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    aErr Connect(const char* portName, uint32_t baud);
    // Lets the port follow the chip's XON/XOFF flow control: the serial
    // driver (or the adapter) stops sending on XOFF until XON and keeps both
    // bytes out of what is read. The ISP sends them when data arrives faster
    // than it takes it (at 230400 baud). False when the port cannot do it.
    bool EnableFlowControl();
    void Disconnect();
    bool isConnected() const { return stream != nullptr; }

    aErr Sync();
    aErr SendCommand(const char* command, int waitMs);
    aErr Send(const char* text, bool withEcho);
    aErr GetEcho(const char* expected, size_t count, size_t& received);
    aErr Response(char* buffer, size_t size, size_t& received, const char* expected,
                  size_t expectedLength);
    aErr GetLine(char* buffer, size_t size, size_t& received, int retries);
    size_t GetErrorIndex(size_t lineLength) const;
    static const char* GetErrorText(const char* line);

    aErr Unlock();
    aErr SetEcho(bool on);
    aErr SetBaudRate(uint32_t baud);
    aErr Prepare(int first, int last);
    aErr Erase(int first, int last);
    aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
    // P then C for the same sectors, each reply read before the next line
    // goes out. `prepareFailed` tells which of the two was refused.
    aErr PrepareAndCopy(int first, int last, uint32_t flashAddress, uint32_t ramAddress,
                        uint32_t count, bool& prepareFailed);
    aErr Write(uint32_t ramAddress, uint32_t count, const uint8_t* data);
    aErr Read(uint32_t address, uint32_t count, uint8_t* data);
    // Compares count bytes at two addresses (M); aErrParam on a mismatch.
    aErr Compare(uint32_t address1, uint32_t address2, uint32_t count);
    aErr ExecuteFrom(uint32_t address);
    aErr GetPartNumber(int64_t& partNumber);
    aErr GetBootLoaderVersion(uint8_t& major, uint8_t& minor);
    aErr GetDeviceID();

    const uint32_t* deviceID() const { return deviceId; }
    bool echoOn() const { return echo; }
    uint32_t baud() const { return baudRate; }

    static uint32_t sum(const uint8_t* data, size_t count);
    static char uuchar(uint32_t value);
    // Encodes up to 45 bytes as one line; returns the bytes consumed.
    static size_t uuencode(char* out, const uint8_t* data, size_t count);
    static size_t uudecode(uint8_t* out, size_t capacity, const char* line);
    static uint32_t CopyLength(uint32_t count);
    static int SectorFromAddress(uint32_t address);
    // Milliseconds a reply of n bytes takes at the given speed.
    static uint32_t WaitTimeMs(uint32_t n, uint32_t baud);
    // How long the reply line of a command is awaited: its time on the
    // line, the adapter's latency and `busyMs`, the chip's own worst case.
    uint32_t ReplyWaitMs(uint32_t busyMs) const;
    static uint32_t EraseBusyMs(int first, int last);
    static uint32_t CopyBusyMs(uint32_t count);
    // What the last command that found no reply line was, and how long it
    // waited ("E 0 29: no reply within 3316 ms"); empty when none did.
    const std::string& lastTimeout() const { return lastTimeout_; }

  private:
    // SendCommand with its failure in the debug log.
    aErr SendLogged(const char* command);
    static constexpr size_t kQueryLineSize = 32;

    aErr ReadByte(uint8_t& byte);
    aErr WriteText(const char* text, size_t length);
    // Whether a reply line carries the success code, by the return-code rule.
    bool ReplySucceeded(const char* line, size_t length) const;
    // Sends a command and judges its reply line; aErrParam on a failure code.
    aErr CheckedCommand(const char* command, bool logFailure, uint32_t busyMs = 0);
    // Reads one reply line for `command` within waitMs; a time-out is noted
    // (lastTimeout) and gives aErrParam, as an empty reply line would.
    aErr AwaitReplyLine(const char* command, char* line, size_t size, size_t& length,
                        uint32_t waitMs);
    // Sends a query, reads its return-code line and `count` value lines.
    aErr QueryLines(const char* command, char (*lines)[kQueryLineSize], int count);

    aStream* stream = nullptr;
    bool echo = true;
    uint32_t baudRate = 0;
    std::string portName;
    uint32_t deviceId[4] = {0, 0, 0, 0};
    std::string lastTimeout_;
};
