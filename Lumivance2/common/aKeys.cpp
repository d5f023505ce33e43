/*
 * Keeps this user's CURVE key pair, and the public keys of admitted clients and trusted servers,
 * as certificate files in a keys folder below the home directory. Each file is read through one
 * descriptor; a final symbolic link or a file another user controls is refused, and a file or
 * folder of the user's own that others may read is closed to them. aKeys_Local makes the pair when
 * missing, then caches it per folder; aKeys_Authorized lists client keys, aKeys_ServerKeys lists
 * the keys a server must prove, and aKeys_Authorize and aKeys_Trust copy in a named certificate's
 * key. One mutex guards the pair cache, the server key override and the warnings already printed.
 */
#include "aKeys.h"

#include <czmq.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "aDirectory.h"
#include "aCertificateText.h"
#include "aIPv4.h"
#include "aZeroMQ.h"

namespace {

constexpr const char* kLocalName = "local.cert";
constexpr const char* kSecretSuffix = "_secret";
// Z85 text of a 32-byte key is 40 characters.
constexpr size_t kKeyText = 40;
// Certificates are a few hundred bytes; anything much larger is not one.
constexpr off_t kMaxCertificateSize = 64 * 1024;

std::mutex sLock;                             // guards everything below
std::map<std::string, aKeyPair> sLocalPairs;  // by folder
std::string sServerKey;                       // from aKeys_SetServerCertificate
// Warnings already printed, so each text reaches stderr once per process.
std::set<std::string> sWarned;


// Reads errno, so it must be called right after the failing call.
std::string sReason(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

bool sEndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Only the user (or root) controls what st describes: its owner is one of
// them and neither group nor others may write it. A folder or file of the
// user's own that others may read is closed to them (fd, or else path).
bool sOwnerOnly(const struct stat& st, const std::string& path, int fd, mode_t closedMode,
                std::string* reason) {
    // Root counts as an accepted owner beside the effective user; any other owner is refused
    // whatever the mode.
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        *reason =
            path + " belongs to another user (uid " + std::to_string(st.st_uid) + "): refused";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *reason = path + " is writable by others: refused (chmod go-w it, and check what it holds)";
        return false;
    }
    // Only files owned by the effective user are narrowed, and only with a nonzero closedMode; a
    // 0644 secret file becomes 0600. The chmod result is ignored, so the check still passes if
    // narrowing fails.
    if (st.st_uid == geteuid() && (st.st_mode & 077) != 0 && closedMode != 0) {
        if (fd >= 0)
            (void)fchmod(fd, closedMode);
        else
            (void)chmod(path.c_str(), closedMode);
    }
    return true;
}

// An existing folder that only the user controls (see sOwnerOnly).
bool sCheckFolder(const std::string& path, std::string* reason) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *reason = sReason("cannot read", path);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *reason = "not a folder: " + path;
        return false;
    }
    return sOwnerOnly(st, path, -1, 0700, reason);
}

// A folder of the user's own, made 0700 when missing.
bool sPrivateFolder(const std::string& path, std::string* reason) {
    // EEXIST covers anything already at path; sCheckFolder then refuses what is not a folder or
    // not the user's.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *reason = sReason("cannot make", path);
        return false;
    }
    return sCheckFolder(path, reason);
}

// zmq_z85_decode gives null for text it cannot decode; text made only of '0' characters is refused
// unless mayBeZero.
bool sIsKey(const std::string& text, bool mayBeZero) {
    uint8_t bytes[32];
    return text.size() == kKeyText && zmq_z85_decode(bytes, text.c_str()) != nullptr &&
           (mayBeZero || text.find_first_not_of('0') != std::string::npos);
}

// What a certificate file holds.
struct Certificate {
    std::string publicKey;
    std::string secretKey;  // "" for a public certificate
};

enum class ReadResult { Ok, Refused, NotCertificate, Unreadable };

