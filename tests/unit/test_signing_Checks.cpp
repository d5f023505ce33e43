// The decisions over BIRD files, build lists and recovery answers: a table
// of refusals with their exact first lines, the hatches, and keyrings that
// rotate, revoke and never go back.
#include "signing/Checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace signing;

namespace {

// Each Pair makes a fresh key pair, so a test trusts only the keys it adds. signText signs data
// with a comment and returns the signature file text.
struct Pair {
    PublicKey pub;
    SecretKey sec;
    Pair() { EXPECT_TRUE(generateKeyPair(pub, sec)); }
    std::string signText(const std::string& data, const std::string& comment) const {
        Signature s;
        EXPECT_TRUE(sign(sec, data, comment, s));
        return signatureFile(s);
    }
};

// Every BuildFacts from facts() points into this buffer, so its static lifetime keeps those
// pointers valid.
const std::string kData = std::string("bird\x01\x01", 6) + "firmware";

// asked and fileBuild default to 12 and haveSignature follows from a non-empty sig. list and floor
// keep their defaults unless a case sets them.
BuildFacts facts(const std::string& sig, uint32_t asked = 12, uint32_t fileBuild = 12) {
    BuildFacts f;
    f.serial = 0x40F5849A;
    f.asked = asked;
    f.fileBuild = fileBuild;
    f.data = reinterpret_cast<const uint8_t*>(kData.data());
    f.size = kData.size();
    f.haveSignature = !sig.empty();
    f.signatureText = sig;
    return f;
}

}  // namespace

TEST(Checks, BuildRefusalsHaveTheirExactLines) {
    Pair root, stranger;
    Trust trust;
    trust.addRoot(root.pub);
    const std::string id = keyIdText(stranger.pub.id);
    std::string altered = kData;
    // Flipping one bit makes a signature over other bytes, while the facts still carry kData, so
    // the content check fails.
    altered[7] ^= 1;
    const std::string alteredSig = root.signText(altered, "lvbird build=12 sec=0");
    // The list holds only build 11, so build 12 is refused as not in it.
    SignedBuildList list{{11, {"1.0.0", 0}}};

    struct Case {
        const char* name;
        BuildFacts f;
        const char* line;
    };
    // Each comment binds the signature to a build, security level, device or chip. The cases'
    // order matters, since list and floor are set below on indexes 9 and 10.
    std::vector<Case> cases = {
        {"unsigned", facts(""), "Build 12 for 40F5849A is not signed"},
        {"unknown key", facts(stranger.signText(kData, "lvbird build=12")),
         "Signature check failed for build 12 of 40F5849A: unknown key "},
        {"altered bytes", facts(alteredSig),
         "Signature check failed for build 12 of 40F5849A: the bytes do not match"},
        {"other build", facts(root.signText(kData, "lvbird build=11 sec=0")),
         "Signature check failed for build 12 of 40F5849A: signed for build 11"},
        {"file's own build differs", facts(root.signText(kData, "lvbird build=12"), 12, 13),
         "Signature check failed for build 12 of 40F5849A: signed for build 12"},
        {"other device", facts(root.signText(kData, "lvbird build=12 sn=11111111")),
         "Signature check failed for build 12 of 40F5849A: signed for device 11111111"},
        {"malformed chip", facts(root.signText(kData, "lvbird build=12 fp=00000001-2-3-4")),
         "Signature check failed for build 12 of 40F5849A: the signature is not for a BIRD file"},
        {"chip named, none known",
         facts(root.signText(kData, "lvbird build=12 fp=00000001-00000002-00000003-00000004")),
         "Signature check failed for build 12 of 40F5849A: signed for another chip"},
        {"not a BIRD comment", facts(root.signText(kData, "lvlist sn=40F5849A seq=1 expires=9")),
         "Signature check failed for build 12 of 40F5849A: the signature is not for a BIRD file"},
        {"not in list", facts(root.signText(kData, "lvbird build=12")),
         "Build 12 is not in the signed build list of 40F5849A"},
        {"below floor", facts(root.signText(kData, "lvbird build=12 sec=2")),
         "Build 12 of 40F5849A is below its security floor (2 < 3)"},
    };
    cases[9].f.list = &list;
    cases[10].f.floor = 3;
    // facts("x") claims a signature with junk text; the too-large flag must be reported before
    // that text is ever parsed.
    BuildFacts huge = facts("x");
    huge.signatureTooLarge = true;
    cases.push_back({"huge signature", huge,
                     "Signature check failed for build 12 of 40F5849A: signature too large"});
    for (const Case& c : cases) {
        const CheckResult r = checkBuild(trust, c.f, Hatches());
        EXPECT_FALSE(r.ok) << c.name;
        // rfind(line, 0) == 0 tests for a prefix, since some messages go on after the line, e.g.
        // with the unknown key's id.
        EXPECT_EQ(r.message.rfind(c.line, 0), 0u) << c.name << ": " << r.message;
        EXPECT_EQ(r.hint.rfind("hint: ", 0), 0u) << c.name;
    }
    // The unknown key is named as minisign names it.
    EXPECT_NE(checkBuild(trust, cases[1].f, Hatches()).message.find(id), std::string::npos);
}

