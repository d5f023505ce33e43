/*
 * Reads and writes minisign's public key, unencrypted secret key and signature files, and signs
 * and verifies with libsodium's Ed25519 over a BLAKE2b-512 hash of the data. The parsers share
 * splitLines, startsWith and the strict fromBase64. Each decoded blob has its length checked
 * before fields are copied out at fixed offsets. sign makes two signatures, one over the data hash
 * and a global one over that signature followed by the trusted comment; verifyHash requires both.
 * Secret bytes are wiped with sodium_memzero.
 */
#include "Minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

namespace signing {

namespace {

// "Ed" tag, 8-byte key id, 32-byte Ed25519 public key.
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
// "ED" tag, 8-byte key id, 64-byte signature over the data hash.
constexpr size_t kSignatureBytes = 2 + 8 + 64;
// "Ed", kdf "\0\0" (unencrypted), checksum "B2", salt 32, opslimit 8,
// memlimit 8, id 8, secret key 64, checksum 32.
constexpr size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
const char kUntrusted[] = "untrusted comment: ";
const char kTrusted[] = "trusted comment: ";

// Splits `text` into at most `max` lines at "\n" (a "\r" before it is
// dropped). False when there are more lines than `max` with text in them.
bool splitLines(const std::string& text, std::string* lines, size_t max, size_t& count) {
    // Lines beyond `max` are accepted only when empty, so trailing blank lines pass. `lines` must
    // hold `max` strings, and `count` tells how many were filled. With "a\nb\n\n" and max 2, count
    // is 2 and the result is true.
    count = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Dropping the "\r" lets CRLF files parse the same as LF ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (count == max) {
            if (!line.empty()) return false;
        } else {
            lines[count++] = line;
        }
        start = end + 1;
    }
    return true;
}

bool startsWith(const std::string& s, const char* prefix) {
    // compare clamps to the string's length, so a string shorter than the prefix fails.
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Checksum of an unencrypted secret key: BLAKE2b-256 of "Ed" | id | key.
void secretChecksum(const SecretKey& key, uint8_t out[32]) {
    // Unkeyed 32-byte BLAKE2b. Its result is the value stored at offset 126 of the secret key
    // blob.
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, 32);
    crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>("Ed"), 2);
    crypto_generichash_update(&st, key.id.data(), key.id.size());
    crypto_generichash_update(&st, key.key.data(), key.key.size());
    crypto_generichash_final(&st, out, 32);
}

}  // namespace

// Hasher keeps libsodium's state in its own 384-byte buffer; this stops the build if the state
// would not fit.
static_assert(sizeof(crypto_generichash_state) <= 384, "hash state fits its buffer");

// init runs first because libsodium must be started before hashing. The 64-byte length selects
// BLAKE2b-512, and final must ask for the same length.
Hasher::Hasher() {
    init();
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

// Wipes the hash state when the Hasher goes away.
Hasher::~Hasher() {
    sodium_memzero(state_, sizeof state_);
}

void Hasher::update(const uint8_t* data, size_t size) {
    // Fed in pieces: the length argument of older libsodium is 64-bit, but
    // large single calls gain nothing.
    constexpr size_t kPiece = 1 << 20;
    // A 2.5 MiB input goes in as pieces of 1, 1 and 0.5 MiB. A size of 0 makes no call at all.
    for (size_t done = 0; done < size; done += kPiece)
        crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                                  data + done, size - done < kPiece ? size - done : kPiece);
}

DataHash Hasher::final() {
    DataHash out{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), out.data(), 64);
    return out;
}

DataHash hashOf(const uint8_t* data, size_t size) {
    Hasher h;
    h.update(data, size);
    return h.final();
}

SecretKey::~SecretKey() {
    sodium_memzero(key.data(), key.size());
}

bool init() {
    return sodium_init() >= 0;
}

// Bytes print from id[7] down to id[0], so id {01,02,...,08} reads "0807060504030201". Each
// snprintf writes two digits plus a NUL, and the last NUL lands in text[16].
std::string keyIdText(const KeyId& id) {
    char text[17];
    for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", id[7 - i]);
    return std::string(text, 16);
}

bool parseKeyIdText(const std::string& text, KeyId& id) {
    if (text.size() != 16) return false;
    // Starts from zero so that |= can build each byte from its two nibbles. `id` is untouched on
    // failure.
    KeyId out{};
    for (int i = 0; i < 16; ++i) {
        const char c = text[size_t(i)];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else return false;
        // Digit i of the text is the high or low half of byte 7 - i/2.
        out[size_t(7 - i / 2)] |= uint8_t(i % 2 == 0 ? v << 4 : v);
    }
    id = out;
    return true;
}