// Reads a certificate file (CZMQ's text format) without following a final
// link and, with ownerOnly, only when only the user controls it (a secret file
// of the user's own is closed to others: closedMode). What was read through
// the one descriptor is what is parsed, so a file swapped in after the check
// is not what is used.
ReadResult sReadCertificate(const std::string& path, bool ownerOnly, mode_t closedMode,
                            Certificate* out, std::string* reason) {
    // O_NOFOLLOW makes a final link fail with ELOOP, reported as Refused; O_NONBLOCK keeps a FIFO
    // in the file's place from blocking the open, and the S_ISREG check then rejects it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *reason =
            errno == ELOOP ? path + " is a symbolic link: refused" : sReason("cannot read", path);
        return errno == ELOOP ? ReadResult::Refused : ReadResult::Unreadable;
    }
    struct stat st;
    ReadResult result = ReadResult::Ok;
    std::string text;
    if (fstat(fd, &st) != 0) {
        *reason = sReason("cannot read", path);
        result = ReadResult::Unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        *reason = path + " is not a file";
        result = ReadResult::NotCertificate;
    } else if (ownerOnly && !sOwnerOnly(st, path, fd, closedMode, reason)) {
        result = ReadResult::Refused;
    } else if (st.st_size > kMaxCertificateSize) {
        *reason = path + " is no certificate (too large)";
        result = ReadResult::NotCertificate;
    } else {
        char buffer[4096];
        ssize_t n = 0;
        // Reading stops once more than kMaxCertificateSize bytes have arrived, so a file that grew
        // after fstat is still bounded.
        while (text.size() <= size_t(kMaxCertificateSize) &&
               (n = read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, size_t(n));
        if (n < 0) {
            *reason = sReason("cannot read", path);
            result = ReadResult::Unreadable;
        }
    }
    close(fd);
    if (result != ReadResult::Ok) return result;

    if (!aCertificateText_Parse(text, &out->publicKey, &out->secretKey)) {
        *reason = path + " is no certificate (it does not parse)";
        return ReadResult::NotCertificate;
    }
    // A secret key must be valid when present; an empty one marks a public certificate.
    if (!sIsKey(out->publicKey, false) ||
        (!out->secretKey.empty() && !sIsKey(out->secretKey, false))) {
        *reason = path + " is no certificate (no valid key in it)";
        return ReadResult::NotCertificate;
    }
    return ReadResult::Ok;
}

// Writes a public certificate of key as path: under a temporary name in the
// same folder, then renamed into place.
bool sWritePublic(const std::string& path, const std::string& key, std::string* reason) {
    // zcert_new_from needs both halves; a zeroed secret is given since only the public half is
    // saved.
    uint8_t publicKey[32] = {};
    const uint8_t noSecret[32] = {};
    if (!zmq_z85_decode(publicKey, key.c_str())) {
        *reason = "not a key: " + key;
        return false;
    }
    aZeroMQ_Init();
    zcert_t* cert = zcert_new_from(publicKey, noSecret);
    if (!cert) {
        *reason = "cannot make a certificate";
        return false;
    }
    const std::string folder = path.substr(0, path.rfind('/'));
    // The temporary name differs per process; rename then replaces path in one step, so a reader
    // sees the old file or the new one.
    const std::string temporary = folder + "/.new-" + std::to_string(getpid()) + ".cert";
    const bool ok = zcert_save_public(cert, temporary.c_str()) == 0 &&
                    chmod(temporary.c_str(), 0600) == 0 &&
                    rename(temporary.c_str(), path.c_str()) == 0;
    zcert_destroy(&cert);
    if (!ok) {
        *reason = sReason("cannot write", path);
        unlink(temporary.c_str());
    }
    return ok;
}

// Reads the pair from the secret file (which holds both keys).
bool sReadPair(const std::string& folder, aKeyPair* out, std::string* reason) {
    const std::string base = folder + "/" + kLocalName;
    const std::string secret = base + kSecretSuffix;
    Certificate cert;
    // The secret file must be the user's; one of the user's own that others may read is closed to
    // 0600.
    const ReadResult read = sReadCertificate(secret, true, 0600, &cert, reason);
    // A file that parses but holds no secret is reported like no pair at all.
    if (read == ReadResult::NotCertificate || (read == ReadResult::Ok && cert.secretKey.empty())) {
        *reason = "no key pair in " + secret;
        return false;
    }
    if (read != ReadResult::Ok) return false;
    out->publicKey = cert.publicKey;
    out->secretKey = cert.secretKey;
    // The public half is what the user hands over: put it back when missing,
    // refuse it when someone else controls it.
    const std::string publicFile = base;
    struct stat st;
    // lstat, so a dangling link counts as present and is then refused by the O_NOFOLLOW read
    // rather than rewritten.
    if (lstat(publicFile.c_str(), &st) != 0) {
        std::string ignored;
        // A failed rewrite is ignored: the pair still comes from the secret file; the public file
        // is opened to 0644, being meant to be handed over.
        sWritePublic(publicFile, cert.publicKey, &ignored);
        chmod(publicFile.c_str(), 0644);
    } else {
        Certificate shown;
        // closedMode 0 leaves a public file's read bits alone; only Refused fails here, while an
        // unreadable or unparsable public file is passed over.
        if (sReadCertificate(publicFile, true, 0, &shown, reason) == ReadResult::Refused)
            return false;
    }
    return true;
}

