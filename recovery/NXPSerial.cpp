/*
 * Drives a chip's serial ISP bootloader through an aStream port. Commands are text lines ending in
 * CR LF, each answered by a numeric return-code line. Data moves as uuencoded lines, and after
 * every LINES_PER_CHECKSUM lines, and at the end, a decimal byte sum is sent and acknowledged with
 * OK or RESEND. Connect opens the stream and Sync runs the handshake; commands then go through
 * SendCommand, and replies through AwaitReplyLine or GetLine. The echo flag, changed in this file
 * only by a successful SetEcho, decides how echoes and reply codes are read, so it has to match
 * the chip's setting.
 */
#include "NXPSerial.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Lumivance2/common/aStream.h"
#include "Lumivance2/common/aTime.h"
#include "app/Log.h"

namespace {

// Indexed by the chip's return code; the entry at MAX_ERROR is the text for any code out of range
// and for a null line.
const char* const ERROR_TEXT[NXPSerialClass::MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Compare tests this code by value, because ReplySucceeded's one-character test with echo on would
// take "10" for success.
constexpr int COMPARE_ERROR = 10;

// A sector covers [start, start + length).
struct SectorRow {
    uint32_t start;
    uint32_t length;
    int sector;
};

// LPC17xx flash: sixteen 4 KiB sectors, then fourteen 32 KiB sectors; the
// last row ends the search and names the sector "beyond the map".
const SectorRow NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},  {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},  {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},  {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},  {0x0A000, 0x1000, 10}, {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14}, {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18}, {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22}, {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24}, {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26}, {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29}, {0xFFFFFFFF, 0, 30},
};

// Speed codes of the serial stream, by index.
const uint32_t kBaudTable[8] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// How many empty reads GetEcho allows, and how many stray bytes it drops,
// before it gives up.
// The echo comes back through the adapter too: its latency and room for a
// busy host.
constexpr int kEchoEmptyReads =
    int(NXPSerialClass::ADAPTER_LATENCY_MS + NXPSerialClass::REPLY_MARGIN_MS);
// After more than this many mismatched bytes, GetEcho stops even if reads keep succeeding.
constexpr size_t kEchoMaxDropped = 4096;
// Response skips leading line ends and zero bytes; it stops after this many.
constexpr size_t kResponseMaxSkipped = 256;
// Applies only when Response expects a length; a plain read gets no grace.
constexpr uint64_t kResponseGraceMs = 250;
// Reply lines of single commands.
constexpr int kLineRetries = 100;
// Counts empty reads while Write waits for OK or RESEND after a checksum; each costs a 1 ms sleep,
// so the wait lasts at least 2 s.
constexpr int kChecksumRetries = 2000;
// Holds a reply code or a data line together with CR LF and the terminator.
constexpr size_t kLineSize = 128;
constexpr size_t kIdLineSize = 32;
// After this many XON or XOFF bytes in a row, ReadByte reports aErrNotReady, so a line carrying
// only flow control cannot hold a reader forever.
constexpr int kMaxFlowBytesPerRead = 64;

// ASCII space through tilde.
bool Printable(uint8_t c) {
    return c >= 0x20 && c < 0x7F;
}

// "41 42 0D": each byte in hex, one space between bytes.
std::string HexText(const char* data, size_t count) {
    std::string out;
    char piece[4];
    for (size_t i = 0; i < count; ++i) {
        // piece fits a space, two hex digits and the terminator.
        std::snprintf(piece, sizeof piece, "%s%02X", i ? " " : "",
                      static_cast<unsigned>(static_cast<uint8_t>(data[i])));
        out += piece;
    }
    return out;
}

// A printable copy: non-printable characters become spaces, or with
// `escapeLineEnds` CR and LF become "\r" and "\n".
std::string PrintableText(const char* data, size_t count, bool escapeLineEnds) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        uint8_t c = static_cast<uint8_t>(data[i]);
        if (escapeLineEnds && c == '\r') {
            out += "\\r";
        } else if (escapeLineEnds && c == '\n') {
            out += "\\n";
        } else {
            out += Printable(c) ? static_cast<char>(c) : ' ';
        }
    }
    return out;
}

// Dumps are built only when their package bit is set, so the hex and text conversions cost nothing
// otherwise.
bool Traced(uint32_t package) {
    return (Log::package_bitmask & package) != 0;
}

// Fewer than 2 bytes is never a complete line.
bool EndsWithCrLf(const char* buffer, size_t count) {
    return count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n';
}

