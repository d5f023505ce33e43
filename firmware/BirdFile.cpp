/*
 * Reads a BIRD file: a 6-byte header (signature, then version) followed by a zlib-compressed body,
 * which is inflated into an owned buffer that may not grow past maxContentSize. Load reads the
 * file and hands its bytes to LoadBytes, which runs DecompressData, then ScanBlocks, then
 * FindSerialNumberOffsets. Each BirdBlock holds a pointer into that one buffer, so the buffer must
 * outlive every block. A failure is recorded through Fail in failure and failureDetail, and the
 * throwing constructors report it as a BirdFileError. The remaining methods read the 16-byte text
 * fields of the info record, or edit firmware images in place.
 */
#include "BirdFile.h"

#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Lumivance2/common/aFile.h"
#include "app/Log.h"

namespace {

// Big-endian unsigned 32-bit from 4 bytes.
uint32_t GetInt(const uint8_t* p) {
    // Example: bytes 00 00 01 02 give 0x00000102, which is 258.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Big-endian 16-bit from 2 bytes.
uint16_t GetShort(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}

// Little-endian, for words inside a firmware image; the file's own structure is big-endian.
// Example: 78 56 34 12 gives 0x12345678.
uint32_t GetLittleInt(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Inverse of GetLittleInt: the lowest byte of v goes first.
void PutLittleInt(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// True when [target, target + size) lies wholly inside the image of a
// loader/firmware block (target addresses address .. address + length - 4).
bool InsideImage(const BirdBlock& block, uint32_t target, uint32_t size) {
    // A block under 4 bytes has no address. 64-bit sums keep target + size from wrapping. Example:
    // address 0x1000, length 0x104 gives an image covering 0x1000..0x1100, so target 0x10FC with
    // size 4 fits and 0x10FD does not.
    if (block.length < 4) return false;
    uint64_t begin = block.address;
    uint64_t end = begin + (uint64_t(block.length) - 4);
    return uint64_t(target) >= begin && uint64_t(target) + size <= end;
}

// One 16-byte field of the identity record as text (stops at a NUL).
std::string InfoFieldText(const uint8_t* field) {
    // One byte longer than a field, so a field with no NUL still ends.
    char text[BIRD_INFO_FIELD + 1];
    memcpy(text, field, BIRD_INFO_FIELD);
    text[BIRD_INFO_FIELD] = '\0';
    return text;
}

// The smallest first inflate buffer, unless maxContentSize is lower.
constexpr size_t kInitialCapacity = 64 * 1024;

}  // namespace

BirdFile::BirdFile() = default;

// Load records the cause through Fail before the throw, so the exception carries it.
BirdFile::BirdFile(const std::string& filePath) : path(filePath) {
    if (!Load()) throw BirdFileError(path, failure, failureDetail);
}

// The content bound is clamped to kMaxContentSize. A null pointer with length 0 still goes to
// LoadBytes, which reports it as Empty.
BirdFile::BirdFile(const uint8_t* bytes, size_t length, const std::string& label, size_t maxContent)
    : path(label), maxContentSize(maxContent < kMaxContentSize ? maxContent : kMaxContentSize) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
    if ((bytes == nullptr && length != 0) || !LoadBytes(bytes, length))
        throw BirdFileError(path, failure, failureDetail);
}

// Members take their defaults first, then the move assignment fills them.
BirdFile::BirdFile(BirdFile&& other) noexcept {
    *this = std::move(other);
}

// Moving the unique_ptr keeps the same heap buffer, so every block pointer moved along still
// points into it. The source is left with no data, no blocks and zeroed fields.
BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
    if (this == &other) return *this;
    path = std::move(other.path);
    signature = other.signature;
    version = other.version;
    fileChecksum = other.fileChecksum;
    blockCount = other.blockCount;
    blocks = std::move(other.blocks);  // pointers stay valid: the array moves with them
    hasSerialOffsets = other.hasSerialOffsets;
    serialNumberOffset = other.serialNumberOffset;
    descriptorOffset = other.descriptorOffset;
    data = std::move(other.data);
    dataSize = other.dataSize;
    maxContentSize = other.maxContentSize;
    scanComplete = other.scanComplete;

    other.path.clear();
    other.signature = other.version = other.fileChecksum = other.blockCount = 0;
    other.blocks.clear();
    other.hasSerialOffsets = false;
    other.serialNumberOffset = other.descriptorOffset = 0;
    other.dataSize = 0;
    other.scanComplete = false;
    return *this;
}

BirdFile::~BirdFile() = default;

// Needs the 4 signature bytes plus two nonzero version bytes.
bool BirdFile::VerifyHeader(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length < BIRD_FILE_HEADER_SIZE) return false;
    return memcmp(bytes, BIRD_FILE_SIGNATURE, 4) == 0 && bytes[4] != 0 && bytes[5] != 0;
}

