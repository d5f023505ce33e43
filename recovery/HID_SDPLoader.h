// SDP transport over USB HID (hidapi, hidraw backend).
#pragma once

#include "SDPLoader.h"

// Forward declaration, so hidapi's header is needed only by the .cpp file.
struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
  public:
    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    ~HID_SDPLoader() override;
    bool init() override;
    long writeData(const SDPBuffer& packet) override;
    long readData(SDPBuffer& buffer, int timeoutMs) override;
    bool getDataFromBuffer(const SDPBuffer& buffer, size_t index, uint32_t& value) override;

  private:
    // Null until init opens a device by vendorId and productId. While it is null, readData and
    // writeData return -1, and each init call tries the open again.
    hid_device_* device = nullptr;
    uint16_t vendorId;
    uint16_t productId;
};
