/*
 * Parses and builds the one-line trusted comments carried in signatures: a type word followed by
 * space-separated name=value tokens. parseComment turns the text into a generic Comment. Each
 * per-kind parser (bird, list, fix, keys) checks the type word and then reads its fields through
 * the strict decimal, 8-digit hex and four-group fingerprint parsers. A field that is present but
 * malformed fails the whole comment. Every parser writes its output only on success, and the
 * builders write the same token layout back.
 */
#include "Comments.h"

#include <cstdio>

#include "Minisign.h"

namespace signing {

// Only ASCII digits count: no sign, spaces or empty text, though leading zeros pass. The
// 20-character cap is the length of the largest 64-bit decimal, so longer text is refused before
// the loop. `value` is untouched on failure.
bool parseDecimal(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = uint64_t(c - '0');
        // Overflow test before multiplying: v*10+digit <= max holds exactly when v <=
        // (max-digit)/10 in integer division. With max 255 and v 25, digit 5 gives 250/10 = 25, so
        // 255 passes. Digit 6 gives 249/10 = 24, so 256 fails.
        if (v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

// Reads exactly eight hex digits of either case, most significant first, so "0000001A" gives 26. A
// "0x" prefix is refused, and `out` is untouched on failure.
static bool parseHex32(const std::string& text, uint32_t& out) {
    if (text.size() != 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return false;
        // Eight 4-bit shifts fill the 32 bits exactly, so no overflow check is needed.
        v = (v << 4) | uint32_t(d);
    }
    out = v;
    return true;
}

bool parseSerialText(const std::string& text, uint32_t& serial) {
    return parseHex32(text, serial);
}

// Each word prints as exactly 8 upper-case digits, so the text is always 35 characters (4*8 plus 3
// dashes) and fits the 40-byte buffer.
std::string fingerprintText(const std::array<uint32_t, 4>& fp) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%08X-%08X-%08X", fp[0], fp[1], fp[2], fp[3]);
    return text;
}

// Group i starts at offset i*9, with its dash just before it at offsets 8, 17 and 26. Lower-case
// digits are accepted, so parsing and then formatting can change the case.
bool parseFingerprintText(const std::string& text, std::array<uint32_t, 4>& fp) {
    if (text.size() != 35) return false;
    std::array<uint32_t, 4> out{};
    for (size_t i = 0; i < 4; ++i) {
        if (i > 0 && text[i * 9 - 1] != '-') return false;
        if (!parseHex32(text.substr(i * 9, 8), out[i])) return false;
    }
    fp = out;
    return true;
}

// Tokens are split on single spaces only, so runs of spaces yield empty tokens, which are skipped.
// The first nonempty token is the type. Later tokens without '=' or with an empty name are
// ignored, and emplace keeps the first value of a repeated name. "lvkeys  version=3 x version=4"
// gives type lvkeys and fields {version: 3}.
bool parseComment(const std::string& text, Comment& comment) {
    if (text.empty() || text.size() > kMaxSignatureFile) return false;
    Comment out;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        const std::string token = text.substr(pos, end - pos);
        // After the last token pos becomes text.size()+1, which ends the loop.
        pos = end + 1;
        if (token.empty()) continue;
        if (first) {
            out.type = token;
            first = false;
            continue;
        }
        const size_t eq = token.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        out.fields.emplace(token.substr(0, eq), token.substr(eq + 1));
    }
    // The type is empty only when the text holds nothing but spaces.
    if (out.type.empty()) return false;
    comment = std::move(out);
    return true;
}

namespace {

// Returns a pointer into c.fields, valid while c lives, or null when the name is absent. Callers
// can then tell a missing field from a malformed one.
const std::string* field(const Comment& c, const char* name) {
    auto it = c.fields.find(name);
    return it == c.fields.end() ? nullptr : &it->second;
}

// An absent and a malformed field both give false. Bounding by 0xFFFFFFFF makes the narrowing cast
// lossless.
bool u32Field(const Comment& c, const char* name, uint32_t& out) {
    const std::string* v = field(c, name);
    uint64_t n = 0;
    if (!v || !parseDecimal(*v, 0xFFFFFFFFull, n)) return false;
    out = uint32_t(n);
    return true;
}

// Bounding by INT64_MAX keeps the time non-negative and the cast exact.
bool timeField(const Comment& c, const char* name, int64_t& out) {
    const std::string* v = field(c, name);
    uint64_t n = 0;
    if (!v || !parseDecimal(*v, uint64_t(INT64_MAX), n)) return false;
    out = int64_t(n);
    return true;
}

}  // namespace

// build is required. sec is optional (0 when absent) but must parse when present. sn and fp are
// optional and set their has- flags. `out` is written only after every check passes.
bool parseBirdComment(const std::string& text, BirdComment& out) {
    Comment c;
    if (!parseComment(text, c) || c.type != "lvbird") return false;
    BirdComment r;
    if (!u32Field(c, "build", r.build)) return false;
    if (field(c, "sec") && !u32Field(c, "sec", r.sec)) return false;
    if (const std::string* sn = field(c, "sn")) {
        if (!parseSerialText(*sn, r.serial)) return false;
        r.hasSerial = true;
    }
    if (const std::string* fp = field(c, "fp")) {
        if (!parseFingerprintText(*fp, r.fingerprint)) return false;
        r.hasFingerprint = true;
    }
    out = r;
    return true;
}

std::string birdComment(const BirdComment& c) {
    std::string text = "lvbird build=" + std::to_string(c.build) + " sec=" + std::to_string(c.sec);
    char sn[16];
    // The serial is formatted even when unused and appended only with hasSerial.
    std::snprintf(sn, sizeof sn, "%08X", c.serial);
    if (c.hasSerial) text += std::string(" sn=") + sn;
    if (c.hasFingerprint) text += " fp=" + fingerprintText(c.fingerprint);
    return text;
}

// sn, seq and expires are all required; seq may use the full 64-bit range.
bool parseListComment(const std::string& text, ListComment& out) {
    Comment c;
    if (!parseComment(text, c) || c.type != "lvlist") return false;
    ListComment r;
    const std::string* sn = field(c, "sn");
    const std::string* seq = field(c, "seq");
    if (!sn || !parseSerialText(*sn, r.serial) || !seq ||
        !parseDecimal(*seq, UINT64_MAX, r.seq) || !timeField(c, "expires", r.expires))
        return false;
    out = r;
    return true;
}

std::string listComment(const ListComment& c) {
    char sn[16];
    std::snprintf(sn, sizeof sn, "%08X", c.serial);
    return std::string("lvlist sn=") + sn + " seq=" + std::to_string(c.seq) +
           " expires=" + std::to_string(c.expires);
}

bool parseFixComment(const std::string& text, FixComment& out) {
    Comment c;
    if (!parseComment(text, c) || c.type != "lvfix") return false;
    FixComment r;
    const std::string* fp = field(c, "fp");
    if (!fp || !parseFingerprintText(*fp, r.fingerprint) || !timeField(c, "expires", r.expires))
        return false;
    out = r;
    return true;
}

std::string fixComment(const FixComment& c) {
    return "lvfix fp=" + fingerprintText(c.fingerprint) + " expires=" + std::to_string(c.expires);
}

bool parseKeysComment(const std::string& text, KeysComment& out) {
    Comment c;
    if (!parseComment(text, c) || c.type != "lvkeys") return false;
    KeysComment r;
    // Version 0 is refused because a Keyring uses 0 for "none", and Trust::advance needs each
    // version to be one above the last.
    if (!u32Field(c, "version", r.version) || r.version == 0) return false;
    out = r;
    return true;
}

std::string keysComment(const KeysComment& c) {
    return "lvkeys version=" + std::to_string(c.version);
}

}  // namespace signing