const char* ErrorTextOfCode(long code) {
    if (code < 0 || code > NXPSerialClass::MAX_ERROR) return ERROR_TEXT[NXPSerialClass::MAX_ERROR];
    return ERROR_TEXT[code];
}

}  // namespace

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() {
    Disconnect();
}

// ---- port and timing ------------------------------------------------------

aErr NXPSerialClass::Connect(const char* name, uint32_t baud) {
    // An open stream is closed first, even when the name turns out to be null.
    Disconnect();
    if (!name) return aErrParam;
    uint32_t index = 2;  // 9600 when the request is above every entry
    // Takes the first table speed at or above the request: 100000 gives index 6 (115200), anything
    // up to 2400 gives index 0, and above 230400 the default index 2 stays.
    for (uint32_t i = 0; i < 8; ++i) {
        if (kBaudTable[i] >= baud) {
            index = i;
            break;
        }
    }
    baudRate = kBaudTable[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", name,
             static_cast<int>(index), static_cast<int>(baudRate));
    aStream* opened = nullptr;
    // The stream is opened with the table index, not the speed in baud.
    aErr err = aStream_CreateSerial(name, index, 0, 0, 0, &opened);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", name,
                 aError_GetErrorText(err));
        return err;
    }
    stream = opened;
    // The stored name is cut to at most 2047 characters.
    portName.assign(name, strnlen(name, 2047));
    return aErrNone;
}

void NXPSerialClass::Disconnect() {
    // With no stream open this does nothing; either way stream ends up null.
    if (stream) aStream_Destroy(&stream);
    stream = nullptr;
}

uint32_t NXPSerialClass::WaitTimeMs(uint32_t n, uint32_t baud) {
    // A zero speed gives 1 ms instead of dividing by zero.
    if (baud == 0) return 1;
    // Nine bit times per byte plus eighteen, in milliseconds, plus 1: 14 bytes at 9600 is (126000
    // + 18000) / 9600 = 15, so 16 ms.
    uint64_t bits = static_cast<uint64_t>(n) * 9000 + 18000;
    return static_cast<uint32_t>(bits / baud + 1);
}

// ---- line-level primitives ------------------------------------------------

aErr NXPSerialClass::ReadByte(uint8_t& byte) {
    if (!stream) return aErrConnection;
    // Flow-control bytes that reach this side are dropped: the driver acts on
    // them when flow control is on; they are never part of what the chip says.
    // A line of nothing else reads as no byte waiting.
    for (int dropped = 0; dropped < kMaxFlowBytesPerRead; ++dropped) {
        aErr err = aStream_Read(stream, &byte, 1);
        if (err != aErrNone || (byte != XON && byte != XOFF)) return err;
    }
    // Reached only after kMaxFlowBytesPerRead flow-control bytes in a row.
    return aErrNotReady;
}

aErr NXPSerialClass::WriteText(const char* text, size_t length) {
    if (!stream) return aErrConnection;
    // An empty text writes nothing and succeeds.
    if (length == 0) return aErrNone;
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
}

aErr NXPSerialClass::Send(const char* text, bool withEcho) {
    if (!text) return aErrParam;
    size_t length = strlen(text);
    if (Traced(DEBUG_NXPSerial_SR)) {
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", HexText(text, length).c_str(),
                 PrintableText(text, length, true).c_str());
    }
    aErr err = WriteText(text, length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // The echo is awaited for all but the last byte, so "OK\r\n" waits for 3. A one-byte text such
    // as Sync's "?" waits for none. A short echo is not reported here.
    if (withEcho && length > 1) {
        size_t received = 0;
        GetEcho(text, length - 1, received);
    }
    return err;
}

aErr NXPSerialClass::SendCommand(const char* command, int waitMs) {
    if (!command) return aErrParam;
    size_t length = strlen(command);
    if (Traced(DEBUG_NXPSerial_SR)) {
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", HexText(command, length).c_str(),
                 PrintableText(command, length, false).c_str());
    }
    aErr err = WriteText(command, length);
    // The sleep happens even when the write failed, before the error is returned.
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        aTime_MSSleep(static_cast<unsigned long>(waitMs));
    }
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    // Uses the echo member. "U 23130\r\n" is 9 bytes, so 8 are awaited. A short echo is only
    // logged; the write's status is what is returned.
    if (echo && length > 1) {
        size_t received = 0;
        GetEcho(command, length - 1, received);
        if (received != length - 1) {
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n",
                     static_cast<int>(received), static_cast<int>(length));
        }
    }
    return err;
}