// Makes a new pair. Both files are written under temporary names and the
// secret is linked into place exclusively, so two processes that start at
// once agree on one pair (the loser reads the winner's).
bool sMakePair(const std::string& folder, std::string* reason) {
    const std::string base = folder + "/" + kLocalName;
    // zcert_save writes the public file under temporary and the secret one under the same name
    // with _secret appended.
    const std::string temporary = folder + "/.new-" + std::to_string(getpid()) + ".cert";
    const std::string temporarySecret = temporary + kSecretSuffix;
    zcert_t* cert = zcert_new();
    if (!cert) {
        *reason = "cannot make a key pair";
        return false;
    }
    char host[256] = {};
    // The size - 1 limit keeps a terminator even if gethostname fills the buffer without one.
    gethostname(host, sizeof host - 1);
    zcert_set_meta(cert, "host", "%s", host);
    const bool saved =
        zcert_save(cert, temporary.c_str()) == 0 && chmod(temporarySecret.c_str(), 0600) == 0;
    zcert_destroy(&cert);
    bool ok = false;
    if (!saved) {
        *reason = sReason("cannot write a key pair into", folder);
    } else if (link(temporarySecret.c_str(), (base + kSecretSuffix).c_str()) == 0) {
        ok = rename(temporary.c_str(), base.c_str()) == 0;
        if (!ok) *reason = sReason("cannot write", base);
    } else if (errno == EEXIST) {
        // The caller then reads the winner's pair; this process's temporaries are removed below.
        ok = true;  // another process made it first
    } else {
        *reason = sReason("cannot write", base + kSecretSuffix);
    }
    // After a rename only the temporary secret name remains; unlinking both names covers every
    // branch, and the installed secret survives through its other link.
    unlink(temporary.c_str());
    unlink(temporarySecret.c_str());
    return ok;
}

// ~/.morvanex and the keys folder, made when missing and checked.
bool sKeysFolder(std::string* folder, std::string* reason) {
    *folder = aKeys_Folder();
    if (folder->empty()) {
        *reason = "no home folder for the key pair";
        return false;
    }
    // The keys folder's parent is made and checked first, so both levels are private to the user.
    const std::string parent = folder->substr(0, folder->rfind('/'));
    return sPrivateFolder(parent, reason) && sPrivateFolder(*folder, reason);
}

// "bob" of ".../bob.cert" or ".../bob.cert_secret", kept to plain characters.
std::string sStem(const std::string& path) {
    // Example: "/tmp/bob.cert_secret" loses "_secret", then ".cert", giving "bob"; "a b!.cert"
    // gives "ab"; nothing left gives "client"; at most 32 characters are kept.
    std::string name = path.substr(path.rfind('/') + 1);
    for (const char* tail : {kSecretSuffix, ".cert"})
        if (sEndsWith(name, tail)) name.resize(name.size() - std::strlen(tail));
    std::string stem;
    for (char ch : name)
        if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') stem += ch;
    return stem.empty() ? std::string("client") : stem.substr(0, 32);
}

// Eight hex digits of a key, to tell certificates apart in file names.
std::string sKeyDigits(const std::string& key) {
    uint8_t bytes[32] = {};
    // Keys reaching here have passed sIsKey in sReadCertificate; only the first four decoded bytes
    // are used.
    zmq_z85_decode(bytes, key.c_str());
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

// The certificate the user names on the command line: any owner (the user
// chose it), one public key.
bool sGivenKey(const std::string& path, std::string* key, std::string* reason) {
    Certificate cert;
    // No ownership check, but a final link, a non-file and a text without a valid key are still
    // refused.
    if (sReadCertificate(path, false, 0, &cert, reason) != ReadResult::Ok) return false;
    *key = cert.publicKey;
    return true;
}

}  // namespace

