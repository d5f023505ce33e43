/*
 * Decides whether a BIRD file, a device's build list or a recovery answer may be used, and returns
 * a result with a refusal message and hint or with warnings. Each check first runs verifySigner
 * (size bound, parse, key lookup, comment verification), then compares the fields of the parsed
 * `trustedComment` with the facts it was given, and only then verifies the data bytes. The
 * `Hatches` flags relax the unsigned, expired and rollback checks. A failing signature, key,
 * comment or data check always refuses.
 */
#include "Checks.h"

#include <sodium.h>

#include <cstdio>
#include <ctime>

namespace signing {

namespace {

// Fixed-width upper-case hex of a serial or build, e.g. 0x1A2B gives "00001A2B".
std::string hex8(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// Parses and verifies a signature for `use`; on failure `reason` is the
// tail of the message ("unknown key ...", "the bytes do not match", ...).
// Parses the signature, finds its key, and checks that the trusted comment
// is the signer's. The data is checked apart (checkData), after the comment
// has said what the signature is for: a genuine signature of another build
// is then named as such.
bool verifySigner(const Trust& trust, Use use, const std::string& sigText, bool tooLarge,
                  Signature& sig, PublicKey& key, std::string& reason) {
    // A signature marked too large by the download is refused before parsing, as is any text
    // longer than the bound.
    if (tooLarge || sigText.size() > kMaxSignatureFile) {
        reason = "signature too large";
        return false;
    }
    std::string error;
    if (!parseSignatureFile(sigText, sig, error)) {
        reason = error;
        return false;
    }
    // Only `Found` lets the check go on; a revoked key and an unknown key each give their own
    // message.
    switch (trust.find(sig.id, use, key)) {
        case Trust::Revoked:
            reason = "key " + keyIdText(sig.id) + " is revoked";
            return false;
        case Trust::Unknown:
            reason = "unknown key " + keyIdText(sig.id);
            return false;
        case Trust::Found:
            break;
    }
    if (!verifyComment(key, sig)) {
        reason = "the bytes do not match";
        return false;
    }
    return true;
}

bool checkData(const PublicKey& key, const Signature& sig, const uint8_t* data, size_t size,
               const DataHash* hash, std::string& reason) {
    // A hash already computed by the caller is reused, so a large build's bytes are not hashed a
    // second time.
    if (verifyData(key, sig, hash ? *hash : hashOf(data, size))) return true;
    reason = "the bytes do not match";
    return false;
}

bool verifySignature(const Trust& trust, Use use, const std::string& sigText, bool tooLarge,
                     const uint8_t* data, size_t size, Signature& sig, std::string& reason) {
    PublicKey key;
    return verifySigner(trust, use, sigText, tooLarge, sig, key, reason) &&
           checkData(key, sig, data, size, nullptr, reason);
}

// Builds a failed result (`ok` stays false) and prefixes the hint with "hint: ", the form the
// caller shows.
CheckResult refuse(const std::string& message, const std::string& hint) {
    CheckResult r;
    r.message = message;
    r.hint = "hint: " + hint;
    return r;
}

const char* kSigHint =
    "nothing was written; get the build and its signature again from the publisher's server, "
    "or check which keys are trusted (lvctl trust)";

// The expiry with the grace days of the policy; true when still valid.
bool fresh(int64_t expires, uint32_t graceDays, int64_t now) {
    // The grace days extend the expiry, e.g. expires 1000 with 2 grace days stays valid through
    // now = 1000 + 2*86400 = 173800.
    return now <= expires + int64_t(graceDays) * 86400;
}

}  // namespace

std::string timeText(int64_t unixSeconds) {
    const time_t t = time_t(unixSeconds);
    struct tm tm;
    // When the time cannot be broken down, the plain decimal seconds are shown instead.
    if (!gmtime_r(&t, &tm)) return std::to_string(unixSeconds);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

std::string dataHash(const std::string& data) {
    uint8_t hash[32];
    // An unkeyed 32-byte generic hash, written as 64 hex digits plus the terminating NUL (hence
    // 65).
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const uint8_t*>(data.data()),
                       data.size(), nullptr, 0);
    char text[65];
    sodium_bin2hex(text, sizeof text, hash, sizeof hash);
    return text;
}

CheckResult checkBuild(const Trust& trust, const BuildFacts& f, const Hatches& h) {
    // A file named only by path has `asked` 0, so the build number then comes from the file's own
    // info block.
    const uint32_t build = f.asked != 0 ? f.asked : f.fileBuild;
    const std::string what = "build " + std::to_string(build) + " of " + hex8(f.serial);
    const std::string failed = "Signature check failed for " + what + ": ";
    CheckResult r;
    // An oversized signature counts as present, so it goes to verifySigner and is refused there;
    // the unsigned hatch applies only when there is no signature at all.
    if (!f.haveSignature && !f.signatureTooLarge) {
        if (!h.allowUnsigned)
            return refuse("Build " + std::to_string(build) + " for " + hex8(f.serial) +
                              " is not signed",
                          "the publisher's signature (FILE.minisig) is missing; nothing was "
                          "written. --allow-unsigned accepts an unsigned build for this run only");
        r.warnings.push_back("warning: build " + std::to_string(build) + " for " +
                             hex8(f.serial) + " is not signed; used anyway (--allow-unsigned)");
    } else {
        Signature sig;
        PublicKey key;
        std::string reason;
        if (!verifySigner(trust, Use::Build, f.signatureText, f.signatureTooLarge, sig, key,
                          reason))
            return refuse(failed + reason, kSigHint);
        BirdComment c;
        if (!parseBirdComment(sig.trustedComment, c))
            return refuse(failed + "the signature is not for a BIRD file", kSigHint);
        // The signed build must match both the build asked for and the one in the file, e.g. asked
        // 7 with a file holding 8 is refused whichever number the signature names.
        if (c.build != build || c.build != f.fileBuild)
            return refuse(failed + "signed for build " + std::to_string(c.build), kSigHint);
        // Serial and fingerprint are checked only when the comment carries them; a
        // fingerprint-bound signature is refused when the caller has no fingerprint.
        if (c.hasSerial && c.serial != f.serial)
            return refuse(failed + "signed for device " + hex8(c.serial), kSigHint);
        if (c.hasFingerprint && (!f.haveFingerprint || c.fingerprint != f.fingerprint))
            return refuse(failed + "signed for another chip", kSigHint);
        // The data is checked last, so that a signature for another build or device is reported as
        // such rather than as mismatched bytes.
        if (!checkData(key, sig, f.data, f.size, f.hash, reason))
            return refuse(failed + reason, kSigHint);
        r.isSigned = true;
        r.signer = sig.id;
        r.sec = c.sec;
    }
    // When a verified list was served, the build must be in it, whether signed or not.
    if (f.list) {
        auto entry = f.list->find(build);
        if (entry == f.list->end())
            return refuse("Build " + std::to_string(build) + " is not in the signed build list of " +
                              hex8(f.serial),
                          "the server's signed list for this device does not offer it; nothing "
                          "was written");
        // An unsigned build takes its security counter from the list entry; a signed build keeps
        // the one from its signature.
        if (!r.isSigned) r.sec = entry->second.sec;
    }
    // An unsigned build with no list keeps sec 0, so any nonzero floor makes it a rollback, e.g.
    // sec 0 < floor 5 needs --allow-rollback.
    if (r.sec < f.floor) {
        if (!h.allowRollback)
            return refuse("Build " + std::to_string(build) + " of " + hex8(f.serial) +
                              " is below its security floor (" + std::to_string(r.sec) + " < " +
                              std::to_string(f.floor) + ")",
                          "the device already ran a build with a higher security counter; "
                          "--allow-rollback installs an older one for this run only");
        r.warnings.push_back("warning: build " + std::to_string(build) + " of " + hex8(f.serial) +
                             " is below its security floor (" + std::to_string(r.sec) + " < " +
                             std::to_string(f.floor) + "); used anyway (--allow-rollback)");
    }
    r.ok = true;
    return r;
}

ListResult checkList(const Trust& trust, const ListFacts& f, const Hatches& h) {
    ListResult r;
    const std::string subject = "the build list of " + hex8(f.serial);
    auto fail = [&](const std::string& message, const std::string& hint) {
        // Assigns only the CheckResult part of `r`, then returns a copy of the whole ListResult
        // with `ok` false.
        static_cast<CheckResult&>(r) = refuse(message, hint);
        return r;
    };
    Signature sig;
    std::string reason;
    // A build list has no unsigned hatch: a missing signature is always refused.
    if (f.signatureText.empty() && !f.signatureTooLarge)
        return fail("Build list for " + hex8(f.serial) + " is not signed", kSigHint);
    if (!verifySignature(trust, Use::List, f.signatureText, f.signatureTooLarge,
                         reinterpret_cast<const uint8_t*>(f.data.data()), f.data.size(), sig,
                         reason))
        return fail("Signature check failed for " + subject + ": " + reason, kSigHint);
    ListComment c;
    if (!parseListComment(sig.trustedComment, c))
        return fail("Signature check failed for " + subject + ": the signature is not for a list",
                    kSigHint);
    if (c.serial != f.serial)
        return fail("Signature check failed for " + subject + ": signed for device " +
                        hex8(c.serial),
                    kSigHint);
    std::string error;
    if (!parseListData(f.data, r.list, error))
        return fail("Signature check failed for " + subject + ": " + error, kSigHint);
    r.hash = dataHash(f.data);
    r.seq = c.seq;
    // Replay rule against the last list seen: a lower sequence is refused, and so is an equal
    // sequence whose data hash differs; for example, seen seq 5 refuses seq 4 and a different seq
    // 5 but accepts the same bytes at 5.
    if (f.seen && (c.seq < f.seenSeq || (c.seq == f.seenSeq && r.hash != f.seenHash)))
        return fail("Build list for " + hex8(f.serial) +
                        " is older than one already seen (sequence " + std::to_string(c.seq) +
                        (c.seq < f.seenSeq ? " < " + std::to_string(f.seenSeq)
                                           : " = " + std::to_string(f.seenSeq) + ", other bytes") +
                        ")",
                    "the server answered with a list replayed from the past; nothing was "
                    "written");
    // Freshness is checked after the replay check, so an expired list that is also older is
    // reported as replayed.
    if (!fresh(c.expires, trust.graceDays(), f.now)) {
        const std::string line = "Build list for " + hex8(f.serial) + " expired " +
                                 timeText(c.expires) + "; this computer's clock reads " +
                                 timeText(f.now);
        if (!h.allowExpired)
            return fail(line,
                        "the publisher has not renewed the list, or this computer's clock is "
                        "wrong; grace=DAYS in the trust folder's policy file or --allow-expired "
                        "(this run only) accept it");
        r.warnings.push_back("warning: " + line + "; used anyway (--allow-expired)");
    }
    r.isSigned = true;
    r.signer = sig.id;
    r.ok = true;
    return r;
}

CheckResult checkFix(const Trust& trust, const FixFacts& f, const Hatches& h) {
    const std::string fp = fingerprintText(f.fingerprint);
    const std::string subject = "the recovery answer for " + fp;
    CheckResult r;
    // An accepted unsigned recovery answer returns at once with `isSigned` false; no fingerprint
    // or expiry check applies to it.
    if (!f.haveSignature && !f.signatureTooLarge) {
        if (!h.allowUnsigned)
            return refuse("Recovery answer for " + fp + " is not signed",
                          "the server sent no signature; nothing was written. --allow-unsigned "
                          "accepts it for this run only");
        r.warnings.push_back("warning: recovery answer for " + fp +
                             " is not signed; used anyway (--allow-unsigned)");
        r.ok = true;
        return r;
    }
    Signature sig;
    std::string reason;
    if (!verifySignature(trust, Use::List, f.signatureText, f.signatureTooLarge,
                         reinterpret_cast<const uint8_t*>(f.data.data()), f.data.size(), sig,
                         reason))
        return refuse("Signature check failed for " + subject + ": " + reason, kSigHint);
    FixComment c;
    if (!parseFixComment(sig.trustedComment, c))
        return refuse("Signature check failed for " + subject +
                          ": the signature is not for a recovery answer",
                      kSigHint);
    // The whole four-word fingerprint must match the chip asked about.
    if (c.fingerprint != f.fingerprint)
        return refuse("Signature check failed for " + subject + ": signed for another chip",
                      kSigHint);
    // Unlike a build list, a recovery answer's message names only --allow-expired, though the
    // grace days from the trust settings are applied here too.
    if (!fresh(c.expires, trust.graceDays(), f.now)) {
        const std::string line = "Recovery answer for " + fp + " expired " + timeText(c.expires) +
                                 "; this computer's clock reads " + timeText(f.now);
        if (!h.allowExpired)
            return refuse(line,
                          "the publisher's answer is stale, or this computer's clock is wrong; "
                          "--allow-expired accepts it for this run only");
        r.warnings.push_back("warning: " + line + "; used anyway (--allow-expired)");
    }
    r.isSigned = true;
    r.signer = sig.id;
    r.ok = true;
    return r;
}

}  // namespace signing
