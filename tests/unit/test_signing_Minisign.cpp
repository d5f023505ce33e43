// Keys and signatures in minisign's formats: round trips, the refusals that
// matter (prehashed only, size bound, altered bytes or comment), key IDs as
// minisign shows them, and files written by Debian's minisign itself.
#include "signing/Minisign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using namespace signing;

namespace {

// Each instance generates a fresh key pair, so two Pairs in one test hold unrelated keys; the
// check is an EXPECT, so a failed generation is reported without stopping the test.
struct Pair {
    PublicKey pub;
    SecretKey sec;
    Pair() { EXPECT_TRUE(generateKeyPair(pub, sec)); }
};

// Reads the whole file in binary mode, so line ends reach the parsers exactly as written.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream flushes and closes at the end of the statement, before any later read or
// minisign call sees the file.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// The eight bytes are read as one little-endian number and printed most significant first, so
// bytes C7 CB CC 80 E7 29 EA C2 give C2EA29E780CCCBC7. Parsing accepts lowercase but refuses empty
// text, 15 or 17 digits, and a non-hex digit.
TEST(Minisign, KeyIdIsLittleEndianHex) {
    KeyId id{{0xC7, 0xCB, 0xCC, 0x80, 0xE7, 0x29, 0xEA, 0xC2}};
    EXPECT_EQ(keyIdText(id), "C2EA29E780CCCBC7");
    KeyId back{};
    ASSERT_TRUE(parseKeyIdText("c2ea29e780cccbc7", back));
    EXPECT_EQ(back, id);
    for (const char* bad : {"", "C2EA29E780CCCBC", "C2EA29E780CCCBCG", "C2EA29E780CCCBC70"})
        EXPECT_FALSE(parseKeyIdText(bad, back)) << bad;
}

// The third argument bounds the decoded size. Refused: a byte outside the alphabet, a last
// character whose bits dropped by the padding are not zero, missing padding, and embedded
// whitespace.
TEST(Minisign, Base64IsCanonicalOnly) {
    std::string bytes;
    ASSERT_TRUE(fromBase64("aGVsbG8=", bytes, 16));
    EXPECT_EQ(bytes, "hello");
    for (const std::string& bad : {std::string("a\xa3VsbG8=", 8), std::string("aGVsbG9="),
                                   std::string("aGVsbG8"), std::string("aGVs bG8=")})
        EXPECT_FALSE(fromBase64(bad, bytes, 16)) << bad;
    EXPECT_FALSE(fromBase64("aGVsbG8=", bytes, 4));  // more than asked for
}

TEST(Minisign, KeyFilesRoundTrip) {
    Pair p;
    PublicKey pub;
    std::string error;
    ASSERT_TRUE(parsePublicKeyFile(publicKeyFile(p.pub), pub, error)) << error;
    EXPECT_EQ(pub.id, p.pub.id);
    EXPECT_EQ(pub.key, p.pub.key);
    SecretKey sec;
    ASSERT_TRUE(parseSecretKeyFile(secretKeyFile(p.sec), sec, error)) << error;
    EXPECT_EQ(sec.key, p.sec.key);

    // Each refused text breaks one rule: a comment with no key line, a first line without the
    // comment prefix, a key line four characters short, a line after the key, and an oversized
    // blob.
    const std::string line = publicKeyLine(p.pub);
    for (const std::string& bad :
         {std::string("untrusted comment: x\n"), "no comment\n" + line + "\n",
          "untrusted comment: x\n" + line.substr(0, line.size() - 4) + "\n",
          "untrusted comment: x\n" + line + "\nextra\n", std::string(5000, 'A')})
        EXPECT_FALSE(parsePublicKeyFile(bad, pub, error)) << bad;
}

TEST(Minisign, SignatureVerifiesAndRefusesEveryAlteration) {
    Pair p, other;
    const std::string data = "bird\x01\x01 some firmware bytes";
    Signature sig;
    ASSERT_TRUE(sign(p.sec, data, "lvbird build=7 sec=2", sig));
    Signature parsed;
    std::string error;
    ASSERT_TRUE(parseSignatureFile(signatureFile(sig), parsed, error)) << error;
    EXPECT_EQ(parsed.trustedComment, "lvbird build=7 sec=2");
    EXPECT_TRUE(verify(p.pub, parsed, data));

    // Flipping one data bit, another key, an edited trusted comment and an edited global signature
    // each fail; the global signature covers the trusted comment, so editing only the comment is
    // enough.
    std::string altered = data;
    altered[6] ^= 1;
    EXPECT_FALSE(verify(p.pub, parsed, altered));
    EXPECT_FALSE(verify(other.pub, parsed, data));
    Signature comment = parsed;
    comment.trustedComment = "lvbird build=7 sec=3";
    EXPECT_FALSE(verify(p.pub, comment, data));
    Signature global = parsed;
    global.globalSignature[0] ^= 1;
    EXPECT_FALSE(verify(p.pub, global, data));
    // A trusted comment must stay on one line of the file, so a newline in it is refused.
    EXPECT_FALSE(sign(p.sec, data, "two\nlines", sig));
}

TEST(Minisign, SignatureFileShapes) {
    Pair p;
    Signature sig;
    ASSERT_TRUE(sign(p.sec, std::string("x"), "lvbird build=1", sig));
    const std::string good = signatureFile(sig);
    Signature out;
    std::string error;
    // Windows line ends are taken as well.
    std::string crlf;
    for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(parseSignatureFile(crlf, out, error)) << error;

    // The legacy (not prehashed) "Ed" form is refused.
    std::string raw;
    // l2 and e2 bound the second line, the base64 blob; 74 bytes is a two-byte algorithm tag, an
    // eight-byte key ID and a 64-byte signature. Changing the tag's second byte to 'd' gives the
    // legacy tag at the same length.
    const size_t l2 = good.find('\n') + 1, e2 = good.find('\n', l2);
    ASSERT_TRUE(fromBase64(good.substr(l2, e2 - l2), raw, 74));
    raw[1] = 'd';
    const std::string legacy = good.substr(0, l2) + toBase64(raw) + good.substr(e2);
    EXPECT_FALSE(parseSignatureFile(legacy, out, error));
    EXPECT_EQ(error, "not a prehashed (ED) signature");

    // Trailing padding alone pushes an otherwise valid file past the size bound.
    EXPECT_FALSE(parseSignatureFile(good + std::string(4097, ' '), out, error));
    EXPECT_EQ(error, "signature too large");
    // l3 starts the trusted comment line: the file is cut just before it, then that line loses its
    // prefix.
    const size_t l3 = good.find("trusted comment: ", e2);
    EXPECT_FALSE(parseSignatureFile(good.substr(0, l3), out, error));
    EXPECT_FALSE(parseSignatureFile(good.substr(0, l3) + "comment: x\n" +
                                        good.substr(good.find('\n', l3) + 1),
                                    out, error));
}

// Debian's minisign signs (prehashed by default) and verifies in both
// directions with our formats.
TEST(Minisign, InteroperatesWithMinisignTool) {
    // Skipped, not failed, when no minisign answers; tool output is discarded.
    if (std::system("minisign -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign not installed";
    char dirTemplate[] = "/tmp/minisign_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string data = "firmware bytes\n";
    writeFile(dir + "/f", data);

    // Signed by minisign, verified by us.
    ASSERT_EQ(std::system(("cd " + dir + " && minisign -G -W -p m.pub -s m.key >/dev/null && "
                           "minisign -S -s m.key -m f -t 'lvbird build=9 sec=1' >/dev/null")
                              .c_str()),
              0);
    PublicKey mpub;
    Signature msig;
    std::string error;
    ASSERT_TRUE(parsePublicKeyFile(readFile(dir + "/m.pub"), mpub, error)) << error;
    ASSERT_TRUE(parseSignatureFile(readFile(dir + "/f.minisig"), msig, error)) << error;
    EXPECT_EQ(msig.trustedComment, "lvbird build=9 sec=1");
    EXPECT_TRUE(verify(mpub, msig, data));
    // minisign's unencrypted secret key signs for us too.
    SecretKey msec;
    // The key was made with -W, so it has no password; its ID must match the public key's.
    ASSERT_TRUE(parseSecretKeyFile(readFile(dir + "/m.key"), msec, error)) << error;
    EXPECT_EQ(msec.id, mpub.id);

    // Signed by us, verified by minisign; a changed byte fails there as well.
    Pair p;
    Signature sig;
    ASSERT_TRUE(sign(p.sec, data, "lvbird build=9 sec=1", sig));
    // f.minisig is where minisign -Vq looks for the signature of f when given no path.
    writeFile(dir + "/f.minisig", signatureFile(sig));
    writeFile(dir + "/o.pub", publicKeyFile(p.pub));
    writeFile(dir + "/o.key", secretKeyFile(p.sec));
    EXPECT_EQ(std::system(("minisign -Vq -p " + dir + "/o.pub -m " + dir + "/f").c_str()), 0);
    // minisign signs with our secret key file.
    EXPECT_EQ(std::system(("cd " + dir + " && minisign -S -s o.key -m f -t t >/dev/null && " +
                           "minisign -Vq -p o.pub -m f")
                              .c_str()),
              0);
    // A changed byte and a missing newline must make minisign exit nonzero.
    writeFile(dir + "/f", "firmware bytes!");
    EXPECT_NE(std::system(("minisign -Vq -p " + dir + "/o.pub -m " + dir + "/f 2>/dev/null").c_str()),
              0);
    // Reached only when every ASSERT above passed, since a failed ASSERT returns from the test.
    std::system(("rm -rf " + dir).c_str());
}
