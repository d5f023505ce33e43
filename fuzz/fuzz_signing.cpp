// Fuzzes every parser of the signing layer: public key files, signature
// files, trusted comments of each kind, keyring data and build list data,
// and the checks over them with one fixed trusted root. The first byte picks
// the parser; the rest is its input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "signing/Checks.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

const signing::Trust& fixedTrust() {
    // Built once per process from a fresh key pair. The secret key goes out of scope at once, so
    // no fuzz input can carry a signature made by this root.
    static signing::Trust trust = [] {
        signing::Trust t;
        signing::PublicKey pub;
        signing::SecretKey sec;
        check(signing::generateKeyPair(pub, sec));
        t.addRoot(pub);
        return t;
    }();
    return trust;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the parser (data[0] % 6) and the rest is its text, so empty input has
    // nothing to pick with.
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string error;
    switch (data[0] % 6) {
        case 0: {
            signing::PublicKey key;
            // Round trip: a key that was accepted, written again by publicKeyFile, must parse back
            // to the same id and key bytes.
            if (signing::parsePublicKeyFile(text, key, error)) {
                signing::PublicKey again;
                check(signing::parsePublicKeyFile(signing::publicKeyFile(key), again, error));
                check(again.id == key.id && again.key == key.key);
            }
            signing::SecretKey sec;
            // The result is ignored; the only thing checked here is that parsing any text returns
            // without aborting.
            signing::parseSecretKeyFile(text, sec, error);
            break;
        }
        case 1: {
            signing::Signature sig;
            const bool ok = signing::parseSignatureFile(text, sig, error);
            // An accepted signature file is never longer than kMaxSignatureFile.
            check(!ok || text.size() <= signing::kMaxSignatureFile);
            if (ok) {
                signing::Signature again;
                check(signing::parseSignatureFile(signing::signatureFile(sig), again, error));
                check(again.trustedComment == sig.trustedComment);
            }
            // Nothing the fixed root did not sign passes the checks.
            signing::BuildFacts f;
            f.serial = 1;
            f.asked = 1;
            f.fileBuild = 1;
            f.haveSignature = true;
            f.signatureText = text;
            // Even with all three Hatches flags set, text the fixed root never signed must fail
            // both the build check and the list check.
            check(!signing::checkBuild(fixedTrust(), f, signing::Hatches{true, true, true}).ok);
            signing::ListFacts l;
            l.serial = 1;
            l.signatureText = text;
            check(!signing::checkList(fixedTrust(), l, signing::Hatches{true, true, true}).ok);
            break;
        }
        case 2: {
            signing::BirdComment b;
            if (signing::parseBirdComment(text, b)) {
                signing::BirdComment again;
                check(signing::parseBirdComment(signing::birdComment(b), again));
                // Comparing the four fields one by one shows that parse and print agree on
                // everything the comment carries.
                check(again.build == b.build && again.sec == b.sec && again.serial == b.serial &&
                      again.fingerprint == b.fingerprint);
            }
            signing::ListComment l;
            signing::parseListComment(text, l);
            signing::FixComment x;
            signing::parseFixComment(text, x);
            signing::KeysComment k;
            // An accepted keys comment always has a non-zero version.
            if (signing::parseKeysComment(text, k)) check(k.version != 0);
            break;
        }
        case 3: {
            signing::Keyring ring;
            if (signing::parseKeyringData(text, ring, error)) {
                signing::Keyring again;
                check(signing::parseKeyringData(signing::keyringData(ring), again, error));
                // Writing a parsed keyring and reading it back keeps its key count and its revoked
                // list.
                check(again.keys.size() == ring.keys.size() && again.revoked == ring.revoked);
            }
            break;
        }
        case 4: {
            signing::SignedBuildList list;
            const bool ok = signing::parseListData(text, list, error);
            check(!ok || text.size() <= signing::kMaxListData);
            break;
        }
        default: {
            signing::KeyId id;
            // Any key id that parses prints back as exactly 16 characters.
            if (signing::parseKeyIdText(text, id)) check(signing::keyIdText(id).size() == 16);
            std::string bytes;
            // Decoding is limited to 4096 bytes. Encoding the result must give back the input
            // exactly, so only text in its one canonical form may be accepted.
            if (signing::fromBase64(text, bytes, 4096)) {
                check(bytes.size() <= 4096);
                check(signing::toBase64(bytes) == text);
            }
            break;
        }
    }
    return 0;
}