TEST(Checks, GoodBuildAndTheHatches) {
    Pair root;
    Trust trust;
    trust.addRoot(root.pub);
    BuildFacts good = facts(root.signText(kData, "lvbird build=12 sec=4 sn=40F5849A"));
    // sec=4 against a floor of 4 passes, so a build that meets the floor exactly is accepted.
    good.floor = 4;
    CheckResult r = checkBuild(trust, good, Hatches());
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(r.isSigned);
    EXPECT_EQ(r.signer, root.pub.id);
    EXPECT_EQ(r.sec, 4u);
    EXPECT_TRUE(r.warnings.empty());

    // A file named by path (no build asked) takes its own info block.
    EXPECT_TRUE(checkBuild(trust, facts(good.signatureText, 0, 12), Hatches()).ok);

    Hatches unsignedOk;
    unsignedOk.allowUnsigned = true;
    r = checkBuild(trust, facts(""), unsignedOk);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.isSigned);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].rfind("warning: ", 0), 0u);
    // The hatch for a missing signature does not excuse a bad one.
    std::string altered = kData;
    altered[0] = 'B';
    BuildFacts bad = facts(root.signText(altered, "lvbird build=12"));
    // The three hatches are set in field order; even all of them together do not pass a signature
    // over other bytes.
    Hatches all{true, true, true};
    EXPECT_FALSE(checkBuild(trust, bad, all).ok);

    BuildFacts low = facts(root.signText(kData, "lvbird build=12 sec=1"));
    low.floor = 2;
    Hatches rollback;
    rollback.allowRollback = true;
    // sec 1 below a floor of 2 passes only with allowRollback, and it leaves one warning.
    r = checkBuild(trust, low, rollback);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.warnings.size(), 1u);
}

TEST(Checks, BuildListsExpireAndNeverGoBack) {
    Pair root;
    Trust trust;
    trust.addRoot(root.pub);
    // Each list line reads build;version;sec, so build 13 carries sec 2.
    const std::string data = "12;1.2.0;1\n13;1.3.0;2\n";
    const int64_t now = 2000000000;
    auto list = [&](const std::string& comment, const std::string& bytes) {
        ListFacts f;
        f.serial = 0x40F5849A;
        f.data = bytes;
        f.signatureText = root.signText(bytes, comment);
        f.now = now;
        return f;
    };
    ListResult r = checkList(trust, list("lvlist sn=40F5849A seq=5 expires=2000000100", data), Hatches());
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.seq, 5u);
    ASSERT_EQ(r.list.size(), 2u);
    EXPECT_EQ(r.list.at(13).sec, 2u);

    // The list expired 10000 s before now. A grace of one day, 86400 s, covers that, and so does
    // allowExpired.
    ListFacts expired = list("lvlist sn=40F5849A seq=5 expires=1999990000", data);
    r = checkList(trust, expired, Hatches());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "Build list for 40F5849A expired 2033-05-18 00:46:40 UTC; this computer's clock "
              "reads 2033-05-18 03:33:20 UTC");
    Hatches expiredOk;
    expiredOk.allowExpired = true;
    EXPECT_TRUE(checkList(trust, expired, expiredOk).ok);
    trust.setGraceDays(1);
    EXPECT_TRUE(checkList(trust, expired, Hatches()).ok);
    trust.setGraceDays(0);

    ListFacts replay = list("lvlist sn=40F5849A seq=4 expires=2000000100", data);
    replay.seen = true;
    replay.seenSeq = 5;
    // A lower sequence is refused even with allowExpired set.
    r = checkList(trust, replay, expiredOk);
    EXPECT_EQ(r.message,
              "Build list for 40F5849A is older than one already seen (sequence 4 < 5)");
    ListFacts same = list("lvlist sn=40F5849A seq=5 expires=2000000100", "12;1.2.0;1\n");
    same.seen = true;
    same.seenSeq = 5;
    // The same sequence with other bytes is refused; it passes only when the hash of its data
    // equals the seen hash.
    same.seenHash = dataHash(data);
    EXPECT_FALSE(checkList(trust, same, Hatches()).ok);
    same.seenHash = dataHash(same.data);
    EXPECT_TRUE(checkList(trust, same, Hatches()).ok);

    EXPECT_EQ(checkList(trust, list("lvlist sn=11111111 seq=5 expires=2000000100", data), Hatches())
                  .message,
              "Signature check failed for the build list of 40F5849A: signed for device 11111111");
}