bool BirdFile::VerifyFile(const std::string& filePath) {
    aFile* file = aFile_Open(filePath.c_str(), aFileModeReadOnly);
    if (file == nullptr) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n",
                 filePath.c_str());
        return false;
    }
    uint8_t header[BIRD_FILE_HEADER_SIZE];
    size_t got = 0;
    size_t total = 0;
    // A short read is not the end of the file: keep reading until 6 bytes or EOF.
    while (total < sizeof(header) &&
           aFile_Read(file, header + total, sizeof(header) - total, &got) == aErrNone && got > 0)
        total += got;
    aFile_Close(&file);
    return VerifyHeader(header, total);
}

// Only the causes that can carry a detail append it in parentheses; None falls through to the
// generic text.
std::string BirdFileError::Explain() const {
    const std::string more = detail.empty() ? std::string() : " (" + detail + ")";
    switch (cause) {
        case BirdLoadFailure::Missing:
            return path + " does not exist";
        case BirdLoadFailure::Unreadable:
            return path + " cannot be read" + more;
        case BirdLoadFailure::Empty:
            return path + " is empty";
        case BirdLoadFailure::Truncated:
            return path + " is cut short" + more;
        case BirdLoadFailure::NotBird:
            return path + " is not a BIRD file" + more;
        case BirdLoadFailure::Damaged:
            return path + " is damaged: its compressed body fails its check" + more;
        case BirdLoadFailure::TooLarge:
            return path + " holds more than a BIRD file may" + more;
        case BirdLoadFailure::None:
            break;
    }
    return path + " did not load";
}

// Always returns false, so a failing path can end with return Fail(...).
bool BirdFile::Fail(BirdLoadFailure cause, const std::string& detail) {
    failure = cause;
    failureDetail = detail;
    return false;
}

bool BirdFile::Load() {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
    if (!aFile_Exists(path.c_str())) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
        return Fail(BirdLoadFailure::Missing);
    }
    aFile* file = aFile_Open(path.c_str(), aFileModeReadOnly);
    if (file == nullptr) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        return Fail(BirdLoadFailure::Unreadable, "it cannot be opened");
    }
    size_t size = 0;
    aErr err = aFile_GetSize(file, &size);
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", err,
                 path.c_str());
        aFile_Close(&file);
        return Fail(BirdLoadFailure::Unreadable, aError_GetErrorText(err));
    }
    // The compressed body can never be larger than the content bound.
    if (size > maxContentSize) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", aErrSize, path.c_str());
        aFile_Close(&file);
        return Fail(BirdLoadFailure::TooLarge, std::to_string(size) + " bytes");
    }
    // At least one byte is allocated, so an empty file still gets a buffer; LoadBytes then reports
    // it as Empty.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size > 0 ? size : 1]);
    size_t total = 0;
    err = aErrNone;
    while (total < size) {
        size_t got = 0;
        err = aFile_Read(file, buffer.get() + total, size - total, &got);
        // A read that returns no bytes ends the loop; the size check below turns a short total
        // into Unreadable.
        if (err != aErrNone || got == 0) break;
        total += got;
    }
    aFile_Close(&file);
    // aErrEOF counts as an ordinary end here; only other errors fail at this point.
    if (err != aErrNone && err != aErrEOF) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", err, path.c_str());
        return Fail(BirdLoadFailure::Unreadable, aError_GetErrorText(err));
    }
    if (total < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                 path.c_str(), total, size);
        return Fail(BirdLoadFailure::Unreadable,
                    "read " + std::to_string(total) + " of " + std::to_string(size) + " bytes");
    }
    return LoadBytes(buffer.get(), total);
}