aErr NXPSerialClass::GetEcho(const char* expected, size_t count, size_t& received) {
    received = 0;
    if (!expected) return aErrParam;
    std::string trace;
    const bool traced = Traced(DEBUG_NXPSerial_E);
    if (traced) {
        Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", HexText(expected, count).c_str(),
                 static_cast<int>(count));
        trace = "recv Echo:[";
    }
    aErr status = aErrNone;
    int empty = 0;
    size_t dropped = 0;
    char piece[16];
    // Ends when count bytes have matched, after kEchoEmptyReads empty reads (1 ms each), on a read
    // error, or after too many strays. The last read's status is returned, so running out of time
    // shows as aErrNotReady with received short.
    while (received < count && empty < kEchoEmptyReads) {
        uint8_t byte = 0;
        status = ReadByte(byte);
        if (status == aErrNotReady) {
            ++empty;
            aTime_MSSleep(1);
            if (traced) trace += ".";
            continue;
        }
        if (status != aErrNone) break;
        uint8_t want = static_cast<uint8_t>(expected[received]);
        if (byte == want) {
            ++received;
            if (traced) {
                std::snprintf(piece, sizeof piece, " %02X", byte);
                trace += piece;
            }
        } else {
            // A stray byte (the leftover end of an earlier echo): dropped,
            // and the same expected byte is awaited again.
            if (traced) {
                std::snprintf(piece, sizeof piece, " %.2X!=%.2X", byte, want);
                trace += piece;
            }
            if (++dropped > kEchoMaxDropped) break;
        }
    }
    if (traced) Log::log(DEBUG_NXPSerial_E, "%s]\n", trace.c_str());
    return status;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t& received, const char* expected,
                              size_t expectedLength) {
    received = 0;
    if (!buffer || size == 0) return aErrParam;
    buffer[0] = '\0';
    // With expected, at most expectedLength bytes are kept; without, up to size - 1. One byte
    // always stays free for the terminator.
    size_t limit = expected ? expectedLength : size - 1;
    limit = std::min(limit, size - 1);
    // Every call first sleeps the reply's time on the wire plus 20 ms: 14 bytes at 9600 sleeps 16
    // + 20 = 36 ms before reading.
    uint32_t wait = WaitTimeMs(static_cast<uint32_t>(expectedLength), baudRate) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
             static_cast<int>(expectedLength), static_cast<int>(baudRate), static_cast<int>(wait));
    aTime_MSSleep(wait);

    aErr status = aErrNone;
    size_t skipped = 0;
    // The wait above is the reply's time on the line; a reply held up on its
    // way (a USB serial adapter's latency timer, a busy computer) still gets
    // a bounded grace before it counts as missing. A read of whatever is there
    // (no length expected) takes only what has arrived.
    const uint64_t graceEnd = aTime_GetMSTicks() + (expectedLength > 0 ? kResponseGraceMs : 0);
    while (received < limit) {
        uint8_t byte = 0;
        status = ReadByte(byte);
        // Empty reads are retried only until graceEnd; after that aErrNotReady ends the loop and
        // is returned.
        if (status == aErrNotReady && aTime_GetMSTicks() < graceEnd) {
            aTime_MSSleep(1);
            continue;
        }
        if (status != aErrNone) break;
        // CR and LF are dropped only before the first kept byte.
        if (received == 0 && (byte == '\n' || byte == '\r')) {
            Log::log(DEBUG_NXPSerial_E, byte == '\n' ? "Response ignoring leading \\n\n"
                                                     : "Response ignoring leading \\r\n");
            if (++skipped > kResponseMaxSkipped) break;
            continue;
        }
        // Zero bytes are dropped while no more than two bytes are kept, not only at the very
        // start; each drop counts toward kResponseMaxSkipped.
        if (received <= 2 && byte == 0) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            if (++skipped > kResponseMaxSkipped) break;
            continue;
        }
        // A byte that differs from expected is only logged; it is still stored and reading goes
        // on.
        if (expected && byte != static_cast<uint8_t>(expected[received])) {
            uint8_t want = static_cast<uint8_t>(expected[received]);
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                     "%c [%02X]]\n",
                     static_cast<int>(received), byte, Printable(byte) ? byte : ' ',
                     Printable(want) ? want : ' ', want);
        }
        buffer[received++] = static_cast<char>(byte);
        // Stops at CR LF even when fewer than limit bytes came.
        if (EndsWithCrLf(buffer, received)) break;
    }
    buffer[received] = '\0';
    if (Traced(DEBUG_NXPSerial_SR)) {
        Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", HexText(buffer, received).c_str(),
                 PrintableText(buffer, received, true).c_str());
    }
    // aErrNone when the limit or CR LF was reached; otherwise the status of the read that ended
    // it.
    return status;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t& received, int retries) {
    received = 0;
    if (!buffer || size == 0) return aErrParam;
    aErr status = aErrNone;
    bool terminated = false;
    // retries are spent only by empty reads and skipped leading LFs, 1 ms each; bytes that arrive
    // cost nothing.
    while (received < size - 1 && !terminated && retries > 0) {
        uint8_t byte = 0;
        status = ReadByte(byte);
        if (status == aErrNotReady) {
            --retries;
            aTime_MSSleep(1);
            Log::log(DEBUG_NXPSerial_E, ".");
            continue;
        }
        if (status != aErrNone) break;
        if (received == 0 && byte == '\n') {
            // The line feed left over from an echo or an earlier reply.
            --retries;
            aTime_MSSleep(1);
            Log::log(DEBUG_NXPSerial_E, ",");
            continue;
        }
        buffer[received++] = static_cast<char>(byte);
        // Stops at the first CR LF, so bytes after it stay in the stream for the next read.
        terminated = EndsWithCrLf(buffer, received);
    }
    buffer[received] = '\0';
    if (Traced(DEBUG_NXPSerial_SR)) {
        Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n",
                 HexText(buffer, received).c_str(), PrintableText(buffer, received, false).c_str(),
                 static_cast<int>(received), terminated ? "term" : "non-term",
                 aError_GetErrorText(status));
    }
    // aErrNone without CR LF means the buffer filled; aErrNotReady means retries ran out.
    return status;
}