TEST(Checks, RecoveryAnswers) {
    Pair root;
    Trust trust;
    trust.addRoot(root.pub);
    FixFacts f;
    f.fingerprint = {1, 2, 3, 4};
    f.data = "40F5849A\n12\n";
    // now 100 is before expires=200, while late.now = 300 is after it.
    f.now = 100;
    f.haveSignature = true;
    f.signatureText =
        root.signText(f.data, "lvfix fp=00000001-00000002-00000003-00000004 expires=200");
    EXPECT_TRUE(checkFix(trust, f, Hatches()).ok);
    FixFacts other = f;
    other.fingerprint = {1, 2, 3, 5};
    EXPECT_EQ(checkFix(trust, other, Hatches()).message,
              "Signature check failed for the recovery answer for "
              "00000001-00000002-00000003-00000005: signed for another chip");
    FixFacts late = f;
    late.now = 300;
    EXPECT_EQ(checkFix(trust, late, Hatches()).message.rfind(
                  "Recovery answer for 00000001-00000002-00000003-00000004 expired ", 0),
              0u);
    FixFacts none = f;
    none.haveSignature = false;
    EXPECT_FALSE(checkFix(trust, none, Hatches()).ok);
}

TEST(Checks, KeyringsRotateRevokeAndNeverGoBack) {
    Pair root, release1, root2, release2;
    Trust trust;
    trust.addRoot(root.pub);
    Keyring k1;
    // Keyring 1 brings a release key and a second root, which alone may sign the next keyring.
    k1.keys = {{Role::Release, release1.pub}, {Role::Root, root2.pub}};
    const std::string d1 = keyringData(k1);
    std::string error;
    // Not signed by a trusted root, or not version 1: refused.
    EXPECT_FALSE(trust.advance(d1, release1.signText(d1, "lvkeys version=1"), error));
    EXPECT_FALSE(trust.advance(d1, root.signText(d1, "lvkeys version=2"), error));
    ASSERT_TRUE(trust.advance(d1, root.signText(d1, "lvkeys version=1"), error)) << error;
    EXPECT_EQ(trust.keyring().version, 1u);

    PublicKey found;
    EXPECT_EQ(trust.find(release1.pub.id, Use::Build, found), Trust::Found);
    // The release key is found for builds but Unknown for lists, so a key's role limits what it
    // may sign.
    EXPECT_EQ(trust.find(release1.pub.id, Use::List, found), Trust::Unknown);

    // Keyring 2 must be signed by a root of keyring 1, not the old root.
    Keyring k2;
    k2.keys = {{Role::Release, release2.pub}};
    k2.revoked = {release1.pub.id};
    const std::string d2 = keyringData(k2);
    // Once keyring 1 is in force, the first root can no longer sign its successor.
    EXPECT_FALSE(trust.advance(d2, root.signText(d2, "lvkeys version=2"), error));
    ASSERT_TRUE(trust.advance(d2, root2.signText(d2, "lvkeys version=2"), error)) << error;
    EXPECT_EQ(trust.find(release1.pub.id, Use::Build, found), Trust::Revoked);
    EXPECT_EQ(trust.find(release2.pub.id, Use::Build, found), Trust::Found);
    // Keyring 1 again is going back.
    EXPECT_FALSE(trust.advance(d1, root.signText(d1, "lvkeys version=1"), error));
    EXPECT_EQ(trust.keyring().version, 2u);

    const std::string sig = release1.signText(kData, "lvbird build=12");
    // A build signed by a revoked key is refused with the key named in the message.
    EXPECT_EQ(checkBuild(trust, facts(sig), Hatches()).message,
              "Signature check failed for build 12 of 40F5849A: key " +
                  keyIdText(release1.pub.id) + " is revoked");
}
