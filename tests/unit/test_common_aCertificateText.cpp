// Certificate texts: what CZMQ writes is read back; anything that is no ZPL
// document is refused without a word on standard output.
#include <czmq.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Lumivance2/common/aCertificateText.h"

namespace {

// The text CZMQ writes for a fresh pair (secret file), and its keys.
struct Written {
    std::string text, publicKey, secretKey;
};

Written writtenByCzmq() {
    char path[] = "/tmp/lvcerttext-XXXXXX";
    // mkstemp creates the file, and it is closed at once so that CZMQ can write to the same path.
    const int fd = mkstemp(path);
    close(fd);
    zcert_t* cert = zcert_new();
    // The metadata value holds spaces and a '#', so the written text has a line the parser must
    // accept without cutting it at a comment.
    zcert_set_meta(cert, "host", "%s", "bench # 2");
    // The keys are read before the certificate is destroyed; they are compared with what the parse
    // returns.
    Written out{"", zcert_public_txt(cert), zcert_secret_txt(cert)};
    EXPECT_EQ(0, zcert_save_secret(cert, path));
    zcert_destroy(&cert);
    FILE* file = std::fopen(path, "rb");
    char buffer[4096];
    size_t n = 0;
    while (file && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.text.append(buffer, n);
    if (file) std::fclose(file);
    std::remove(path);
    return out;
}

TEST(CertificateText, ReadsWhatCzmqWritesAndRefusesWhatIsNoDocument) {
    const Written w = writtenByCzmq();
    std::string pub, sec;
    ASSERT_TRUE(aCertificateText_Parse(w.text, &pub, &sec)) << w.text;
    EXPECT_EQ(w.publicKey, pub);
    EXPECT_EQ(w.secretKey, sec);

    std::string crlf;
    // Every LF becomes CRLF; a CR before a line break is accepted, but a CR inside a value is
    // refused.
    for (char ch : w.text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    ASSERT_TRUE(aCertificateText_Parse(crlf, &pub, &sec));
    EXPECT_EQ(w.publicKey, pub);

    // A 40-character key that the cases place as a quoted, single-quoted or unquoted value.
    const std::string key = "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7";
    struct Case {
        const char* name;
        std::string text;
        bool parses;
        std::string publicKey;
    };
    // Only children of "curve", indented by one level of four spaces, set the public key; "key
    // outside curve" and "empty" still parse but leave it "".
    const std::vector<Case> cases = {
        {"unquoted value with comment", "curve\n    public-key = " + key + "  # mine\n", true, key},
        {"single quotes", "curve\n    public-key = '" + key + "'\n", true, key},
        {"key outside curve", "metadata\n    public-key = \"" + key + "\"\n", true, ""},
        {"comment lines keep nesting", "curve\n# note\n    public-key = \"" + key + "\"\n", true,
         key},
        {"empty", "", true, ""},
        {"three-space indent", "curve\n   public-key = \"" + key + "\"\n", false, ""},
        {"level skipped", "curve\n        public-key = \"x\"\n", false, ""},
        {"unclosed quote", "curve\n    public-key = \"" + key + "\n", false, ""},
        {"text after quote", "curve\n    public-key = \"a\" b\n", false, ""},
        {"bad name", "curve\n    *key = \"a\"\n", false, ""},
        {"no equals", "curve\n    public-key \"a\"\n", false, ""},
        {"control bytes", std::string("curve\n    public-key = \"a\x01\"\n"), false, ""},
        {"binary",
         std::string("\x7f"
                     "ELF\x02\x01",
                     6),
         false, ""},
        {"tab indent", "curve\n\tpublic-key = \"a\"\n", false, ""},
        // A comment may hold a tab; a value may not, quoted or not.
        {"tab in a comment", "curve\n    public-key = \"a\" #\tnote\n", true, "a"},
        {"tab in a quoted value", "curve\n    public-key = \"\t\" # note\n", false, ""},
        {"tab in a plain value", "curve\n    public-key = a\tb # note\n", false, ""},
        {"carriage return inside a value", "curve\n    public-key = a\rb\n", false, ""},
    };
    // pub still holds the key from the CZMQ text, so cases that expect "" show that a successful
    // parse clears a key it does not find.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        const bool parsed = aCertificateText_Parse(c.text, &pub, &sec);
        // The parser must print nothing to standard output, even for binary input; reading the
        // capture also ends it.
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.parses, parsed);
        if (parsed) {
            EXPECT_EQ(c.publicKey, pub);
        }
    }
}

}  // namespace