size_t NXPSerialClass::GetErrorIndex(size_t lineLength) const {
    // With echo on, the code's last digit is the byte before CR LF: "0\r\n" gives index 0 and
    // "10\r\n" gives 1. Without echo the first byte is used.
    return (echo && lineLength > 2) ? lineLength - 3 : 0;
}

const char* NXPSerialClass::GetErrorText(const char* line) {
    if (!line) return ERROR_TEXT[MAX_ERROR];
    // strtol with base 0 reads decimal, 0x hex or leading-0 octal; a line with no number reads as
    // code 0.
    return ErrorTextOfCode(std::strtol(line, nullptr, 0));
}

bool NXPSerialClass::ReplySucceeded(const char* line, size_t length) const {
    size_t index = GetErrorIndex(length);
    // One character decides. An empty line is never success, because the index must lie inside the
    // line.
    return index < length && line[index] == '0';
}

// ---- single commands ------------------------------------------------------

uint32_t NXPSerialClass::EraseBusyMs(int first, int last) {
    // Each sector from first to last costs SECTOR_ERASE_MS, so sectors 3 to 5 cost three times
    // that; a reversed range gives 0.
    return last < first ? 0 : uint32_t(last - first + 1) * SECTOR_ERASE_MS;
}

uint32_t NXPSerialClass::CopyBusyMs(uint32_t count) {
    // Rounds count up to whole 256-byte pages, each PROGRAM_US_PER_256 microseconds, then up to
    // whole milliseconds: 1024 bytes is 4 pages.
    return uint32_t((uint64_t(count + 255) / 256 * PROGRAM_US_PER_256 + 999) / 1000);
}

uint32_t NXPSerialClass::ReplyWaitMs(uint32_t busyMs) const {
    // A reply line is a few digits and CR LF.
    return busyMs + WaitTimeMs(8, baudRate) + ADAPTER_LATENCY_MS + REPLY_MARGIN_MS;
}

aErr NXPSerialClass::AwaitReplyLine(const char* command, char* line, size_t size, size_t& length,
                                    uint32_t waitMs) {
    const uint64_t started = aTime_GetMSTicks();
    // Every empty read sleeps at least 1 ms, so the wait lasts at least
    // waitMs; the time-out names the time it really took.
    aErr status = GetLine(line, size, length, int(waitMs));
    // An echo that came later than its wait is the command's own line, not
    // its answer.
    if (echo && std::strcmp(line, command) == 0) {
        const uint64_t spent = aTime_GetMSTicks() - started;
        // The second read gets what remains of waitMs, but never less than one retry.
        status = GetLine(line, size, length, int(waitMs > spent ? waitMs - spent : 1));
    }
    // A line with CR LF, or one that filled the buffer, is returned as a reply whatever GetLine's
    // status was; the caller judges its code.
    if (EndsWithCrLf(line, length) || length + 1 >= size) return aErrNone;
    // Read errors other than a time-out are passed on unchanged.
    if (status != aErrNotReady) return status;
    std::string what(command);
    while (!what.empty() && (what.back() == '\n' || what.back() == '\r')) what.pop_back();
    char text[160];
    std::snprintf(text, sizeof text, "%s: no reply within %u ms", what.c_str(),
                  unsigned(aTime_GetMSTicks() - started));
    // lastTimeout_ is set only here and in Write, and is never cleared in this file.
    lastTimeout_ = text;
    Log::log(DEBUG_NXPSerial, "%s\n", text);
    // Judged as an empty reply line: a failure code.
    return aErrParam;
}

