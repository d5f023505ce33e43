// The user's key pair and the certificates of others: where they live, how
// they are made (once, also by processes racing for it), which home is used,
// and which server key a client expects.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Lumivance2/common/aKeys.h"

namespace {

// A fresh HOME for one test, restored and removed afterwards.
class KeysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/lvkeys-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        home = pattern;
        if (const char* saved = std::getenv("HOME")) savedHome = saved;
        setenv("HOME", home.c_str(), 1);
        folder = home + "/.morvanex/keys";
    }
    void TearDown() override {
        if (savedHome.empty())
            unsetenv("HOME");
        else
            setenv("HOME", savedHome.c_str(), 1);
        std::system(("rm -rf '" + home + "'").c_str());
    }

    mode_t modeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
        return st.st_mode & 0777;
    }

    // A public certificate file with a fresh key; returns the key.
    std::string writeCertificate(const std::string& path) {
        zcert_t* cert = zcert_new();
        const std::string key = zcert_public_txt(cert);
        EXPECT_EQ(0, zcert_save_public(cert, path.c_str()));
        zcert_destroy(&cert);
        return key;
    }

    std::string home, savedHome, folder;
};

TEST_F(KeysTest, PairIsMadeOnFirstUseWithPrivateModesAndKeptAfterwards) {
    EXPECT_EQ(folder, aKeys_Folder());
    aKeyPair pair;
    std::string reason;
    ASSERT_TRUE(aKeys_Local(&pair, &reason)) << reason;
    EXPECT_EQ(40u, pair.publicKey.size());
    EXPECT_EQ(40u, pair.secretKey.size());
    EXPECT_EQ(0700u, modeOf(home + "/.morvanex"));
    EXPECT_EQ(0700u, modeOf(folder));
    EXPECT_EQ(0600u, modeOf(folder + "/local.cert_secret"));
    // The public certificate holds the public key only, in CZMQ's format.
    zcert_t* pub = zcert_load((folder + "/local.cert").c_str());
    ASSERT_NE(nullptr, pub);
    std::ifstream file(folder + "/local.cert");
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(std::string::npos, text.find(pair.secretKey));
    EXPECT_EQ(pair.publicKey, zcert_public_txt(pub));
    zcert_destroy(&pub);

    // Read again from the files (the same home by another path, as another
    // process would): a secret whose mode was loosened is closed again, and a
    // lost public half is written back.
    chmod((folder + "/local.cert_secret").c_str(), 0644);
    unlink((folder + "/local.cert").c_str());
    const std::string alias = home + "-alias";
    ASSERT_EQ(0, symlink(home.c_str(), alias.c_str()));
    setenv("HOME", alias.c_str(), 1);
    aKeyPair again;
    EXPECT_TRUE(aKeys_Local(&again, &reason)) << reason;
    unlink(alias.c_str());
    EXPECT_EQ(pair.publicKey, again.publicKey);
    EXPECT_EQ(pair.secretKey, again.secretKey);
    EXPECT_EQ(0600u, modeOf(folder + "/local.cert_secret"));
    EXPECT_EQ(0, access((folder + "/local.cert").c_str(), F_OK));
}

// Processes that make the pair at the same moment end up with one pair.
TEST_F(KeysTest, RacingProcessesAgreeOnOnePair) {
    constexpr int kProcesses = 6;
    int pipes[kProcesses][2];
    pid_t children[kProcesses];
    for (int i = 0; i < kProcesses; ++i) {
        ASSERT_EQ(0, pipe(pipes[i]));
        children[i] = fork();
        if (children[i] == 0) {
            aKeyPair pair;
            const bool ok = aKeys_Local(&pair, nullptr);
            const std::string out = ok ? pair.publicKey : "failed";
            (void)!write(pipes[i][1], out.data(), out.size());
            _exit(0);
        }
        close(pipes[i][1]);
    }
    std::string first;
    for (int i = 0; i < kProcesses; ++i) {
        char text[64] = {};
        (void)!read(pipes[i][0], text, sizeof text - 1);
        close(pipes[i][0]);
        waitpid(children[i], nullptr, 0);
        if (i == 0) first = text;
        EXPECT_EQ(first, std::string(text)) << i;
    }
    aKeyPair mine;
    ASSERT_TRUE(aKeys_Local(&mine, nullptr));
    EXPECT_EQ(first, mine.publicKey);
}

