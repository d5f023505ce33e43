// Serial download exchanges with the i.MX RT1050 ROM: status, write file with
// its data phase, jump and register reads. Every wait is bounded by the
// transport's read time-outs and a fixed number of attempts.
#include "SDPLoader.h"

#include <algorithm>
#include <type_traits>

#include "app/Log.h"

namespace {

// Signed byte counts for the "%zd" log formats.
using ssize = std::make_signed_t<size_t>;

constexpr uint8_t kCommandReportId = 1;
constexpr uint8_t kDataReportId = 2;

constexpr uint8_t kReadRegister = 0x01;
constexpr uint8_t kWriteFile = 0x04;
constexpr uint8_t kErrorStatus = 0x05;
constexpr uint8_t kJumpAddress = 0x0B;
constexpr uint8_t kFormat32 = 0x20;

constexpr uint32_t kAck = 0xF0F0F0F0;
constexpr uint32_t kComplete = 0x88888888;

constexpr int kStatusAttempts = 5;
constexpr int kReplyTimeoutMs = 100;
constexpr int kCompletionReads = 30;

void putBE32(SDPBuffer& p, size_t at, uint32_t v) {
    p[at] = uint8_t(v >> 24);
    p[at + 1] = uint8_t(v >> 16);
    p[at + 2] = uint8_t(v >> 8);
    p[at + 3] = uint8_t(v);
}

// Report ID 1, the command type twice, address, format and count.
SDPBuffer command(uint8_t type, uint32_t address, uint8_t format, uint32_t count) {
    SDPBuffer p{kCommandReportId, type, type, 0, 0, 0, 0, format, 0, 0, 0, 0};
    putBE32(p, 3, address);
    putBE32(p, 8, count);
    return p;
}

}  // namespace

bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface> t) {
    if (!t || transport) return false;
    transport = std::move(t);
    return true;
}

int SDPLoader::init() {
    if (!transport) return 1;
    return transport->init() ? 0 : 6;  // aErrIO
}

void SDPLoader::_fillCommand(SDPBuffer& packet) {
    if (packet.size() < MAX_COMMAND_BYTES) packet.resize(MAX_COMMAND_BYTES, 0);
}

SDPBuffer SDPLoader::_createStatusPacket() {
    SDPBuffer p = command(kErrorStatus, 0, 0, 0);
    _fillCommand(p);
    return p;
}

SDPBuffer SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t count) {
    SDPBuffer p = command(kWriteFile, address, kFormat32, count);
    _fillCommand(p);
    return p;
}

SDPBuffer SDPLoader::_createJumpPacket(uint32_t address) {
    SDPBuffer p = command(kJumpAddress, address, 0, 0);
    _fillCommand(p);
    return p;
}

SDPBuffer SDPLoader::_create4ByteReadRegisterPacket(uint32_t address) {
    SDPBuffer p = command(kReadRegister, address, kFormat32, 4);
    _fillCommand(p);
    return p;
}

void SDPLoader::_printBuffer(const SDPBuffer& buffer) {
    for (uint8_t b : buffer) Log::log(DEBUG_iMXSerial, "%X ", b);
    Log::log(DEBUG_iMXSerial, "\n");
}

bool SDPLoader::_expectResponse(const SDPBuffer& buffer, uint32_t expected) {
    uint32_t value = 0;
    return transport->getDataFromBuffer(buffer, 0, value) && value == expected;
}

bool SDPLoader::_expectAck(const SDPBuffer& buffer) {
    return _expectResponse(buffer, kAck);
}

bool SDPLoader::_expectSuccess(const SDPBuffer& buffer) {
    return _expectResponse(buffer, kComplete);
}

bool SDPLoader::_isConnectionAlive() {
    const SDPBuffer status = _createStatusPacket();
    for (int attempt = 0; attempt < kStatusAttempts; ++attempt) {
        long written = transport->writeData(status);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written < 0 ? 0 : written));
        _printBuffer(status);
        SDPBuffer reply;
        long got = transport->readData(reply, kReplyTimeoutMs);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", ssize(got));
        _printBuffer(reply);
        uint32_t value = 0;
        if (transport->getDataFromBuffer(reply, 0, value)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(const std::vector<uint8_t>& data, uint32_t address) {
    if (!transport) return 1;
    if (!_isConnectionAlive()) return 2;

    const SDPBuffer header = _createWriteFilePacket(address, uint32_t(data.size()));
    long res = transport->writeData(header);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", ssize(res));
    _printBuffer(header);
    if (res <= 0) return 2;

    int total = 0;
    int loop = 0;
    size_t consumed = 0;
    SDPBuffer report;
    report.reserve(MAX_WRITE_BYTES + 1);
    while (consumed < data.size()) {
        // The ROM is silent during the data phase; anything it says now is an
        // error report.
        SDPBuffer early;
        long got = transport->readData(early, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", ssize(got));
        _printBuffer(early);
        if (!early.empty()) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return 3;
        }
        size_t n = std::min(MAX_WRITE_BYTES, data.size() - consumed);
        report.assign(1, kDataReportId);
        report.insert(report.end(), data.begin() + long(consumed),
                      data.begin() + long(consumed + n));
        res = transport->writeData(report);
        consumed += n;
        if (res > 0) total += int(res);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 ssize(res), total, loop, long(consumed), ssize(report.size()));
        // A port that takes nothing (the transport gave up) ends the transfer.
        if (res <= 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return 2;
        }
        ++loop;
    }

    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    // The last data may still be on its way when the writes return (a serial
    // driver's buffer drains at line speed), so the completion is awaited in
    // reads of 100 ms until a whole reply is there, for at most 3 s.
    SDPBuffer reply;
    for (int read = 0; read < kCompletionReads; ++read) {
        transport->readData(reply, kReplyTimeoutMs);
        uint32_t value = 0;
        if (transport->getDataFromBuffer(reply, 0, value)) break;
    }
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(reply);
    if (_expectSuccess(reply)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return 0;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return 4;
}

int SDPLoader::startLoader(uint32_t address, uint32_t* status) {
    if (!transport) return 1;
    const SDPBuffer jump = _createJumpPacket(address);
    long res = transport->writeData(jump);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", ssize(res));
    _printBuffer(jump);
    // A ROM that jumped sends its security mode and then nothing; one that
    // refused sends a status word after it.
    SDPBuffer reply;
    transport->readData(reply, kReplyTimeoutMs);
    Log::log(DEBUG_iMXSerial, "Jump reply:\n");
    _printBuffer(reply);
    uint32_t value = 0;
    if (!transport->getDataFromBuffer(reply, 0, value)) return 0;
    Log::log(DEBUG_iMXSerial, "Jump refused, status %08X\n", value);
    if (status) *status = value;
    return 5;
}

int SDPLoader::getFingerprint(uint64_t& value) {
    if (!transport) return 1;
    if (!_isConnectionAlive()) return 2;
    const uint32_t registers[2] = {IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET,
                                   IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET};
    for (int i = 0; i < 2; ++i) {
        const SDPBuffer read = _create4ByteReadRegisterPacket(registers[i]);
        long written = transport->writeData(read);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written < 0 ? 0 : written));
        SDPBuffer reply;
        long got = transport->readData(reply, kReplyTimeoutMs);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", ssize(got));
        uint32_t word = 0;
        if (!transport->getDataFromBuffer(reply, 0, word)) return 7;
        value |= uint64_t(word) << (32 * i);
    }
    return 0;
}