bool BirdFile::LoadBytes(const uint8_t* bytes, size_t length) {
    // Cleared on every load, so offsets from an earlier content never survive.
    hasSerialOffsets = false;
    serialNumberOffset = descriptorOffset = 0;
    // Signature and version are set only when a body follows the header; otherwise they keep what
    // they held.
    if (length > BIRD_FILE_HEADER_SIZE) {
        signature = GetInt(bytes);
        version = GetShort(bytes + 4);
    }
    const uint8_t* body = length > BIRD_FILE_HEADER_SIZE ? bytes + BIRD_FILE_HEADER_SIZE : nullptr;
    size_t bodyLength = length > BIRD_FILE_HEADER_SIZE ? length - BIRD_FILE_HEADER_SIZE : 0;
    if (!DecompressData(body, bodyLength)) {
        // The cause, for the user: the most telling of what is known.
        const bool signed_ = length >= 4 && std::memcmp(bytes, "bird", 4) == 0;
        // Checks run in this order: Empty, then NotBird, then Truncated. If DecompressData has not
        // already recorded Truncated, Damaged or TooLarge, the cause is set to Damaged.
        if (length == 0) return Fail(BirdLoadFailure::Empty);
        if (!signed_) return Fail(BirdLoadFailure::NotBird, "it does not begin with \"bird\"");
        if (length <= BIRD_FILE_HEADER_SIZE)
            return Fail(BirdLoadFailure::Truncated,
                        std::to_string(length) + " bytes, not even a header and a body");
        if (failure == BirdLoadFailure::None) failure = BirdLoadFailure::Damaged;
        return false;
    }
    // A failed scan does not fail the load: scanComplete records it, and the blocks read before
    // the mismatch stay in place.
    scanComplete = ScanBlocks(data.get(), dataSize);
    // Offsets are looked up only when a serial-offsets block exists.
    if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) hasSerialOffsets = FindSerialNumberOffsets();
    return true;
}

bool BirdFile::DecompressData(const uint8_t* source, size_t length) {
    // Cleared first, so a failure leaves no content behind.
    data.reset();
    dataSize = 0;

    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    int result = inflateInit(&stream);
    if (result != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
        return false;
    }

    // Inflate into a growing buffer bounded by maxContentSize.
    size_t capacity = length * 8;
    // First guess is eight times the input, at least 64 KiB and at most the bound. Example: 20000
    // compressed bytes give 160000; 1000 bytes give 65536.
    if (capacity < kInitialCapacity) capacity = kInitialCapacity;
    if (capacity > maxContentSize) capacity = maxContentSize;
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity > 0 ? capacity : 1]);
    size_t produced = 0;
    // zlib counts in uInt; feed the input in pieces so any size works.
    const uint8_t* next = source;
    size_t remaining = length;
    result = Z_OK;
    while (true) {
        if (stream.avail_in == 0 && remaining > 0) {
            // avail_in is a uInt, so input is fed in pieces of at most 2^30 bytes.
            uInt piece = remaining > 0x40000000u ? 0x40000000u : uInt(remaining);
            stream.next_in = const_cast<Bytef*>(next);
            stream.avail_in = piece;
            next += piece;
            remaining -= piece;
        }
        // When full, the buffer doubles up to the bound. Example: 65536 becomes 131072. At the
        // bound, the probe below is used instead.
        if (produced == capacity) {
            if (capacity >= maxContentSize) {
                // Full at the bound: only the end of the stream may follow.
                uint8_t probe;
                // The one-byte probe accepts content ending exactly at the bound only if inflate
                // reports stream end without filling the probe. Any further byte, or an unfinished
                // stream, becomes Z_BUF_ERROR, which is reported as TooLarge below.
                stream.next_out = &probe;
                stream.avail_out = 1;
                result = inflate(&stream, Z_NO_FLUSH);
                if (result != Z_STREAM_END || stream.avail_out == 0) result = Z_BUF_ERROR;
                break;
            }
            size_t grown = capacity * 2 > maxContentSize ? maxContentSize : capacity * 2;
            std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
            memcpy(bigger.get(), out.get(), produced);
            out = std::move(bigger);
            capacity = grown;
        }
        size_t room = capacity - produced;
        // The output window is also capped at 2^30 because avail_out is a uInt.
        uInt chunk = room > 0x40000000u ? 0x40000000u : uInt(room);
        stream.next_out = out.get() + produced;
        stream.avail_out = chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        // Advances by the bytes inflate actually wrote into this window.
        produced += chunk - stream.avail_out;
        if (result == Z_STREAM_END) break;
        // Z_BUF_ERROR with every input byte consumed means no progress is possible: the body stops
        // short.
        if (result == Z_BUF_ERROR && stream.avail_in == 0 && remaining == 0) {
            result = Z_DATA_ERROR;  // the stream ends before its end marker
            Fail(BirdLoadFailure::Truncated, "its compressed body ends early");
            break;
        }
        if (result != Z_OK && result != Z_BUF_ERROR) {
            // Streams that need a preset dictionary are not supported and count as data errors.
            if (result == Z_NEED_DICT) result = Z_DATA_ERROR;
            Fail(BirdLoadFailure::Damaged,
                 std::string("zlib: ") + (stream.msg ? stream.msg : "data error"));
            break;
        }
        // Input is used up and output room is left, yet there is no stream end, so the body is cut
        // short.
        if (stream.avail_in == 0 && remaining == 0 && stream.avail_out != 0) {
            result = Z_DATA_ERROR;  // input used up without an end marker
            Fail(BirdLoadFailure::Truncated, "its compressed body ends early");
            break;
        }
    }
    inflateEnd(&stream);
    // Z_BUF_ERROR with no earlier cause comes only from the probe, so the content is over the
    // bound.
    if (result == Z_BUF_ERROR && failure == BirdLoadFailure::None)
        Fail(BirdLoadFailure::TooLarge,
             "content over " + std::to_string(maxContentSize) + " bytes");

    if (result != Z_STREAM_END) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
        return false;
    }
    // The buffer is adopted only when the stream ended cleanly.
    data = std::move(out);
    dataSize = uint32_t(produced);
    return true;
}

