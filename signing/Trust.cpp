/*
 * Holds the roots a device starts from and its current keyring, and answers which public key may
 * check a given signature. find consults revocations first, then roots, then keyring keys whose
 * role fits the use. advance moves the keyring forward one version at a time. Each new keyring
 * must carry the next version in its signed comment and be signed by a known root: one of the
 * added roots for the first, a root-role key of the current keyring later. Its revocations are
 * merged with all earlier ones. ring changes only when advance succeeds.
 */
#include "Trust.h"

#include <algorithm>

#include "Comments.h"

namespace signing {

std::vector<std::string> Trust::defaultFolders(const std::string& home) {
    // The system folder is always listed; the home folder is added only for a nonempty home.
    std::vector<std::string> folders{"/etc/morvanex/trust"};
    if (!home.empty()) folders.push_back(home + "/.morvanex/trust");
    return folders;
}

void Trust::addRoot(const PublicKey& key, const std::string& path) {
    // Only an exact duplicate (same id and key) is skipped. Two keys sharing an id are both kept,
    // and find returns the first.
    for (const TrustedRoot& r : roots)
        if (r.key.id == key.id && r.key.key == key.key) return;
    roots.push_back({key, path});
}

bool Trust::revokedId(const KeyId& id) const {
    return ring.revoked.count(id) != 0;
}

Trust::Lookup Trust::find(const KeyId& id, Use use, PublicKey& key) const {
    // A revoked id fails even when it belongs to a root. Roots match any use by id alone, and
    // root-role keyring keys fit every use. `key` is written only on Found.
    if (revokedId(id)) return Revoked;
    for (const TrustedRoot& r : roots)
        if (r.key.id == id) {
            key = r.key;
            return Found;
        }
    for (const KeyringKey& k : ring.keys) {
        if (k.key.id != id) continue;
        const bool fits = k.role == Role::Root || (use == Use::Build && k.role == Role::Release) ||
                          (use == Use::List && k.role == Role::List);
        if (fits) {
            key = k.key;
            return Found;
        }
    }
    return Unknown;
}

bool Trust::advance(const std::string& data, const std::string& sigText, std::string& error) {
    Signature sig;
    if (!parseSignatureFile(sigText, sig, error)) return false;
    KeysComment comment;
    if (!parseKeysComment(sig.trustedComment, comment)) {
        error = "the keyring's signature is not for a keyring";
        return false;
    }
    // With ring version 3, only version 4 passes, so both a replayed and a skipped keyring fail.
    if (comment.version != ring.version + 1) {
        error = "keyring version " + std::to_string(comment.version) + " does not follow " +
                std::to_string(ring.version);
        return false;
    }
    if (revokedId(sig.id)) {
        error = "keyring " + std::to_string(comment.version) + " is signed by revoked key " +
                keyIdText(sig.id);
        return false;
    }
    // The first keyring is signed by a trusted root; each later one by a
    // root that the keyring before it names.
    const PublicKey* signer = nullptr;
    // At version 0 the keyring has no keys, so only the added roots can sign the first keyring.
    if (ring.version == 0) {
        for (const TrustedRoot& r : roots)
            if (r.key.id == sig.id) signer = &r.key;
    } else {
        for (const KeyringKey& k : ring.keys)
            if (k.role == Role::Root && k.key.id == sig.id) signer = &k.key;
    }
    if (!signer) {
        error = "keyring " + std::to_string(comment.version) + " is signed by unknown key " +
                keyIdText(sig.id);
        return false;
    }
    // verify checks both signatures, so the keyring bytes and the version in the comment are each
    // bound to the signer.
    if (!verify(*signer, sig, data)) {
        error = "keyring " + std::to_string(comment.version) + ": the bytes do not match";
        return false;
    }
    Keyring next;
    if (!parseKeyringData(data, next, error)) return false;
    // parseKeyringData left the version at next's default of 0; the signed comment's version
    // replaces it.
    next.version = comment.version;
    // Revocations stay: a key revoked once is never trusted again.
    next.revoked.insert(ring.revoked.begin(), ring.revoked.end());
    ring = std::move(next);
    return true;
}

}  // namespace signing
