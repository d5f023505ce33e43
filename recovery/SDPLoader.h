// Serial download protocol of the i.MX RT1050 ROM: places a loader in RAM and
// starts it. The transport (USB HID or a serial port) sits behind
// SDPLoader_Interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace IMX1050 {
constexpr uint16_t VID = 0x1FC9;
constexpr uint16_t PID = 0x0130;
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
constexpr uint32_t CFG0_OFFSET = 0x410;
constexpr uint32_t CFG1_OFFSET = 0x420;
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
}  // namespace IMX1050

constexpr size_t MAX_COMMAND_BYTES = 17;
constexpr size_t MAX_READ_BYTES = 65;
constexpr size_t MAX_WRITE_BYTES = 1024;

typedef std::vector<uint8_t> SDPBuffer;

class SDPLoader_Interface {
  public:
    virtual ~SDPLoader_Interface() = default;
    virtual bool init() = 0;
    // packet[0] is the HID report ID.
    virtual long writeData(const SDPBuffer& packet) = 0;
    virtual long readData(SDPBuffer& buffer, int timeoutMs) = 0;
    virtual bool getDataFromBuffer(const SDPBuffer& buffer, size_t index, uint32_t& value) = 0;
};

class SDPLoader {
  public:
    SDPLoader() = default;
    bool setLoader(std::unique_ptr<SDPLoader_Interface> transport);
    int init();
    int writeLoader(const std::vector<uint8_t>& data, uint32_t address);
    // Sends the jump. 0 when the ROM answered no status (it jumped), 5 when
    // it answered one (it refused: `status` holds it, and on a closed part
    // that means unsigned code), 1 without a transport.
    int startLoader(uint32_t address, uint32_t* status = nullptr);
    int getFingerprint(uint64_t& value);

    static SDPBuffer _createStatusPacket();
    static SDPBuffer _createWriteFilePacket(uint32_t address, uint32_t count);
    static SDPBuffer _createJumpPacket(uint32_t address);
    static SDPBuffer _create4ByteReadRegisterPacket(uint32_t address);

  private:
    bool _isConnectionAlive();
    bool _expectAck(const SDPBuffer& buffer);
    bool _expectResponse(const SDPBuffer& buffer, uint32_t expected);
    bool _expectSuccess(const SDPBuffer& buffer);
    static void _fillCommand(SDPBuffer& packet);
    static void _printBuffer(const SDPBuffer& buffer);

    std::unique_ptr<SDPLoader_Interface> transport;
};
