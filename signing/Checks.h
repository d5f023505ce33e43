// The decisions: is this BIRD file, build list or recovery answer signed by
// a key this computer trusts, for this device, fresh and not a rollback?
// Pure functions of their inputs (the clock is passed in); the caller shows
// the message and the hint and writes nothing when a check fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Comments.h"
#include "Keyring.h"
#include "Minisign.h"
#include "Trust.h"

namespace signing {

// The one-run escape hatches; a bad signature has none.
struct Hatches {
    bool allowUnsigned = false;
    bool allowExpired = false;
    bool allowRollback = false;
};

struct CheckResult {
    bool ok = false;
    std::string message;                // the refusal (one line) when !ok
    std::string hint;                   // "hint: ..." when !ok
    std::vector<std::string> warnings;  // "warning: ..." lines to show either way
    bool isSigned = false;              // a signature verified
    KeyId signer{};
    uint32_t sec = 0;                   // the build's security counter
};

struct BuildFacts {
    uint32_t serial = 0;
    uint32_t asked = 0;      // the build asked for; 0 when none (a file named by path)
    uint32_t fileBuild = 0;  // from the file's own info block
    const uint8_t* data = nullptr;
    size_t size = 0;
    const DataHash* hash = nullptr;  // when set, the data's hash, taken already
    bool haveSignature = false;
    std::string signatureText;  // the .minisig file
    bool signatureTooLarge = false;
    bool haveFingerprint = false;  // the chip it goes to (recovery)
    std::array<uint32_t, 4> fingerprint{};
    uint32_t floor = 0;                     // highest sec installed on the device
    const SignedBuildList* list = nullptr;  // the device's verified list, when served
};

CheckResult checkBuild(const Trust& trust, const BuildFacts& facts, const Hatches& hatches);

struct ListFacts {
    uint32_t serial = 0;
    std::string data;
    std::string signatureText;
    bool signatureTooLarge = false;
    bool seen = false;  // a list was seen before for this device
    uint64_t seenSeq = 0;
    std::string seenHash;  // its hash (hex), to tell other bytes at one seq
    int64_t now = 0;
};

struct ListResult : CheckResult {
    SignedBuildList list;
    uint64_t seq = 0;
    std::string hash;  // of the data, hex, for the next run's replay check
};

ListResult checkList(const Trust& trust, const ListFacts& facts, const Hatches& hatches);

struct FixFacts {
    std::array<uint32_t, 4> fingerprint{};
    std::string data;  // the answer's lines 2 and 3, each ended by "\n"
    bool haveSignature = false;
    std::string signatureText;
    bool signatureTooLarge = false;
    int64_t now = 0;
};

CheckResult checkFix(const Trust& trust, const FixFacts& facts, const Hatches& hatches);

// "2026-12-14 01:02:03 UTC"
std::string timeText(int64_t unixSeconds);
// Hex BLAKE2b-256 of `data`.
std::string dataHash(const std::string& data);

}  // namespace signing