aErr NXPSerialClass::SendLogged(const char* command) {
    // No wait after the write; the reply wait is left to the caller.
    aErr err = SendCommand(command, 0);
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command,
                 aError_GetErrorText(err));
    return err;
}

aErr NXPSerialClass::CheckedCommand(const char* command, bool logFailure, uint32_t busyMs) {
    aErr err = SendLogged(command);
    if (err != aErrNone) return err;
    char line[kLineSize];
    size_t length = 0;
    // A time-out, a read error or a failure code all come back as aErrParam; only a send error
    // keeps its own code.
    if (AwaitReplyLine(command, line, sizeof line, length, ReplyWaitMs(busyMs)) != aErrNone)
        return aErrParam;
    if (!ReplySucceeded(line, length)) {
        if (logFailure) Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line));
        return aErrParam;
    }
    return aErrNone;
}

aErr NXPSerialClass::Unlock() {
    // 23130 (0x5A5A) is the unlock code of the ISP protocol.
    return CheckedCommand("U 23130\r\n", false);
}

aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    char command[16];
    std::snprintf(command, sizeof command, "A %d\r\n", on ? 1 : 0);
    aErr err = CheckedCommand(command, false);
    // The reply is read under the old setting; echo changes only once the chip has confirmed.
    if (err == aErrNone) echo = on;
    return err;
}

aErr NXPSerialClass::SetBaudRate(uint32_t baud) {
    char command[32];
    // baudRate, which every timing estimate uses, is not changed here, and neither is the port's
    // speed.
    std::snprintf(command, sizeof command, "B %u %d\r\n", baud, 1);
    return CheckedCommand(command, false);
}

aErr NXPSerialClass::Prepare(int first, int last) {
    // A reversed range is refused before anything is sent.
    if (last < first) return aErrParam;
    char command[32];
    std::snprintf(command, sizeof command, "P %d %d\r\n", first, last);
    return CheckedCommand(command, true);
}

aErr NXPSerialClass::Erase(int first, int last) {
    if (last < first) return aErrParam;
    char command[32];
    std::snprintf(command, sizeof command, "E %d %d\r\n", first, last);
    // The reply wait grows with the number of sectors erased.
    return CheckedCommand(command, true, EraseBusyMs(first, last));
}

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
    bool countOk = count == 256 || count == 512 || count == 1024 || count == 4096;
    // Only 256, 512, 1024 or 4096 bytes to a 256-aligned flash address are sent; anything else
    // returns aErrParam without touching the line.
    if (flashAddress % 256 != 0 || !countOk) return aErrParam;
    char command[64];
    std::snprintf(command, sizeof command, "C %u %u %u\r\n", flashAddress, ramAddress, count);
    return CheckedCommand(command, true, CopyBusyMs(count));
}

aErr NXPSerialClass::PrepareAndCopy(int first, int last, uint32_t flashAddress, uint32_t ramAddress,
                                    uint32_t count, bool& prepareFailed) {
    // Stays true for bad arguments or a failed Prepare; it turns false only once Prepare has
    // succeeded, so any later error came from the copy.
    prepareFailed = true;
    const bool countOk = count == 256 || count == 512 || count == 1024 || count == 4096;
    if (last < first || flashAddress % 256 != 0 || !countOk) return aErrParam;
    // One after the other: the chip takes a command only once it has
    // answered the one before.
    aErr err = Prepare(first, last);
    if (err != aErrNone) return err;
    prepareFailed = false;
    return CopyToFlash(flashAddress, ramAddress, count);
}