std::string toBase64(const uint8_t* bytes, size_t size) {
    // The encoded length includes a terminating NUL, which the resize drops. For example, 42 bytes
    // give 56 characters.
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&out[0], out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool fromBase64(const std::string& text, std::string& bytes, size_t maxBytes) {
    // Every 4 characters decode to at most 3 bytes. Text whose bound exceeds maxBytes+3 is refused
    // before any buffer is allocated. A 56-character public key line bounds to 42 bytes.
    if (text.size() / 4 * 3 > maxBytes + 3) return false;
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t n = 0;
    const char* end = nullptr;
    // No characters are passed for libsodium to skip, so any whitespace makes decoding stop early,
    // and the end check then fails.
    if (sodium_base642bin(reinterpret_cast<uint8_t*>(&out[0]), out.size(), text.data(),
                          text.size(), nullptr, &n, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    if (end != text.data() + text.size() || n > maxBytes) return false;
    out.resize(n);
    // Only the canonical text of these bytes counts: no stray characters,
    // no padding bits set, no missing padding.
    if (toBase64(out) != text) return false;
    bytes.swap(out);
    return true;
}

// `key` is written only after the length and "Ed" tag checks pass.
bool parsePublicKeyLine(const std::string& line, PublicKey& key, std::string& error) {
    std::string raw;
    if (!fromBase64(line, raw, kPublicKeyBytes) || raw.size() != kPublicKeyBytes) {
        error = "not a public key";
        return false;
    }
    if (raw[0] != 'E' || raw[1] != 'd') {
        error = "not an Ed25519 public key";
        return false;
    }
    // The id sits at offset 2 after the tag, and the 32-byte key at offset 10.
    std::memcpy(key.id.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return true;
}

std::string publicKeyLine(const PublicKey& key) {
    uint8_t raw[kPublicKeyBytes] = {'E', 'd'};
    std::memcpy(raw + 2, key.id.data(), 8);
    std::memcpy(raw + 10, key.key.data(), 32);
    return toBase64(raw, sizeof raw);
}

bool parsePublicKeyFile(const std::string& text, PublicKey& key, std::string& error) {
    std::string lines[2];
    size_t n = 0;
    // The rest of the untrusted comment line is not read. A third line that is not empty fails the
    // split.
    if (text.size() > kMaxKeyFile || !splitLines(text, lines, 2, n) || n != 2 ||
        !startsWith(lines[0], kUntrusted)) {
        error = "not a public key file";
        return false;
    }
    return parsePublicKeyLine(lines[1], key, error);
}

std::string publicKeyFile(const PublicKey& key) {
    return std::string(kUntrusted) + "minisign public key " + keyIdText(key.id) + "\n" +
           publicKeyLine(key) + "\n";
}

// On every path, the decoded secret bytes in raw are wiped before return.
bool parseSecretKeyFile(const std::string& text, SecretKey& key, std::string& error) {
    std::string lines[2];
    size_t n = 0;
    std::string raw;
    if (text.size() > kMaxKeyFile || !splitLines(text, lines, 2, n) || n != 2 ||
        !startsWith(lines[0], kUntrusted) || !fromBase64(lines[1], raw, kSecretKeyBytes) ||
        raw.size() != kSecretKeyBytes || raw.compare(0, 2, "Ed") != 0 ||
        raw.compare(4, 2, "B2") != 0) {
        error = "not a secret key file";
        sodium_memzero(&raw[0], raw.size());
        return false;
    }
    // Bytes 2 and 3 name the kdf, and two zero bytes mean the key is stored unencrypted.
    if (raw[2] != 0 || raw[3] != 0) {
        sodium_memzero(&raw[0], raw.size());
        error = "the secret key is encrypted (make it with `minisign -G -W` or birdtool keygen)";
        return false;
    }
    // Offsets follow the layout: 54 = 2+2+2+32+8+8 for the id, 62 = 54+8 for the key, and 126 =
    // 62+64 for the checksum.
    std::memcpy(key.id.data(), raw.data() + 54, 8);
    std::memcpy(key.key.data(), raw.data() + 62, 64);
    // minisign leaves the checksum of an unencrypted key zero; when it is
    // set, it must match.
    uint8_t sum[32];
    secretChecksum(key, sum);
    static const uint8_t zero[32] = {0};
    const uint8_t* stored = reinterpret_cast<const uint8_t*>(raw.data() + 126);
    // A zero checksum or a matching one is accepted; anything else fails.
    const bool ok = std::memcmp(stored, zero, 32) == 0 || std::memcmp(stored, sum, 32) == 0;
    sodium_memzero(&raw[0], raw.size());
    if (!ok) error = "the secret key's checksum does not match";
    return ok;
}

std::string secretKeyFile(const SecretKey& key) {
    // The salt and limits stay zero. The checksum is always filled in, so parseSecretKeyFile will
    // check it when reading the file back.
    uint8_t raw[kSecretKeyBytes] = {'E', 'd', 0, 0, 'B', '2'};
    std::memcpy(raw + 54, key.id.data(), 8);
    std::memcpy(raw + 62, key.key.data(), 64);
    secretChecksum(key, raw + 126);
    std::string text = std::string(kUntrusted) + "minisign secret key " + keyIdText(key.id) +
                       "\n" + toBase64(raw, sizeof raw) + "\n";
    sodium_memzero(raw, sizeof raw);
    return text;
}

// libsodium's 64-byte secret key embeds the public key. The random 8-byte id is copied so both
// halves of the pair carry the same id.
bool generateKeyPair(PublicKey& pub, SecretKey& sec) {
    if (!init()) return false;
    if (crypto_sign_keypair(pub.key.data(), sec.key.data()) != 0) return false;
    randombytes_buf(pub.id.data(), pub.id.size());
    sec.id = pub.id;
    return true;
}

// The size is checked before any parsing. Then exactly four nonblank lines are required: two
// comment lines at fixed places, the signature blob and the 64-byte global signature.
bool parseSignatureFile(const std::string& text, Signature& sig, std::string& error) {
    if (text.size() > kMaxSignatureFile) {
        error = "signature too large";
        return false;
    }
    std::string lines[4];
    size_t n = 0;
    std::string raw, global;
    if (!splitLines(text, lines, 4, n) || n != 4 || !startsWith(lines[0], kUntrusted) ||
        !startsWith(lines[2], kTrusted)) {
        error = "not a signature file";
        return false;
    }
    if (!fromBase64(lines[1], raw, kSignatureBytes) || raw.size() != kSignatureBytes ||
        !fromBase64(lines[3], global, 64) || global.size() != 64) {
        error = "not a signature file";
        return false;
    }
    // Only the prehashed "ED" form is accepted; "Ed", which signs the raw data, is refused.
    if (raw[0] != 'E' || raw[1] != 'D') {
        error = "not a prehashed (ED) signature";
        return false;
    }
    std::memcpy(sig.id.data(), raw.data() + 2, 8);
    std::memcpy(sig.signature.data(), raw.data() + 10, 64);
    sig.trustedComment = lines[2].substr(std::strlen(kTrusted));
    std::memcpy(sig.globalSignature.data(), global.data(), 64);
    return true;
}

std::string signatureFile(const Signature& sig) {
    uint8_t raw[kSignatureBytes] = {'E', 'D'};
    std::memcpy(raw + 2, sig.id.data(), 8);
    std::memcpy(raw + 10, sig.signature.data(), 64);
    return std::string(kUntrusted) + "signature from minisign secret key\n" +
           toBase64(raw, sizeof raw) + "\n" + kTrusted + sig.trustedComment + "\n" +
           toBase64(sig.globalSignature.data(), 64) + "\n";
}

bool sign(const SecretKey& key, const uint8_t* data, size_t size, const std::string& comment,
          Signature& sig) {
    // A comment holding CR or LF is refused because it must fit on one line of the signature file.
    // On a later failure, `sig` may already be partly written.
    if (!init() || comment.find_first_of("\r\n") != std::string::npos) return false;
    const DataHash hash = hashOf(data, size);
    sig.id = key.id;
    sig.trustedComment = comment;
    if (crypto_sign_detached(sig.signature.data(), nullptr, hash.data(), hash.size(),
                             key.key.data()) != 0)
        return false;
    // The global message is the 64-byte signature followed by the comment, the same bytes that
    // verifyComment rebuilds.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), 64);
    global += comment;
    return crypto_sign_detached(sig.globalSignature.data(), nullptr,
                                reinterpret_cast<const uint8_t*>(global.data()), global.size(),
                                key.key.data()) == 0;
}

bool verify(const PublicKey& key, const Signature& sig, const uint8_t* data, size_t size) {
    // A key with a different id fails before the data is hashed.
    if (!init() || key.id != sig.id) return false;
    return verifyHash(key, sig, hashOf(data, size));
}

bool verifyData(const PublicKey& key, const Signature& sig, const DataHash& hash) {
    return init() && key.id == sig.id &&
           crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(),
                                       key.key.data()) == 0;
}

bool verifyComment(const PublicKey& key, const Signature& sig) {
    if (!init() || key.id != sig.id) return false;
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), 64);
    global += sig.trustedComment;
    return crypto_sign_verify_detached(sig.globalSignature.data(),
                                       reinterpret_cast<const uint8_t*>(global.data()),
                                       global.size(), key.key.data()) == 0;
}

bool verifyHash(const PublicKey& key, const Signature& sig, const DataHash& hash) {
    // Passes only when the data signature and the global comment signature both verify.
    return verifyData(key, sig, hash) && verifyComment(key, sig);
}

}  // namespace signing
