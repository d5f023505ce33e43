/*
 * Decodes and encodes standard base64 text with '=' padding. StreamDecoder takes text in pieces of
 * any size, carrying a partial group and the padding state from one Feed call to the next, and
 * reports the first bad character with its offset in the whole stream. Finish then checks that the
 * text ended on a group boundary. The one-shot decoders first run a checking pass with no output
 * and then a writing pass, so output is written only for valid text. The look-up tables are built
 * once, on first use.
 */
#include "Base64.h"

#include <cstdio>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Table markers kept apart from the digit values 0 to 63: kInvalid for bytes outside the alphabet
// and kPad for '='.
constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = 0xFE;

struct Table {
    uint8_t value[256];
    Table() {
        for (auto& v : value) v = kInvalid;
        for (int i = 0; i < 64; ++i)
            value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
        value[static_cast<uint8_t>('=')] = kPad;
    }
};

// As a function-local static, the table is built once, on first use, even when several threads use
// it first.
const Table& table() {
    static const Table t;
    return t;
}

// The fast path's tables: each character's 6 bits already in their place in
// a 24-bit group, so a group is four look-ups OR-ed together. Anything that is
// not a plain base64 character (padding included) sets bits above the 24, and
// the group goes the slow way, which checks and explains it.
constexpr uint32_t kNotPlain = 0x01000000;

struct PlacedTables {
    uint32_t placed[4][256];
    // Position k of a group holds bits 23-18, 17-12, 11-6 and 5-0 for k = 0 to 3, hence the shift
    // 18 - 6k. The largest plain value, 63 << 18, stays below kNotPlain, so that bit survives the
    // OR only when a non-plain character is present.
    PlacedTables() {
        const Table& t = table();
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 256; ++c)
                placed[k][c] = t.value[c] < 64 ? uint32_t(t.value[c]) << (18 - 6 * k) : kNotPlain;
    }
};

const PlacedTables& placedTables() {
    static const PlacedTables t;
    return t;
}

// Counts the trailing '=' characters, at most 2; DecodedLength subtracts this count from the
// full-group size.
size_t padding(const char* text, size_t length) {
    if (length == 0) return 0;
    if (text[length - 1] != '=') return 0;
    return (length >= 2 && text[length - 2] == '=') ? 2 : 1;
}

}  // namespace