aErr NXPSerialClass::Compare(uint32_t address1, uint32_t address2, uint32_t count) {
    char command[64];
    std::snprintf(command, sizeof command, "M %u %u %u\r\n", address1, address2, count);
    aErr err = SendLogged(command);
    if (err != aErrNone) return err;
    char line[kLineSize];
    size_t length = 0;
    // The read's status is not checked; a missing line shows up below as not numeric.
    GetLine(line, sizeof line, length, kLineRetries);
    // Judged by its number: COMPARE_ERROR (10) ends in "0" like success does.
    char* end = nullptr;
    long code = std::strtol(line, &end, 10);
    // A line counts as a number only when strtol consumed something and CR LF ended it: "0\r\n"
    // passes, a cut-off "0" does not.
    bool numeric = length > 0 && end != line && EndsWithCrLf(line, length);
    if (numeric && code == 0) return aErrNone;
    if (numeric && code == COMPARE_ERROR) {
        char offset[kLineSize];
        size_t offsetLength = 0;
        // The line after the code is read as the offset of the first mismatch.
        GetLine(offset, sizeof offset, offsetLength, kLineRetries);
        Log::log(DEBUG_NXPSerial, "Compare() mismatch at offset %lu\n",
                 std::strtoul(offset, nullptr, 10));
        return aErrParam;
    }
    Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line));
    return aErrParam;
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char command[32];
    std::snprintf(command, sizeof command, "G %u T\r\n", address);
    // The chip answers before it jumps; its code says whether it took the
    // command at all.
    return CheckedCommand(command, true);
}

