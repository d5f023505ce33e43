// SDP transport over a serial port (raw bytes, 115200 baud, 8N1).
#pragma once

#include <memory>
#include <string>

#include "SDPLoader.h"

// Holds the port's descriptor (0 while closed), its path and the termios settings applied by init.
struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    explicit Serial_SDPLoader(const std::string& portPath);
    ~Serial_SDPLoader() override;
    bool init() override;
    // Sends every byte but packet[0], the HID report ID.
    long writeData(const SDPBuffer& packet) override;
    long readData(SDPBuffer& buffer, int timeoutMs) override;
    // For index 0, reads bytes 4..7 after the security mode as a little-endian word, ORed into
    // value.
    bool getDataFromBuffer(const SDPBuffer& buffer, size_t index, uint32_t& value) override;

  private:
    std::unique_ptr<PrivateSerial_SDPLoader> port;
};