// Content layout: a 4-byte big-endian declared block count, then blocks of one type/flags byte, a
// 4-byte big-endian length and the payload, then a 4-byte checksum.
bool BirdFile::ScanBlocks(const uint8_t* content, size_t size) {
    blockCount = 0;
    blocks.clear();
    fileChecksum = 0;
    if (size < 4) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%zu bytes of content)\n", size);
        return false;
    }
    uint32_t declared = GetInt(content);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(declared));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    size_t pos = 4;
    bool truncated = false;
    // Runs while more than 4 bytes remain, because exactly 4 left is the checksum. Example: size
    // 23 holds the count, one 10-byte block (pos 4 to 19) and 4 checksum bytes, so the loop stops
    // at pos 19.
    while (size - pos > 4) {
        uint8_t typeByte = content[pos];
        uint32_t length = GetInt(content + pos + 1);
        size_t payload = pos + 5;
        // Comparing against the bytes that remain, rather than adding length to payload, cannot
        // overflow for a huge length.
        if (length > size - payload) {
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: Block at offset %zu claims %u bytes, only %zu remain\n", pos,
                     length, size - payload);
            truncated = true;
            break;
        }
        BirdBlock block;
        block.type = typeByte & BIRD_FILE_TYPE_MASK;
        block.flags = uint8_t((typeByte & BIRD_FILE_FLAG_MASK) >> 5);
        block.length = length;
        // Points into the content buffer; nothing is copied.
        block.data = content + payload;
        // Only loader and firmware blocks start with a 4-byte target address; their image follows
        // it.
        if ((block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) && length >= 4)
            block.address = GetInt(block.data);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 int(length));
        if (block.type == BLOCK_INFO && length >= BIRD_INFO_SIZE) {
            for (size_t f = 0; f < BIRD_INFO_SIZE; f += BIRD_INFO_FIELD)
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                         InfoFieldText(block.data + f).c_str());
        }
        blocks.push_back(block);
        ++blockCount;
        pos = payload + length;
    }

    // ok turns false on truncation, a missing checksum, trailing bytes or a count mismatch. Blocks
    // already parsed are kept in every case.
    bool ok = !truncated;
    if (size - pos >= 4) {
        fileChecksum = GetInt(content + pos);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", fileChecksum);
        pos += 4;
    } else {
        Log::log(DEBUG_BirdFile, "BIRDFILE: File checksum missing (%d bytes left)\n",
                 int(size - pos));
        ok = false;
    }
    if (pos < size) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 int(size - pos));
        ok = false;
    }
    if (blockCount != declared) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 int(blockCount), int(declared));
        ok = false;
    }
    return ok;
}