aErr NXPSerialClass::QueryLines(const char* command, char (*lines)[kQueryLineSize], int count) {
    aErr err = SendLogged(command);
    if (err != aErrNone) return err;
    // The return-code line is read but not judged; a chip that did not
    // answer shows as a time-out of it or of the lines after it.
    char code[kLineSize];
    size_t length = 0;
    // Each read gets kLineRetries empty reads; the first failure is returned, and rows after it
    // are left as they were.
    err = GetLine(code, sizeof code, length, kLineRetries);
    if (err != aErrNone) return err;
    for (int i = 0; i < count; ++i) {
        err = GetLine(lines[i], kQueryLineSize, length, kLineRetries);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(int64_t& partNumber) {
    char lines[1][kQueryLineSize];
    aErr err = QueryLines("J\r\n", lines, 1);
    if (err != aErrNone) return err;
    // Base 0 parsing stops at CR; on failure partNumber is left untouched.
    partNumber = std::strtoll(lines[0], nullptr, 0);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n",
             static_cast<long long>(partNumber));
    return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t& major, uint8_t& minor) {
    char lines[2][kQueryLineSize];
    aErr err = QueryLines("K\r\n", lines, 2);
    if (err != aErrNone) return err;
    // Values above 255 are cut to their low 8 bits.
    major = static_cast<uint8_t>(std::strtol(lines[0], nullptr, 0));
    minor = static_cast<uint8_t>(std::strtol(lines[1], nullptr, 0));
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", major, minor);
    return aErrNone;
}

aErr NXPSerialClass::GetDeviceID() {
    char lines[4][kQueryLineSize];
    aErr err = QueryLines("N\r\n", lines, 4);
    if (err != aErrNone) return err;
    // deviceId changes only after all four lines have been read.
    for (int i = 0; i < 4; ++i)
        deviceId[i] = static_cast<uint32_t>(std::strtoul(lines[i], nullptr, 0));
    return aErrNone;
}

// ---- data transfers -------------------------------------------------------

aErr NXPSerialClass::Write(uint32_t ramAddress, uint32_t count, const uint8_t* data) {
    // count must be a nonzero multiple of 4; the chip has to accept the W command before any data
    // goes out.
    if (count == 0 || count % 4 != 0 || !data) return aErrParam;
    char command[64];
    std::snprintf(command, sizeof command, "W %u %u\r\n", ramAddress, count);
    aErr status = SendLogged(command);
    if (status != aErrNone) return status;
    char line[kLineSize];
    size_t length = 0;
    if (AwaitReplyLine(command, line, sizeof line, length, ReplyWaitMs(0)) != aErrNone)
        return aErrParam;
    if (!ReplySucceeded(line, length)) {
        Log::log(DEBUG_NXPSerial_SR, "Write() Error response ==>[%s]\n", GetErrorText(line));
        return aErrParam;
    }

    uint32_t sent = 0;
    uint32_t confirmed = 0;
    int lines = 0;
    // One pool of resends serves the whole transfer, not each block.
    int resends = MAX_READ_RETRY;
    char encoded[2 * MAX_BYTES_PER_LINE];
    while (sent < count && status == aErrNone) {
        size_t n = std::min<size_t>(MAX_BYTES_PER_LINE, count - sent);
        uuencode(encoded, data + sent, n);
        // The data line and its CR LF go as two sends, each with its own echo wait when echo is
        // on.
        status = Send(encoded, echo);
        if (status == aErrNone) status = Send("\r\n", echo);
        if (status != aErrNone) break;
        sent += static_cast<uint32_t>(n);
        ++lines;
        // Lines go out until LINES_PER_CHECKSUM of them are sent or the data ends; then the block
        // from confirmed to sent is checksummed.
        if (lines < LINES_PER_CHECKSUM && sent < count) continue;

        // A plain sum of the raw bytes, not of the encoded text: bytes 1, 2 and 3 give 6.
        uint32_t checksum = sum(data + confirmed, sent - confirmed);
        Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", checksum,
                 static_cast<int>(checksum));
        char text[16];
        std::snprintf(text, sizeof text, "%u\r\n", checksum);
        status = Send(text, echo);
        if (status != aErrNone) break;
        uint64_t start = aTime_GetMSTicks();
        GetLine(line, sizeof line, length, kChecksumRetries);
        Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n",
                 static_cast<int>(aTime_GetMSTicks() - start + 1));
        // An empty line means every retry passed with nothing received.
        if (length == 0) {
            std::snprintf(text, sizeof text, "%u", sent);
            lastTimeout_ = std::string(command, std::strlen(command) - 2) +
                           ": no answer to the checksum after byte " + text + " within " +
                           std::to_string(aTime_GetMSTicks() - start) + " ms";
            Log::log(DEBUG_NXPSerial, "%s\n", lastTimeout_.c_str());
            status = aErrIO;
        } else if (std::strcmp(line, "OK\r\n") == 0) {
            confirmed = sent;
            Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(confirmed), static_cast<int>(count),
                     100.0 * confirmed / count);
        } else if (std::strcmp(line, "RESEND\r\n") == 0) {
            if (--resends < 1) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                status = aErrTimeout;
            } else {
                // Rewinds to the last confirmed byte, so the whole block is sent again.
                sent = confirmed;
            }
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
            status = aErrIO;
        }
        // The line count restarts with every block, including a resent one.
        lines = 0;
    }
    return status;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* data) {
    if (count == 0 || count % 4 != 0 || !data) return aErrParam;
    char command[64];
    std::snprintf(command, sizeof command, "R %u %u\r\n", address, count);
    // The R command's code is judged like any single command; the data lines follow it.
    aErr status = CheckedCommand(command, true);
    if (status != aErrNone) return status;

    uint32_t received = 0;
    uint32_t confirmed = 0;
    int lines = 0;
    int resends = MAX_READ_RETRY;
    char line[kLineSize];
    size_t length = 0;
    while (received < count && status == aErrNone) {
        status = GetLine(line, sizeof line, length, kLineRetries);
        if (status != aErrNone) break;
        // Advances by the count in the line's first character; uudecode returns 0, and so adds
        // nothing, for a line claiming more than remains.
        received += static_cast<uint32_t>(uudecode(data + received, count - received, line));
        ++lines;
        // Keeps reading lines until LINES_PER_CHECKSUM have arrived or the data is complete; then
        // the chip's checksum line follows.
        if (lines < LINES_PER_CHECKSUM && received < count) continue;

        status = GetLine(line, sizeof line, length, kLineRetries);
        if (status != aErrNone) break;
        uint32_t announced = static_cast<uint32_t>(std::strtoul(line, nullptr, 0));
        if (announced == sum(data + confirmed, received - confirmed)) {
            // OK is sent without an echo check. With echo on, Response reads its echo instead: 3
            // bytes in mid-transfer, 4 after the last block.
            Send("OK\r\n", false);
            if (echo) {
                char reply[8];
                size_t got = 0;
                Response(reply, sizeof reply, got, "OK\r\n", received < count ? 3 : 4);
            }
            confirmed = received;
            Log::log(DEBUG_NXPSerial_SR, "valid receipt of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(confirmed), static_cast<int>(count),
                     100.0 * confirmed / count);
        } else if (--resends < 1) {
            Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
            status = aErrTimeout;
        } else {
            // received goes back to confirmed, and the loop reads the block again from its first
            // line.
            status = Send("RESEND\r\n", echo);
            received = confirmed;
        }
        lines = 0;
    }
    return status;
}

// ---- synchronisation ------------------------------------------------------

