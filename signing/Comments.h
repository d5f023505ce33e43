// Trusted comments: a type word, then space-separated name=value tokens
// (unknown names are ignored). What each kind binds:
//   lvbird build=N sec=S [sn=SSSSSSSS] [fp=F0-F1-F2-F3]   a BIRD file
//   lvlist sn=SSSSSSSS seq=Q expires=UNIXSECONDS           a device's build list
//   lvfix fp=F0-F1-F2-F3 expires=UNIXSECONDS               a recovery answer
//   lvkeys version=K                                       a keyring
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace signing {

struct Comment {
    std::string type;
    std::map<std::string, std::string> fields;  // the first of a repeated name counts
};
// False for an empty comment or one longer than a signature file can hold.
bool parseComment(const std::string& text, Comment& comment);

struct BirdComment {
    uint32_t build = 0;
    uint32_t sec = 0;
    bool hasSerial = false;
    uint32_t serial = 0;
    bool hasFingerprint = false;
    std::array<uint32_t, 4> fingerprint{};
};
bool parseBirdComment(const std::string& text, BirdComment& out);
std::string birdComment(const BirdComment& c);

struct ListComment {
    uint32_t serial = 0;
    uint64_t seq = 0;
    int64_t expires = 0;
};
bool parseListComment(const std::string& text, ListComment& out);
std::string listComment(const ListComment& c);

struct FixComment {
    std::array<uint32_t, 4> fingerprint{};
    int64_t expires = 0;
};
bool parseFixComment(const std::string& text, FixComment& out);
std::string fixComment(const FixComment& c);

struct KeysComment {
    uint32_t version = 0;
};
bool parseKeysComment(const std::string& text, KeysComment& out);
std::string keysComment(const KeysComment& c);

// "%08X-%08X-%08X-%08X" and back (hex digits, either case).
std::string fingerprintText(const std::array<uint32_t, 4>& fp);
bool parseFingerprintText(const std::string& text, std::array<uint32_t, 4>& fp);

// Strict numbers: decimal digits only, within the type.
bool parseDecimal(const std::string& text, uint64_t max, uint64_t& value);
// Exactly 8 hex digits.
bool parseSerialText(const std::string& text, uint32_t& serial);

}  // namespace signing
