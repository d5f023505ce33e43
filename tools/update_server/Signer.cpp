/*
 * Holds the server's secret keys and turns catalog content into minisign signature files. Load
 * must run before anything is signed: it starts the signing library and loads up to two keys, and
 * the list key falls back to a copy of the build key. BuildSignature prefers a publisher's
 * signature file beside the build, else it signs the bytes with a comment naming the build and its
 * security counter. ListSignature signs list and recovery data with a caller's comment, whose
 * expiry comes from Expires.
 */
#include "Signer.h"

#include <ctime>

#include "firmware/BirdFile.h"
#include "signing/Comments.h"
#include "signing/Trust.h"

namespace {

bool loadKey(const std::string& path, std::unique_ptr<signing::SecretKey>& key,
             std::string& error) {
    // Both failures leave a message in error that names the key file's path.
    std::string text;
    if (!signing::readSmallFile(path, signing::kMaxKeyFile, text)) {
        error = "cannot read " + path;
        return false;
    }
    key.reset(new signing::SecretKey());
    if (!signing::parseSecretKeyFile(text, *key, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace

bool Signer::Load(const std::string& signKey, const std::string& listKey, long listDays,
                  const std::string& keyringDir, std::string& error) {
    // The library must start before any key is parsed or used.
    if (!signing::init()) {
        error = "libsodium does not start";
        return false;
    }
    // An empty path leaves that key unset, so a server may sign builds only, lists only, both or
    // nothing.
    if (!signKey.empty() && !loadKey(signKey, build_, error)) return false;
    if (!listKey.empty() && !loadKey(listKey, list_, error)) return false;
    // Without its own list key, lists are signed with a separate copy of the build key.
    if (!list_ && build_) list_.reset(new signing::SecretKey(*build_));
    listDays_ = listDays;
    keyrings_ = keyringDir;
    return true;
}

std::string Signer::BuildSignature(const std::string& birdPath, const std::string& bytes,
                                   uint32_t commentBuild) const {
    std::string published;
    // The publisher's file is returned as read; it is skipped whenever commentBuild is set, so
    // other-build gets a signature made now.
    if (commentBuild == 0 &&
        signing::readSmallFile(birdPath + ".minisig", 1u << 20, published))
        return published;
    if (!build_) return "";
    signing::BirdComment c;
    try {
        // Parsing the bytes as a BIRD file gives the comment's build number; bytes that do not
        // parse give no signature.
        const BirdFile file(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), birdPath);
        c.build = file.GetBuild();
    } catch (const std::exception&) {
        return "";
    }
    if (commentBuild != 0) c.build = commentBuild;
    // The security counter: ROOT/SSSSSSSS/NNN.sec (a decimal number), else 0.
    std::string secText;
    // Strips the 5-character ".bird" suffix, e.g. 12.bird gives 12.sec; the counter must fit in 32
    // bits.
    const std::string secPath = birdPath.substr(0, birdPath.size() - 5) + ".sec";
    uint64_t sec = 0;
    if (signing::readSmallFile(secPath, 32, secText)) {
        while (!secText.empty() && (secText.back() == '\n' || secText.back() == '\r'))
            secText.pop_back();
        if (signing::parseDecimal(secText, 0xFFFFFFFFull, sec)) c.sec = uint32_t(sec);
    }
    signing::Signature sig;
    if (!signing::sign(*build_, bytes, signing::birdComment(c), sig)) return "";
    return signing::signatureFile(sig);
}

std::string Signer::ListSignature(const std::string& data, const std::string& comment) const {
    signing::Signature sig;
    if (!list_ || !signing::sign(*list_, data, comment, sig)) return "";
    return signing::signatureFile(sig);
}

int64_t Signer::Expires(long shiftDays) const {
    // Now plus listDays_+shiftDays whole days: 7 days gives now + 604800 s.
    return int64_t(std::time(nullptr)) + int64_t(listDays_ + shiftDays) * 86400;
}

uint64_t Signer::ListSequence(const Catalog& catalog, const std::string& root, uint32_t serial) {
    std::string text;
    uint64_t seq = 0;
    if (signing::readSmallFile(root + "/" + Catalog::SerialName(serial) + "/list.seq", 32, text)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // A list.seq that does not parse falls back to the newest build number, like a missing
        // one; no builds gives 0.
        if (signing::parseDecimal(text, UINT64_MAX, seq)) return seq;
    }
    const auto builds = catalog.Builds(serial);
    return builds.empty() ? 0 : builds.rbegin()->first;
}