aErr NXPSerialClass::Sync() {
    static const char kSynchronized[] = "Synchronized\r\n";
    static const char kOk[] = "OK\r\n";
    char buffer[kLineSize];
    size_t received = 0;

    // Send waits for no echo for a one-byte text.
    aErr status = Send("?", false);
    if (status != aErrNone) return status;
    // Only a failed read ends the handshake; a wrong text is just logged and the handshake goes
    // on.
    status = Response(buffer, sizeof buffer, received, kSynchronized, 14);
    if (status != aErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: "
                 "[%s]\n",
                 kSynchronized, buffer);
        return status;
    }
    if (std::strncmp(buffer, kSynchronized, 14) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", kSynchronized);

    // The send's status and the echo read are both ignored; the echo read stops after 13 bytes,
    // before the LF.
    Send(kSynchronized, false);
    Response(buffer, sizeof buffer, received, kSynchronized, 13);  // its echo

    std::memset(buffer, 0, sizeof buffer);
    Response(buffer, sizeof buffer, received, kOk, 4);
    if (std::strncmp(buffer, "OK", 2) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, kOk);

    char crystal[16];
    // CRYSTAL_DEFAULT times 1000, rounded, as decimal text: 12.0 would give "12000\r\n".
    std::snprintf(crystal, sizeof crystal, "%d\r\n",
                  static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5f));
    Send(crystal, false);
    Response(buffer, sizeof buffer, received, crystal, strlen(crystal) - 1);  // its echo
    // Only this last read's status is returned; the OK text itself is not compared.
    return Response(buffer, sizeof buffer, received, kOk, 4);
}

// ---- codecs and flash helpers -----------------------------------------------

uint32_t NXPSerialClass::sum(const uint8_t* data, size_t count) {
    uint32_t total = 0;
    // Wraps modulo 2^32 when the sum overflows.
    for (size_t i = 0; i < count; ++i) total += data[i];
    return total;
}

char NXPSerialClass::uuchar(uint32_t value) {
    // Six bits become a character from '!' to '_', with zero written as '`' instead of a space.
    value &= 0x3F;
    return value ? static_cast<char>(value + 32) : '`';
}

size_t NXPSerialClass::uuencode(char* out, const uint8_t* data, size_t count) {
    // The first character holds the count; each 3-byte group becomes 4 characters, with a short
    // last group zero-filled. 4 bytes give 1 + 8 characters, and out needs room for one more for
    // the terminator.
    count = std::min<size_t>(count, MAX_BYTES_PER_LINE);
    size_t pos = 0;
    out[pos++] = uuchar(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; i += 3) {
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < count) group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < count) group |= data[i + 2];
        out[pos++] = uuchar(group >> 18);
        out[pos++] = uuchar(group >> 12);
        out[pos++] = uuchar(group >> 6);
        out[pos++] = uuchar(group);
    }
    out[pos] = '\0';
    return count;
}

size_t NXPSerialClass::uudecode(uint8_t* out, size_t capacity, const char* line) {
    if (!line || !line[0]) return 0;
    // Each character is masked with 0x3F, so both '`' and space read as 0.
    size_t count = static_cast<size_t>((line[0] - 32) & 0x3F);
    // A line claiming more bytes than capacity yields 0 and writes nothing.
    if (count > capacity) return 0;
    size_t produced = 0;
    const char* p = line + 1;
    while (produced < count) {
        uint32_t group = 0;
        for (int k = 0; k < 4; ++k) {
            char c = p[k];
            if (c == '\0' || c == '\r' || c == '\n') {
                Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
                return count;
            }
            group = (group << 6) | static_cast<uint32_t>((c - 32) & 0x3F);
        }
        p += 4;
        // Takes the group's three bytes high first, stopping at count, so padding from the last
        // group is never written.
        for (int k = 0; k < 3 && produced < count; ++k)
            out[produced++] = static_cast<uint8_t>(group >> (16 - 8 * k));
    }
    return count;
}

uint32_t NXPSerialClass::CopyLength(uint32_t count) {
    // Rounds up to the next length CopyToFlash accepts: 300 gives 512. Above 4096 the count is
    // logged and returned unchanged.
    for (uint32_t length : {256u, 512u, 1024u, 4096u}) {
        if (length >= count) return length;
    }
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
    return count;
}

int NXPSerialClass::SectorFromAddress(uint32_t address) {
    const SectorRow* row = NXP_LPC17XX_sectors;
    for (; row->start != 0xFFFFFFFF; ++row) {
        // Unsigned subtraction also rejects addresses below start. 0x12345 - 0x10000 = 0x2345 <
        // 0x8000, so it is sector 16; 0x80000 and above reach the end row, 30.
        if (address >= row->start && address - row->start < row->length) return row->sector;
    }
    return row->sector;
}
