// A publisher's keyring and a device's signed build list, as data.
//
// Keyring data: one line per key, "release KEYLINE", "list KEYLINE",
// "root KEYLINE" (KEYLINE: line 2 of a public key file) or "revoked KEYID".
// Its signature's trusted comment is "lvkeys version=K".
//
// Build list data: lines "build;version;sec".
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Minisign.h"

namespace signing {

constexpr size_t kMaxKeyringData = 64 * 1024;
constexpr size_t kMaxListData = 1024 * 1024;

enum class Role { Root, Release, List };
// "root", "release", "list".
const char* roleName(Role role);

struct KeyringKey {
    Role role;
    PublicKey key;
};

struct Keyring {
    uint32_t version = 0;  // 0: none
    std::vector<KeyringKey> keys;
    std::set<KeyId> revoked;
};

// Parses keyring data (the version comes from the signature). False with
// the line that is wrong in `error`.
bool parseKeyringData(const std::string& data, Keyring& keyring, std::string& error);
std::string keyringData(const Keyring& keyring);

struct ListEntry {
    std::string version;
    uint32_t sec = 0;
};
// Build number to its entry.
typedef std::map<uint32_t, ListEntry> SignedBuildList;
bool parseListData(const std::string& data, SignedBuildList& list, std::string& error);

}  // namespace signing