bool BirdFile::FindSerialNumberOffsets() {
    if (blockCount == 0) return false;
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_SERIAL_OFFSETS) continue;
        // Only the first such block counts; a short one is treated as absent.
        if (block.length < 8) {
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: Serial offsets block of %u bytes is too short, ignored\n",
                     block.length);
            return false;
        }
        // Both values are big-endian target addresses. ReplaceSerialNumber later maps them into a
        // firmware image using that block's address.
        serialNumberOffset = GetInt(block.data);
        descriptorOffset = GetInt(block.data + 4);
        Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                 int(serialNumberOffset), int(descriptorOffset));
        return true;
    }
    return false;
}

// Returns copies, but each copy's data pointer still refers into this object's buffer, so it is
// valid only while the buffer lives.
std::vector<BirdBlock> BirdFile::FindBlocks(uint8_t type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : blocks)
        if (block.type == type) found.push_back(block);
    return found;
}

const BirdBlock* BirdFile::InfoBlock() const {
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_INFO) continue;
        // Only the first info block counts; one shorter than the record is absent.
        return block.length >= BIRD_INFO_SIZE ? &block : nullptr;
    }
    return nullptr;
}

// count must not exceed BIRD_INFO_FIELD, the size of text. With no info block the result is empty.
std::string BirdFile::InfoField(size_t offset, size_t count) const {
    const BirdBlock* info = InfoBlock();
    if (info == nullptr) return std::string();
    char text[BIRD_INFO_FIELD + 1];
    memcpy(text, info->data + offset, count);
    text[count] = '\0';
    return text;  // stops at an embedded NUL
}

bool BirdFile::HasInfo() const {
    return InfoBlock() != nullptr;
}

// Skips leading whitespace and parses digits up to the first non-digit. Example: "  1234abc" gives
// 1234. No digits give 0, and a value past UINT32_MAX also gives 0.
uint32_t BirdFile::GetBuild() const {
    // Only the first 15 characters of the build field take part.
    std::string text = InfoField(0, BIRD_INFO_FIELD - 1);
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    uint64_t value = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + uint64_t(text[i] - '0');
        if (value > UINT32_MAX) return 0;  // not a build number
    }
    return uint32_t(value);
}

std::string BirdFile::GetVersion() const {
    std::string text = InfoField(BIRD_INFO_FIELD, BIRD_INFO_FIELD);
    // Example: "2.5.1 beta" gives "2.5.1".
    size_t space = text.find(' ');
    return space == std::string::npos ? text : text.substr(0, space);
}

uint32_t BirdFile::GetSerialNumber() const {
    // The first 8 characters of the third field, read as hex. Example: "1A2B3C4D" gives
    // 0x1A2B3C4D. With no info block the result is 0.
    std::string text = InfoField(2 * BIRD_INFO_FIELD, 8);
    if (text.empty()) return 0;
    return uint32_t(strtoul(text.c_str(), nullptr, 16));
}

std::string BirdFile::GetModel() const {
    std::string text = InfoField(3 * BIRD_INFO_FIELD, BIRD_INFO_FIELD);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const {
    return GetSerialNumber() == serial;
}

bool BirdFile::ValidateModel(const char* modelName) const {
    // An empty name would match every model; it never validates a file.
    if (modelName == nullptr || modelName[0] == '\0' || !HasInfo()) return false;
    std::string model = GetModel();
    size_t length = strlen(modelName);
    // A prefix match: model "ABC12" validates the name "ABC", but "ABC" does not validate "ABC12".
    if (model.size() < length || model.compare(0, length, modelName) != 0) return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", model.c_str(),
             modelName);
    return true;
}

