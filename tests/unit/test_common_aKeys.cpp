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

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

    // A loopback server of another local user whose certificate was saved
    // comes after the user's own.
    const std::string neighbour = writeCertificate(folder + "/servers/127.0.0.1.cert");
    std::vector<std::string> keys;
    ASSERT_TRUE(aKeys_ServerKeys(inet_addr("127.0.0.1"), &keys, &reason)) << reason;
    EXPECT_EQ((std::vector<std::string>{own.publicKey, neighbour}), keys);

    // A certificate given on the command line vouches for every server,
    // loopback too, and alone.
    EXPECT_EQ(aErrNotFound, aKeys_SetServerCertificate((home + "/missing.cert").c_str()));
    const std::string given = writeCertificate(home + "/given.cert");
    ASSERT_EQ(aErrNone, aKeys_SetServerCertificate((home + "/given.cert").c_str()));
    ASSERT_TRUE(aKeys_ServerKey(inet_addr("10.1.2.4"), &key, &reason));
    EXPECT_EQ(given, key);
    ASSERT_TRUE(aKeys_ServerKeys(inet_addr("127.0.0.1"), &keys, &reason));
    EXPECT_EQ(std::vector<std::string>{given}, keys);
    EXPECT_EQ(aErrNone, aKeys_SetServerCertificate(nullptr));
    EXPECT_FALSE(aKeys_ServerKey(inet_addr("10.1.2.4"), &key, &reason));
}

// Only the user (or root) controls the keys: a folder or file of another
// owner, or one that others may write, is refused with a reason naming it,
// and a certificate of that kind in authorized/ or servers/ is not used.
TEST_F(KeysTest, KeysThatOthersControlAreRefused) {
    const bool root = geteuid() == 0;
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* name;
        const char* refused;  // path under the keys folder ("" the folder, ".." its parent)
        bool needsRoot;
        std::function<void(const std::string& keys)> spoil;
    };
    auto chownTo = [](const std::string& path) {
        ASSERT_EQ(0, chown(path.c_str(), kOther, kOther));
    };
    const std::vector<Case> cases = {
        {"folder of another user", "", true, [&](const std::string& k) { chownTo(k); }},
        {"group-writable folder", "", false, [](const std::string& k) { chmod(k.c_str(), 0770); }},
        {"world-writable parent", "..", false,
         [](const std::string& k) { chmod((k + "/..").c_str(), 0777); }},
        {"secret of another user", "local.cert_secret", true,
         [&](const std::string& k) { chownTo(k + "/local.cert_secret"); }},
        {"world-writable secret", "local.cert_secret", false,
         [](const std::string& k) { chmod((k + "/local.cert_secret").c_str(), 0666); }},
        {"public certificate of another user", "local.cert", true,
         [&](const std::string& k) { chownTo(k + "/local.cert"); }},
        {"secret that is a link", "local.cert_secret", false,
         [](const std::string& k) {
             const std::string secret = k + "/local.cert_secret";
             ASSERT_EQ(0, rename(secret.c_str(), (k + "/moved").c_str()));
             ASSERT_EQ(0, symlink((k + "/moved").c_str(), secret.c_str()));
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.needsRoot && !root) continue;
        SCOPED_TRACE(c.name);
        // A home of its own for each case: the pair is read once per folder.
        const std::string caseHome = home + "/case" + std::to_string(++n);
        ASSERT_EQ(0, mkdir(caseHome.c_str(), 0700));
        setenv("HOME", caseHome.c_str(), 1);
        const std::string keys = aKeys_Folder();
        {
            // Made as a user would have it, by another process.
            pid_t child = fork();
            if (child == 0) _exit(aKeys_Local(nullptr, nullptr) ? 0 : 1);
            int status = 0;
            waitpid(child, &status, 0);
            ASSERT_EQ(0, WEXITSTATUS(status));
        }
        c.spoil(keys);
        aKeyPair pair;
        std::string reason;
        EXPECT_FALSE(aKeys_Local(&pair, &reason));
        const std::string named = std::string(c.refused) == ".." ? caseHome + "/.morvanex"
                                  : c.refused[0]                 ? keys + "/" + c.refused
                                                                 : keys;
        EXPECT_NE(std::string::npos, reason.find(named + " ")) << reason;
        EXPECT_NE(std::string::npos, reason.find("refused")) << reason;
    }

    // Certificates of others: not admitted, not trusted.
    setenv("HOME", home.c_str(), 1);
    aKeyPair own;
    ASSERT_TRUE(aKeys_Local(&own, nullptr));
    std::string reason;
    ASSERT_TRUE(aKeys_MakeFolders(&reason)) << reason;
    const std::string good = writeCertificate(folder + "/authorized/good.cert");
    writeCertificate(folder + "/authorized/loose.cert");
    chmod((folder + "/authorized/loose.cert").c_str(), 0646);
    if (root) {
        writeCertificate(folder + "/authorized/foreign.cert");
        chownTo(folder + "/authorized/foreign.cert");
    }
    std::vector<std::string> refused;
    EXPECT_EQ((std::vector<std::string>{own.publicKey, good}), aKeys_Authorized(&refused));
    EXPECT_EQ(root ? 2u : 1u, refused.size());
    // A folder that others may write admits nobody but the user.
    chmod((folder + "/authorized").c_str(), 0777);
    refused.clear();
    EXPECT_EQ(std::vector<std::string>{own.publicKey}, aKeys_Authorized(&refused));
    ASSERT_EQ(1u, refused.size());
    EXPECT_NE(std::string::npos, refused[0].find(folder + "/authorized ")) << refused[0];

    writeCertificate(folder + "/servers/10.9.8.7.cert");
    chmod((folder + "/servers/10.9.8.7.cert").c_str(), 0666);
    std::string key;
    EXPECT_FALSE(aKeys_ServerKey(inet_addr("10.9.8.7"), &key, &reason));
    EXPECT_NE(std::string::npos, reason.find(folder + "/servers/10.9.8.7.cert")) << reason;
}