TEST_F(KeysTest, HomeVariableFirstUserDatabaseOnlyWithoutIt) {
    EXPECT_EQ(home + "/.morvanex/keys", aKeys_Folder());
    unsetenv("HOME");
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(std::string(entry->pw_dir) + "/.morvanex/keys", aKeys_Folder());
    setenv("HOME", home.c_str(), 1);
}

// A home where nothing can be made: no pair, and a reason that names where.
TEST_F(KeysTest, UnusableHomeGivesAReason) {
    const std::string notAFolder = home + "/file";
    std::ofstream(notAFolder) << "x";
    setenv("HOME", notAFolder.c_str(), 1);
    aKeyPair pair;
    std::string reason;
    EXPECT_FALSE(aKeys_Local(&pair, &reason));
    EXPECT_NE(std::string::npos, reason.find(notAFolder)) << reason;
    std::string key;
    EXPECT_FALSE(aKeys_ServerKey(htonl(INADDR_LOOPBACK), &key, &reason));
}

TEST_F(KeysTest, AuthorizedHoldsOwnAndCertificatesOnly) {
    aKeyPair own;
    ASSERT_TRUE(aKeys_Local(&own, nullptr));
    mkdir((folder + "/authorized").c_str(), 0700);
    const std::string guest = writeCertificate(folder + "/authorized/guest.cert");
    std::ofstream(folder + "/authorized/notes.txt") << "not a certificate\n";
    // A secret certificate dropped there by mistake is not read.
    zcert_t* secret = zcert_new();
    const std::string secretKey = zcert_public_txt(secret);
    zcert_save_secret(secret, (folder + "/authorized/other.cert_secret").c_str());
    zcert_destroy(&secret);
    const auto keys = aKeys_Authorized();
    EXPECT_EQ((std::vector<std::string>{own.publicKey, guest}), keys);
}

// Loopback servers must prove the user's own key; any other server only the
// key of a certificate the user gave, never one learnt from the server.
TEST_F(KeysTest, ServerKeyByAddress) {
    aKeyPair own;
    ASSERT_TRUE(aKeys_Local(&own, nullptr));
    std::string key, reason;
    ASSERT_TRUE(aKeys_ServerKey(inet_addr("127.0.0.1"), &key, &reason)) << reason;
    EXPECT_EQ(own.publicKey, key);
    ASSERT_TRUE(aKeys_ServerKey(inet_addr("127.3.0.9"), &key, &reason)) << reason;
    EXPECT_EQ(own.publicKey, key);

    EXPECT_FALSE(aKeys_ServerKey(inet_addr("10.1.2.3"), &key, &reason));
    EXPECT_NE(std::string::npos, reason.find(folder + "/servers/10.1.2.3.cert")) << reason;
    mkdir((folder + "/servers").c_str(), 0700);
    const std::string server = writeCertificate(folder + "/servers/10.1.2.3.cert");
    ASSERT_TRUE(aKeys_ServerKey(inet_addr("10.1.2.3"), &key, &reason)) << reason;
    EXPECT_EQ(server, key);
    EXPECT_FALSE(aKeys_ServerKey(inet_addr("10.1.2.4"), &key, &reason));

    // A certificate given on the command line vouches for every other server.
    EXPECT_EQ(aErrNotFound, aKeys_SetServerCertificate((home + "/missing.cert").c_str()));
    const std::string given = writeCertificate(home + "/given.cert");
    ASSERT_EQ(aErrNone, aKeys_SetServerCertificate((home + "/given.cert").c_str()));
    ASSERT_TRUE(aKeys_ServerKey(inet_addr("10.1.2.4"), &key, &reason));
    EXPECT_EQ(given, key);
    ASSERT_TRUE(aKeys_ServerKey(inet_addr("127.0.0.1"), &key, &reason));
    EXPECT_EQ(own.publicKey, key);
    EXPECT_EQ(aErrNone, aKeys_SetServerCertificate(nullptr));
    EXPECT_FALSE(aKeys_ServerKey(inet_addr("10.1.2.4"), &key, &reason));
}

}  // namespace