uint32_t BirdFile::GetLoaderStart(uint32_t fallback) const {
    // The first loader-start block of at least 4 bytes wins; its first word is big-endian.
    for (const BirdBlock& block : blocks)
        if (block.type == BLOCK_LOADER_START && block.length >= 4) return GetInt(block.data);
    return fallback;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
    char digits[9];
    // Eight uppercase hex digits. Example: 0x1A2B gives "00001A2B".
    snprintf(digits, sizeof(digits), "%08X", serial);
    bool result = false;
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE) continue;
        // A writable pointer, found from the block's offset within data; the image starts after
        // the 4 address bytes.
        uint8_t* image = data.get() + (block.data - data.get()) + 4;
        // Once serialNumberOffset is nonzero, result becomes true for each firmware block, whether
        // or not the offset falls inside that block. The word is written only where it fits.
        if (serialNumberOffset != 0) {
            result = true;
            if (InsideImage(block, serialNumberOffset, 4)) {
                // The offset is a target address; subtracting the block address gives its position
                // in the image.
                uint8_t* at = image + (serialNumberOffset - block.address);
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                         GetLittleInt(at), serial);
                PutLittleInt(at, serial);
            }
        }
        if (descriptorOffset != 0 && InsideImage(block, descriptorOffset, 16)) {
            uint8_t* at = image + (descriptorOffset - block.address);
            // Each digit goes into an even byte of the 16; the odd bytes are left as they are.
            for (int i = 0; i < 8; ++i) at[2 * i] = uint8_t(digits[i]);
            result = true;
        }
    }
    return result;
}

bool BirdFile::DecodeFirmwareBlocks(const Fingerprint& key) {
    return DecodeFirmwareBlocks(key.words);
}

// The four key words become 16 bytes, most significant byte first. Image byte j is XORed with key
// byte j % 16 and with the byte decoded just before it. Example: j = 17 uses key byte 1. Because
// of this chaining the pass must run once, front to back, in place.
bool BirdFile::DecodeFirmwareBlocks(const uint32_t key[4]) {
    uint8_t keyBytes[16];
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b) keyBytes[4 * w + b] = uint8_t(key[w] >> (24 - 8 * b));
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE || block.length <= 4) continue;
        uint8_t* image = data.get() + (block.data - data.get()) + 4;
        uint8_t previous = 0;
        for (uint32_t j = 0; j < block.length - 4; ++j) {
            uint8_t decoded = image[j] ^ keyBytes[j % 16] ^ previous;
            image[j] = decoded;
            previous = decoded;
        }
    }
    return true;
}

bool BirdFile::ReplaceVectorChecksum() {
    for (const BirdBlock& block : blocks) {
        // Only firmware blocks at address 0 whose image holds at least 8 words qualify.
        if (block.type != BLOCK_FIRMWARE || block.length < 4 + 32) continue;
        if (GetInt(block.data) != 0) continue;
        uint8_t* image = data.get() + (block.data - data.get()) + 4;
        uint32_t sum = 0;
        for (int word : {0, 1, 2, 3, 4, 6}) sum += GetLittleInt(image + 4 * word);
        uint32_t old = GetLittleInt(image + 28);
        // Word 7 (offset 28) is set to the negation of the sum of words 0–4 and 6, so all seven
        // words add to zero modulo 2^32. Example: a sum of 0x100 stores 0xFFFFFF00. Word 5 is not
        // included.
        uint32_t fresh = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", old,
                 fresh);
        PutLittleInt(image + 28, fresh);
    }
    return true;
}

bool BirdFile::ValidateData(const uint8_t* pattern, size_t count) const {
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
    bool found = false;
    if (pattern != nullptr && count > 0) {
        for (const BirdBlock& block : blocks) {
            if (block.type != BLOCK_FIRMWARE || block.length < count) continue;
            // Searches the raw block data, including the 4 address bytes, and keeps scanning after
            // a hit so every match is logged.
            for (size_t pos = 0; pos + count <= block.length; ++pos) {
                if (memcmp(block.data + pos, pattern, count) == 0) {
                    Log::log(DEBUG_BirdFile, "Found data at %d\n", int(pos));
                    found = true;
                }
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}

bool BirdFile::DumpBlocks(uint8_t type, FILE* out) const {
    fprintf(out, "BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    for (const BirdBlock& block : blocks) {
        if (block.type != type) continue;
        std::string text;
        for (uint32_t i = 0; i < block.length; ++i) {
            // Rows of 50 bytes: each new row first prints the text of the row before, then the
            // offset of the new one.
            if (i % 50 == 0) {
                fprintf(out, " %s\r\n%06u: ", text.c_str(), i);
                text.clear();
            }
            uint8_t byte = block.data[i];
            // Bytes that are not printable show as spaces in the text column.
            text.push_back(isprint(byte) ? char(byte) : ' ');
            fprintf(out, "%02X ", byte);
        }
        fprintf(out, " %s\n", text.c_str());
    }
    fprintf(out, "\n");
    return true;
}