// Authorizing a client and trusting a server: the public key only, in files
// of the user's own, made with their folders; the same key twice is kept once.
TEST_F(KeysTest, AuthorizeAndTrustSaveThePublicKey) {
    zcert_t* client = zcert_new();
    const std::string clientKey = zcert_public_txt(client);
    const std::string clientSecret = zcert_secret_txt(client);
    ASSERT_EQ(0, zcert_save(client, (home + "/bob.cert").c_str()));
    zcert_destroy(&client);
    std::string saved, reason;
    bool already = true;
    // Given the secret file by mistake: only its public half is kept.
    ASSERT_TRUE(aKeys_Authorize(home + "/bob.cert_secret", &saved, &already, &reason)) << reason;
    EXPECT_FALSE(already);
    EXPECT_EQ(0u, saved.find(folder + "/authorized/bob-")) << saved;
    EXPECT_EQ(0700u, modeOf(folder + "/authorized"));
    std::ifstream file(saved);
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(std::string::npos, text.find(clientSecret));
    std::string loaded;
    ASSERT_TRUE(aKeys_LoadPublic(saved, &loaded));
    EXPECT_EQ(clientKey, loaded);
    std::string again;
    ASSERT_TRUE(aKeys_Authorize(home + "/bob.cert", &again, &already, &reason)) << reason;
    EXPECT_TRUE(already);
    EXPECT_EQ(saved, again);
    const auto admitted = aKeys_Authorized();
    EXPECT_EQ(1, std::count(admitted.begin(), admitted.end(), clientKey));

    std::ofstream(home + "/junk.cert") << "curve\n    public-key = \"short\"\n";
    EXPECT_FALSE(aKeys_Authorize(home + "/junk.cert", &saved, &already, &reason));
    EXPECT_NE(std::string::npos, reason.find(home + "/junk.cert")) << reason;

    bool replaced = true;
    ASSERT_TRUE(aKeys_Trust(inet_addr("10.1.2.3"), home + "/bob.cert", &saved, &replaced, &reason))
        << reason;
    EXPECT_FALSE(replaced);
    EXPECT_EQ(folder + "/servers/10.1.2.3.cert", saved);
    std::string key;
    ASSERT_TRUE(aKeys_ServerKey(inet_addr("10.1.2.3"), &key, &reason)) << reason;
    EXPECT_EQ(clientKey, key);
    const std::string other = writeCertificate(home + "/other.cert");
    ASSERT_TRUE(
        aKeys_Trust(inet_addr("10.1.2.3"), home + "/other.cert", &saved, &replaced, &reason));
    EXPECT_TRUE(replaced);
    ASSERT_TRUE(aKeys_ServerKey(inet_addr("10.1.2.3"), &key, &reason));
    EXPECT_EQ(other, key);
}

}  // namespace