std::string aKeys_Folder() {
    const std::string home = aDirectory_KeysHome();
    // An empty home gives an empty folder, which callers take as no keys folder.
    return home.empty() ? std::string() : home + "/.morvanex/keys";
}

bool aKeys_Local(aKeyPair* out, std::string* reason) {
    std::string ignored;
    // A null reason is redirected so every helper can write one.
    if (!reason) reason = &ignored;
    const std::string where = aKeys_Folder();
    // The lock is held while the pair is made and read, so threads of this process make it at most
    // once; the cache is keyed by folder, so a changed HOME gets its own pair.
    std::lock_guard<std::mutex> hold(sLock);
    auto known = sLocalPairs.find(where);
    if (known != sLocalPairs.end()) {
        if (out) *out = known->second;
        return true;
    }
    aZeroMQ_Init();
    std::string folder;
    if (!sKeysFolder(&folder, reason)) return false;
    aKeyPair pair;
    const std::string secret = folder + "/" + kLocalName + kSecretSuffix;
    struct stat st;
    // Only a missing secret (lstat fails) makes a new pair; anything present, a link too, goes to
    // sReadPair, which refuses links.
    if (lstat(secret.c_str(), &st) != 0 && !sMakePair(folder, reason)) return false;
    if (!sReadPair(folder, &pair, reason)) return false;
    // Only a pair read successfully is cached; a failure is tried again on the next call.
    sLocalPairs[folder] = pair;
    if (out) *out = pair;
    return true;
}

bool aKeys_LoadPublic(const std::string& path, std::string* publicKey) {
    std::string reason;
    return sGivenKey(path, publicKey, &reason);
}

std::vector<std::string> aKeys_Authorized(std::vector<std::string>* refused) {
    std::vector<std::string> keys;
    aKeyPair own;
    std::string reason;
    // The user's own public key comes first; failing to get it adds a reason but the list goes on.
    if (aKeys_Local(&own, &reason))
        keys.push_back(own.publicKey);
    else if (refused)
        refused->push_back(reason);
    const std::string folder = aKeys_Folder() + "/authorized";
    struct stat st;
    // A folder of exactly "/authorized" means the keys folder was empty; a missing authorized
    // folder adds no keys and no error.
    if (folder.size() == std::strlen("/authorized") || lstat(folder.c_str(), &st) != 0) return keys;
    if (!sCheckFolder(folder, &reason)) {
        if (refused)
            refused->push_back(reason);
        else
            aKeys_WarnOnce(reason);
        return keys;
    }
    DIR* dir = opendir(folder.c_str());
    if (!dir) return keys;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Hidden names (".", "..", and the ".new-" temporaries of writers) and secret files are
        // skipped.
        if (name.empty() || name[0] == '.' || sEndsWith(name, kSecretSuffix)) continue;
        names.push_back(name);
    }
    closedir(dir);
    // Sorting makes the key order independent of the directory's order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        Certificate cert;
        const ReadResult read = sReadCertificate(folder + "/" + name, true, 0, &cert, &reason);
        if (read == ReadResult::Ok) {
            keys.push_back(cert.publicKey);
            continue;
        }
        // Refusals go to the caller's list when given; refusals without a list, unreadable files
        // and non-certificates become one-time warnings.
        if (read == ReadResult::Refused && refused)
            refused->push_back(reason);
        else
            aKeys_WarnOnce(read == ReadResult::NotCertificate ? reason + ", passed over" : reason);
    }
    return keys;
}

