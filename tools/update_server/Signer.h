// What the reference server signs with, when it is given keys: BIRD files
// (--sign-key, unless the catalog holds the publisher's NNN.bird.minisig),
// the per-device build lists and recovery answers (--list-key, else the
// signing key; valid for --list-days), and the keyrings it serves from a
// folder (--keyrings DIR: K.keys with K.keys.minisig, made by birdtool).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Catalog.h"
#include "signing/Minisign.h"

class Signer {
  public:
    // False with the reason when a key file does not load.
    bool Load(const std::string& signKey, const std::string& listKey, long listDays,
              const std::string& keyringDir, std::string& error);

    bool SignsBuilds() const { return build_ != nullptr; }
    bool SignsLists() const { return list_ != nullptr; }
    const std::string& KeyringDir() const { return keyrings_; }

    // The signature file for a stored build: the publisher's file beside it
    // when there is one, else one made now. `commentBuild` replaces the build
    // number of the comment (0: the file's own). Empty when there is none.
    std::string BuildSignature(const std::string& birdPath, const std::string& bytes,
                               uint32_t commentBuild = 0) const;
    // Signs `data` with the list key and `comment` (lists, recovery answers).
    std::string ListSignature(const std::string& data, const std::string& comment) const;
    // Expiry of a list or recovery answer signed now; `shiftDays` moves it.
    int64_t Expires(long shiftDays = 0) const;
    // The device's list sequence number: ROOT/SSSSSSSS/list.seq, else its
    // newest build number.
    static uint64_t ListSequence(const Catalog& catalog, const std::string& root, uint32_t serial);

  private:
    std::unique_ptr<signing::SecretKey> build_, list_;
    long listDays_ = 7;
    std::string keyrings_;
};