namespace Base64 {

// Only the first error is kept, because Feed returns at once while failed_ is set.
void StreamDecoder::fail(const std::string& text) {
    failed_ = true;
    error_ = text;
}

// Returns the bytes written by this call, and out must have room for them. When out is null the
// text is only checked.
size_t StreamDecoder::Feed(const char* text, size_t length, uint8_t* out) {
    if (failed_) return 0;
    const Table& t = table();
    const auto& placed = placedTables().placed;
    const unsigned char* u = reinterpret_cast<const unsigned char*>(text);
    size_t written = 0;
    // offset_ counts characters over all Feed calls, so error offsets are positions in the whole
    // stream, not in this piece.
    for (size_t i = 0; i < length; ++i, ++offset_) {
        // Whole groups of plain characters, as long as they last.
        if (count_ == 0 && padding_ == 0) {
            // This runs only at a group boundary with no padding seen. Once padding_ is 3, every
            // later character takes the slow path and fails there.
            while (i + 4 <= length) {
                const uint32_t group = placed[0][u[i]] | placed[1][u[i + 1]] |
                                       placed[2][u[i + 2]] | placed[3][u[i + 3]];
                // A group with padding or a bad byte is left whole for the slow path, which starts
                // again at its first character.
                if (group & kNotPlain) break;
                if (out) {
                    out[written] = static_cast<uint8_t>(group >> 16);
                    out[written + 1] = static_cast<uint8_t>(group >> 8);
                    out[written + 2] = static_cast<uint8_t>(group);
                }
                written += 3;
                i += 4;
                offset_ += 4;
            }
            // The text ended on a group boundary. Going on would read text[length].
            if (i == length) break;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const uint8_t v = t.value[c];
        char buffer[96];
        if (v == kInvalid) {
            // Printable ASCII is quoted and anything else is shown as hex, so the message stays
            // printable.
            if (c >= 0x20 && c < 0x7F)
                snprintf(buffer, sizeof buffer, "character '%c' at offset %llu is not base64", c,
                         static_cast<unsigned long long>(offset_));
            else
                snprintf(buffer, sizeof buffer, "byte 0x%02X at offset %llu is not base64", c,
                         static_cast<unsigned long long>(offset_));
            fail(buffer);
            return written;
        }
        if (v == kPad) {
            // '=' may stand only in the third and fourth place of the last group.
            if (padding_ == 0) padOffset_ = offset_;
            // A '=' as the first or second character of a group is refused, and so is any '='
            // after a padded group has ended. Example: in "ab==" the first '=' comes at count_ 2
            // and the second at count_ 3, and both are allowed.
            if (count_ < 2 || padding_ == 3 || (padding_ == 1 && count_ != 3)) {
                snprintf(buffer, sizeof buffer, "padding '=' inside the text at offset %llu",
                         static_cast<unsigned long long>(padOffset_));
                fail(buffer);
                return written;
            }
            ++padding_;
            // A '=' adds six zero bits, so the group still fills 24 bits and its data bytes stay
            // in the top positions.
            bits_ <<= 6;
        } else {
            if (padding_ != 0) {
                snprintf(buffer, sizeof buffer, "padding '=' inside the text at offset %llu",
                         static_cast<unsigned long long>(padOffset_));
                fail(buffer);
                return written;
            }
            bits_ = (bits_ << 6) | v;
        }
        if (++count_ == 4) {
            // Each '=' drops one byte: "ab==" gives 3 - 2 = 1 byte and "abc=" gives 2.
            const unsigned bytes = 3 - padding_;
            if (out) {
                const uint8_t b[3] = {static_cast<uint8_t>(bits_ >> 16),
                                      static_cast<uint8_t>(bits_ >> 8),
                                      static_cast<uint8_t>(bits_)};
                for (unsigned k = 0; k < bytes; ++k) out[written + k] = b[k];
            }
            written += bytes;
            count_ = 0;
            bits_ = 0;
            if (padding_ != 0) padding_ = 3;  // the text must end here
        }
    }
    return written;
}

// Succeeds after any number of complete groups, none included. Leftover characters fail: 6
// characters in all give "length 6 is not a multiple of 4".
bool StreamDecoder::Finish() {
    if (failed_) return false;
    if (count_ != 0) {
        fail("length " + std::to_string(offset_) + " is not a multiple of 4");
        return false;
    }
    return true;
}

// Gives the exact size for well-formed text: 8 characters ending in "==" give 8/4*3 - 2 = 4. A
// length that is not a multiple of 4 gives 0, and Decode then refuses that text.
size_t DecodedLength(const char* text, size_t length) {
    if (length % 4 != 0) return 0;
    return length / 4 * 3 - padding(text, length);
}

// The first pass writes nothing, so out is touched only after the whole text has been checked, and
// a failure leaves it unchanged. out must hold DecodedLength bytes.
bool Decode(const char* text, size_t length, uint8_t* out, std::string* error) {
    StreamDecoder check;
    check.Feed(text, length, nullptr);
    if (!check.Finish()) {
        if (error) *error = check.Error();
        return false;
    }
    StreamDecoder decoder;
    decoder.Feed(text, length, out);
    return true;
}

bool Decode(const std::string& text, std::vector<uint8_t>& out, std::string* error) {
    // The buffer is sized from DecodedLength before any checking. out is swapped in only on
    // success and otherwise keeps its contents.
    std::vector<uint8_t> decoded(DecodedLength(text.data(), text.size()));
    if (!Decode(text.data(), text.size(), decoded.data(), error)) return false;
    out.swap(decoded);
    return true;
}

// The decoder writes into the text it is reading. Each group's bytes are written only after its
// four characters have been read, and 3 bytes per 4 characters keep the write position behind the
// read position.
bool DecodeInPlace(std::string& text, std::string* error) {
    const size_t size = DecodedLength(text.data(), text.size());
    if (!Decode(text.data(), text.size(), reinterpret_cast<uint8_t*>(&text[0]), error))
        return false;
    // Drops the rest of the text after the decoded bytes. On failure the text is left unchanged,
    // because the checking pass wrote nothing.
    text.resize(size);
    return true;
}

std::string Encode(const uint8_t* data, size_t length) {
    std::string out;
    EncodeAppend(data, length, out);
    return out;
}

void EncodeAppend(const uint8_t* data, size_t length, std::string& out) {
    const size_t start = out.size();
    // Room is made for every group up front, with one padded group for a tail of 1 or 2 bytes: 4
    // bytes take (4+2)/3*4 = 8 characters.
    out.resize(start + (length + 2) / 3 * 4);
    char* o = &out[start];
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", and two leftover bytes give three
    // characters and "="; the missing bytes are read as zero.
    if (i < length) {
        const bool two = (length - i) == 2;
        const uint32_t v = (uint32_t(data[i]) << 16) | (two ? uint32_t(data[i + 1]) << 8 : 0u);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = two ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
}

}  // namespace Base64
