// Ed25519 keys and detached signatures in minisign's text formats.
//
// Public key file:  "untrusted comment: ..." then base64("Ed" | id[8] | pk[32]).
// Signature file:   "untrusted comment: ...", base64("ED" | id[8] | sig[64])
//                   where sig signs BLAKE2b-512(data), "trusted comment: T",
//                   base64(global[64]) where global signs (sig | T).
// Only the prehashed "ED" form is accepted. Every parser is bounded and
// never throws; crypto is libsodium's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace signing {

// A signature file larger than this is refused unread.
constexpr size_t kMaxSignatureFile = 4096;
// Key files and keyring lines are short too.
constexpr size_t kMaxKeyFile = 4096;

typedef std::array<uint8_t, 8> KeyId;

// 16 upper-case hex digits of the id read as a little-endian 64-bit number.
std::string keyIdText(const KeyId& id);
// The reverse of keyIdText; false for anything but 16 hex digits.
bool parseKeyIdText(const std::string& text, KeyId& id);

struct PublicKey {
    KeyId id{};
    std::array<uint8_t, 32> key{};
};

struct SecretKey {
    KeyId id{};
    std::array<uint8_t, 64> key{};  // libsodium's secret key (seed | public key)
    ~SecretKey();
};

struct Signature {
    KeyId id{};
    std::array<uint8_t, 64> signature{};
    std::string trustedComment;
    std::array<uint8_t, 64> globalSignature{};
};

// Must be called once before any other function (libsodium's init); cheap
// to call again. False when libsodium cannot start.
bool init();

// Line 2 of a public key file.
bool parsePublicKeyLine(const std::string& line, PublicKey& key, std::string& error);
std::string publicKeyLine(const PublicKey& key);
// The whole public key file.
bool parsePublicKeyFile(const std::string& text, PublicKey& key, std::string& error);
std::string publicKeyFile(const PublicKey& key);

// An unencrypted minisign secret key file (the kind `minisign -G -W` writes).
bool parseSecretKeyFile(const std::string& text, SecretKey& key, std::string& error);
std::string secretKeyFile(const SecretKey& key);

bool generateKeyPair(PublicKey& pub, SecretKey& sec);

bool parseSignatureFile(const std::string& text, Signature& sig, std::string& error);
std::string signatureFile(const Signature& sig);

// Signs `data` with a trusted comment (one line, no newline).
bool sign(const SecretKey& key, const uint8_t* data, size_t size, const std::string& trustedComment,
          Signature& sig);
inline bool sign(const SecretKey& key, const std::string& data, const std::string& comment,
                 Signature& sig) {
    return sign(key, reinterpret_cast<const uint8_t*>(data.data()), data.size(), comment, sig);
}

// Both signatures verify with `key` (whose id must be the signature's).
bool verify(const PublicKey& key, const Signature& sig, const uint8_t* data, size_t size);
inline bool verify(const PublicKey& key, const Signature& sig, const std::string& data) {
    return verify(key, sig, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

// The BLAKE2b-512 hash that a signature signs, fed as the data arrives.
typedef std::array<uint8_t, 64> DataHash;
class Hasher {
  public:
    Hasher();
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    void update(const uint8_t* data, size_t size);
    DataHash final();

  private:
    alignas(64) unsigned char state_[384];
};
DataHash hashOf(const uint8_t* data, size_t size);
// The trusted comment alone: the global signature over (signature | comment).
// A comment that passes is the signer's, whatever data it came with.
bool verifyComment(const PublicKey& key, const Signature& sig);
// The data alone: the signature over BLAKE2b-512 of the data.
bool verifyData(const PublicKey& key, const Signature& sig, const DataHash& hash);
// verify() for data whose hash was taken already.
bool verifyHash(const PublicKey& key, const Signature& sig, const DataHash& hash);

// Base64 (standard alphabet, padded) as minisign writes it.
std::string toBase64(const uint8_t* bytes, size_t size);
inline std::string toBase64(const std::string& bytes) {
    return toBase64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
// Strict decoding of the canonical text only, at most `maxBytes` out;
// false for anything else.
bool fromBase64(const std::string& text, std::string& bytes, size_t maxBytes);

}  // namespace signing