bool aKeys_ServerKeys(uint32_t address, std::vector<std::string>* keys, std::string* reason) {
    std::string ignored;
    if (!reason) reason = &ignored;
    keys->clear();
    {
        std::lock_guard<std::mutex> hold(sLock);
        // An override from aKeys_SetServerCertificate replaces every file-based key.
        if (!sServerKey.empty()) {
            keys->push_back(sServerKey);
            return true;
        }
    }
    uint8_t first;
    // The first byte in memory of a network-order address is its first dotted number, so for
    // 127.x.x.x the user's own public key is expected first.
    std::memcpy(&first, &address, 1);
    if (first == 127) {
        aKeyPair own;
        if (!aKeys_Local(&own, reason)) return false;
        keys->push_back(own.publicKey);
    }
    const std::string folder = aKeys_Folder();
    const std::string path = folder + "/servers/" + aIPv4_ToText(address) + ".cert";
    struct stat st;
    if (!folder.empty() && lstat(path.c_str(), &st) == 0) {
        Certificate cert;
        std::string why;
        // Both folders must be the user's only, so a certificate placed by another user is not
        // trusted.
        const bool foldersOk =
            sCheckFolder(folder, &why) && sCheckFolder(folder + "/servers", &why);
        if (foldersOk && sReadCertificate(path, true, 0, &cert, &why) == ReadResult::Ok) {
            // A trusted certificate holding the user's own key is not listed twice.
            if (std::find(keys->begin(), keys->end(), cert.publicKey) == keys->end())
                keys->push_back(cert.publicKey);
        } else if (keys->empty()) {
            *reason = why;
            return false;
        } else {
            aKeys_WarnOnce(why);
        }
    }
    if (!keys->empty()) return true;
    *reason = "no certificate for the server at " + aIPv4_ToText(address) +
              " (lvctl keys --trust " + aIPv4_ToText(address) + " FILE saves it as " + path + ")";
    return false;
}

bool aKeys_ServerKey(uint32_t address, std::string* publicKey, std::string* reason) {
    std::vector<std::string> keys;
    if (!aKeys_ServerKeys(address, &keys, reason)) return false;
    *publicKey = keys.front();
    return true;
}

aErr aKeys_SetServerCertificate(const char* path) {
    std::string key;
    // A null or empty path clears the override; a path that cannot be read leaves the override as
    // it was.
    if (path && path[0] != '\0' && !aKeys_LoadPublic(path, &key)) return aErrNotFound;
    std::lock_guard<std::mutex> hold(sLock);
    sServerKey = key;
    return aErrNone;
}

bool aKeys_MakeFolders(std::string* reason) {
    std::string folder;
    // aKeys_Local first makes the pair and the keys folder before the two subfolders.
    if (!aKeys_Local(nullptr, reason) || !sKeysFolder(&folder, reason)) return false;
    return sPrivateFolder(folder + "/authorized", reason) &&
           sPrivateFolder(folder + "/servers", reason);
}

bool aKeys_Authorize(const std::string& path, std::string* saved, bool* already,
                     std::string* reason) {
    std::string key;
    if (!sGivenKey(path, &key, reason) || !aKeys_MakeFolders(reason)) return false;
    *already = false;
    const std::string folder = aKeys_Folder() + "/authorized";
    // The key may be there already, under any name.
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened is taken as empty; the scan runs to the end, so the last
    // match in directory order names saved.
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.' || sEndsWith(name, kSecretSuffix)) continue;
        Certificate cert;
        std::string ignored;
        if (sReadCertificate(folder + "/" + name, true, 0, &cert, &ignored) == ReadResult::Ok &&
            cert.publicKey == key) {
            *saved = folder + "/" + name;
            *already = true;
        }
    }
    if (dir) closedir(dir);
    if (*already) return true;
    *saved = folder + "/" + sStem(path) + "-" + sKeyDigits(key) + ".cert";
    return sWritePublic(*saved, key, reason);
}

bool aKeys_Trust(uint32_t address, const std::string& path, std::string* saved, bool* replaced,
                 std::string* reason) {
    std::string key;
    if (!sGivenKey(path, &key, reason) || !aKeys_MakeFolders(reason)) return false;
    *saved = aKeys_Folder() + "/servers/" + aIPv4_ToText(address) + ".cert";
    Certificate before;
    std::string ignored;
    *replaced = sReadCertificate(*saved, false, 0, &before, &ignored) == ReadResult::Ok &&
                before.publicKey != key;
    return sWritePublic(*saved, key, reason);
}

void aKeys_WarnOnce(const std::string& text) {
    {
        std::lock_guard<std::mutex> hold(sLock);
        // insert's second is false for a text already warned about; the print happens outside the
        // lock.
        if (!sWarned.insert(text).second) return;
    }
    std::fprintf(stderr, "warning: %s\n", text.c_str());
}
