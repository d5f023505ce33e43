// Trust folders and the stored keyring chain on disk: keys that count, files
// and folders others can write, the grace policy, and a chain walked again
// from the trusted roots at the next start.
#include "signing/Trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "signing/Comments.h"

using namespace signing;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/trust_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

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

}  // namespace

TEST(Trust, FoldersKeysAndPolicy) {
    TempDir system, user;
    Pair a, b, c;
    write(system.path + "/a.pub", publicKeyFile(a.pub));
    write(system.path + "/policy", "grace=3\nother=1\n");
    write(user.path + "/b.pub", publicKeyFile(b.pub));
    write(user.path + "/a-again.pub", publicKeyFile(a.pub));  // counted once
    write(user.path + "/c.pub", publicKeyFile(c.pub), 0666);  // others can write it
    write(user.path + "/notes.txt", publicKeyFile(c.pub));    // not a *.pub
    write(user.path + "/broken.pub", "untrusted comment: x\nnot a key\n");
    write(user.path + "/policy", "grace=10\n");
    chmod(system.path.c_str(), 0755);
    chmod(user.path.c_str(), 0755);

    Trust t;
    t.loadFolders({system.path, user.path, user.path + "/missing"});
    ASSERT_EQ(t.trustedRoots().size(), 2u);
    EXPECT_EQ(t.trustedRoots()[0].key.id, a.pub.id);
    EXPECT_EQ(t.trustedRoots()[1].key.id, b.pub.id);
    EXPECT_EQ(t.graceDays(), 10u);
    ASSERT_EQ(t.warnings().size(), 2u);
    EXPECT_NE(t.warnings()[0].find("broken.pub is not a public key"), std::string::npos);
    EXPECT_NE(t.warnings()[1].find("c.pub is writable by other users"), std::string::npos);

    // A folder others can write counts for nothing.
    chmod(user.path.c_str(), 0777);
    Trust open;
    open.loadFolders({user.path});
    EXPECT_FALSE(open.active());
    ASSERT_EQ(open.warnings().size(), 1u);
    EXPECT_EQ(open.warnings()[0].rfind("warning: trust folder " + user.path, 0), 0u);
}

TEST(Trust, StoredKeyringChainIsWalkedAgain) {
    TempDir store;
    Pair root, root2, release;
    Keyring k1;
    k1.keys = {{Role::Root, root2.pub}};
    Keyring k2;
    k2.keys = {{Role::Release, release.pub}};
    const std::string d1 = keyringData(k1), d2 = keyringData(k2);
    const std::string s1 = root.signText(d1, "lvkeys version=1");
    const std::string s2 = root2.signText(d2, "lvkeys version=2");
    ASSERT_TRUE(saveStoredKeyring(store.path, 1, d1, s1));
    ASSERT_TRUE(saveStoredKeyring(store.path, 2, d2, s2));

    Trust t;
    t.addRoot(root.pub);
    std::string warning;
    loadStoredKeyrings(store.path, t, warning);
    EXPECT_EQ(warning, "");
    EXPECT_EQ(t.keyring().version, 2u);
    PublicKey found;
    EXPECT_EQ(t.find(release.pub.id, Use::Build, found), Trust::Found);

    // Without the root that started the chain, nothing of it is trusted.
    Trust other;
    other.addRoot(root2.pub);
    loadStoredKeyrings(store.path, other, warning);
    EXPECT_EQ(other.keyring().version, 0u);
    EXPECT_NE(warning.find("1.keys is not used"), std::string::npos) << warning;

    // An altered stored keyring stops the walk where it is.
    write(store.path + "/.keyrings/2.keys", d2 + "release " + publicKeyLine(root.pub) + "\n");
    Trust altered;
    altered.addRoot(root.pub);
    loadStoredKeyrings(store.path, altered, warning);
    EXPECT_EQ(altered.keyring().version, 1u);
    EXPECT_NE(warning.find("2.keys is not used"), std::string::npos) << warning;
}
