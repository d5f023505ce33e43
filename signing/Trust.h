// What this computer trusts: root keys from the trust folders, the highest
// keyring verified so far, and the policy (grace days for expiries).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Keyring.h"
#include "Minisign.h"

namespace signing {

// What a signature is for: a BIRD file needs a release key, a list or a
// recovery answer a list key; a root key may sign anything.
enum class Use { Build, List };

struct TrustedRoot {
    PublicKey key;
    std::string path;
};

class Trust {
  public:
    // Reads every *.pub of the folders, in order (a key found twice counts
    // once), and grace=DAYS from each folder's "policy" file (the largest
    // wins). A folder or file that other users can write is skipped with a
    // warning; a file that is no key too. Missing folders are fine.
    void loadFolders(const std::vector<std::string>& folders);
    // The system folder and the user's: /etc/morvanex/trust and
    // HOME/.morvanex/trust.
    static std::vector<std::string> defaultFolders(const std::string& home);
    // The home whose trust folder counts: the HOME variable, else the user
    // database's (as for the sharing keys); empty when there is none.
    static std::string userHome();

    bool active() const { return !roots.empty(); }
    const std::vector<TrustedRoot>& trustedRoots() const { return roots; }
    const std::vector<std::string>& warnings() const { return warned; }
    uint32_t graceDays() const { return grace; }
    const Keyring& keyring() const { return ring; }

    enum Lookup { Found, Unknown, Revoked };
    Lookup find(const KeyId& id, Use use, PublicKey& key) const;

    // Keyring K+1: `sigText` signs `data` with "lvkeys version=K+1" by a
    // root of keyring K (by a trusted root when no keyring is held yet). The
    // version never goes back. False with the reason in `error`.
    bool advance(const std::string& data, const std::string& sigText, std::string& error);

    // For tests and tools: trust `key` as a root.
    void addRoot(const PublicKey& key, const std::string& path = "");
    void setGraceDays(uint32_t days) { grace = days; }

  private:
    bool revokedId(const KeyId& id) const;
    std::vector<TrustedRoot> roots;
    std::vector<std::string> warned;
    uint32_t grace = 0;
    Keyring ring;
};

// The keyrings verified so far are kept in the store as a chain,
// ROOT/.keyrings/K.keys with K.keys.minisig, and walked again from 1 at the
// start of a run, so each still chains up to a root trusted today. The walk
// stops at the first keyring missing or no longer verifying (`warning` then
// says why).
void loadStoredKeyrings(const std::string& storeRoot, Trust& trust, std::string& warning);
// Keeps keyring `version` in the chain (atomically written files).
bool saveStoredKeyring(const std::string& storeRoot, uint32_t version, const std::string& data,
                       const std::string& sigText);
// Keyrings a run walks at most (stored and fetched alike).
constexpr uint32_t kMaxKeyringSteps = 256;

// Reads a whole small file; false when it is missing, unreadable or larger
// than `max` (then nothing is read, and `tooLarge`, when given, is set).
// With `unsafe` given, the opened file must also belong to the user or root
// and not be writable by others; when not, `*unsafe` is set.
bool readSmallFile(const std::string& path, size_t max, std::string& bytes,
                   bool* tooLarge = nullptr, bool* unsafe = nullptr);

}  // namespace signing
