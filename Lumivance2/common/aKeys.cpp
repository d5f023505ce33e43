#include "aKeys.h"

#include <czmq.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "aIPv4.h"
#include "aZeroMQ.h"

namespace {

constexpr const char* kLocalName = "local.cert";
constexpr const char* kSecretSuffix = "_secret";
constexpr size_t kKeyText = 40;
// Certificates are a few hundred bytes; anything much larger is not one.
constexpr off_t kMaxCertificateSize = 64 * 1024;

std::mutex sLock;                             // guards everything below
std::map<std::string, aKeyPair> sLocalPairs;  // by folder
std::string sServerKey;                       // from aKeys_SetServerCertificate
std::set<std::string> sWarned;

std::string sHome() {
    if (const char* home = std::getenv("HOME"))
        if (home[0] != '\0') return home;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string scratch(hint > 0 ? size_t(hint) : 16384u, '\0');
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, &scratch[0], scratch.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return "";
}

std::string sReason(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// A folder of the user's own, made 0700 when missing; a folder of ours that
// others may enter is closed to them.
bool sPrivateFolder(const std::string& path, std::string* reason) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *reason = sReason("cannot make", path);
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *reason = "not a folder: " + path;
        return false;
    }
    if (st.st_uid == getuid() && (st.st_mode & 077) != 0) chmod(path.c_str(), 0700);
    return true;
}

bool sIsKey(const char* text) {
    return text && std::strlen(text) == kKeyText;
}

// Reads the pair from the secret file (which holds both keys).
bool sReadPair(const std::string& folder, aKeyPair* out, std::string* reason) {
    const std::string base = folder + "/" + kLocalName;
    const std::string secret = base + kSecretSuffix;
    struct stat st;
    if (stat(secret.c_str(), &st) == 0 && st.st_uid == getuid() && (st.st_mode & 077) != 0)
        chmod(secret.c_str(), 0600);
    zcert_t* cert = zcert_load(secret.c_str());
    if (!cert) {
        *reason = "cannot read the key pair " + secret;
        return false;
    }
    out->publicKey = zcert_public_txt(cert);
    out->secretKey = zcert_secret_txt(cert);
    zcert_destroy(&cert);
    if (!sIsKey(out->publicKey.c_str()) || !sIsKey(out->secretKey.c_str()) ||
        out->secretKey.find_first_not_of('0') == std::string::npos) {
        *reason = "no key pair in " + secret;
        return false;
    }
    // The public half is what the user hands over: put it back when missing.
    const std::string publicFile = base;
    if (access(publicFile.c_str(), F_OK) != 0) {
        zcert_t* pub = zcert_load(secret.c_str());
        const std::string temporary = folder + "/.local-" + std::to_string(getpid()) + ".cert";
        if (pub && zcert_save_public(pub, temporary.c_str()) == 0)
            rename(temporary.c_str(), publicFile.c_str());
        unlink(temporary.c_str());
        zcert_destroy(&pub);
    }
    return true;
}

// Makes a new pair. Both files are written under temporary names and the
// secret is linked into place exclusively, so two processes that start at
// once agree on one pair (the loser reads the winner's).
bool sMakePair(const std::string& folder, std::string* reason) {
    const std::string base = folder + "/" + kLocalName;
    const std::string temporary = folder + "/.new-" + std::to_string(getpid()) + ".cert";
    const std::string temporarySecret = temporary + kSecretSuffix;
    zcert_t* cert = zcert_new();
    if (!cert) {
        *reason = "cannot make a key pair";
        return false;
    }
    char host[256] = {};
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
        ok = true;  // another process made it first
    } else {
        *reason = sReason("cannot write", base + kSecretSuffix);
    }
    unlink(temporary.c_str());
    unlink(temporarySecret.c_str());
    return ok;
}

}  // namespace

std::string aKeys_Folder() {
    const std::string home = sHome();
    return home.empty() ? std::string() : home + "/.morvanex/keys";
}

bool aKeys_Local(aKeyPair* out, std::string* reason) {
    std::string ignored;
    if (!reason) reason = &ignored;
    const std::string folder = aKeys_Folder();
    if (folder.empty()) {
        *reason = "no home folder for the key pair";
        return false;
    }
    std::lock_guard<std::mutex> hold(sLock);
    auto known = sLocalPairs.find(folder);
    if (known != sLocalPairs.end()) {
        if (out) *out = known->second;
        return true;
    }
    aZeroMQ_Init();
    const std::string parent = folder.substr(0, folder.rfind('/'));
    if (!sPrivateFolder(parent, reason) || !sPrivateFolder(folder, reason)) return false;
    aKeyPair pair;
    const std::string secret = folder + "/" + kLocalName + kSecretSuffix;
    if (access(secret.c_str(), F_OK) != 0 && !sMakePair(folder, reason)) return false;
    if (!sReadPair(folder, &pair, reason)) return false;
    sLocalPairs[folder] = pair;
    if (out) *out = pair;
    return true;
}

// True when the file is a readable, small ZPL text. zcert_load (through
// zconfig_load) loses its file record when a file does not parse, so only
// files that parse are handed to it.
static bool sIsZplText(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxCertificateSize)
        return false;
    zchunk_t* chunk = zchunk_slurp(path.c_str(), 0);
    if (!chunk) return false;
    zconfig_t* config = zconfig_chunk_load(chunk);
    zchunk_destroy(&chunk);
    if (!config) return false;
    zconfig_destroy(&config);
    return true;
}

bool aKeys_LoadPublic(const std::string& path, std::string* publicKey) {
    aZeroMQ_Init();
    if (!sIsZplText(path)) return false;
    // zcert_load reads a secret file beside the given one first.
    const std::string secret = path + kSecretSuffix;
    if (access(secret.c_str(), F_OK) == 0 && !sIsZplText(secret)) return false;
    zcert_t* cert = zcert_load(path.c_str());
    if (!cert) return false;
    const std::string key = zcert_public_txt(cert);
    zcert_destroy(&cert);
    if (!sIsKey(key.c_str()) || key.find_first_not_of('0') == std::string::npos) return false;
    *publicKey = key;
    return true;
}

std::vector<std::string> aKeys_Authorized() {
    std::vector<std::string> keys;
    aKeyPair own;
    if (aKeys_Local(&own, nullptr)) keys.push_back(own.publicKey);
    const std::string folder = aKeys_Folder() + "/authorized";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return keys;
    const size_t suffix = std::strlen(kSecretSuffix);
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name.size() >= suffix && name.compare(name.size() - suffix, suffix, kSecretSuffix) == 0)
            continue;
        std::string key;
        if (aKeys_LoadPublic(folder + "/" + name, &key)) keys.push_back(key);
    }
    closedir(dir);
    return keys;
}

bool aKeys_ServerKey(uint32_t address, std::string* publicKey, std::string* reason) {
    std::string ignored;
    if (!reason) reason = &ignored;
    uint8_t first;
    std::memcpy(&first, &address, 1);
    if (first == 127) {
        aKeyPair own;
        if (!aKeys_Local(&own, reason)) return false;
        *publicKey = own.publicKey;
        return true;
    }
    {
        std::lock_guard<std::mutex> hold(sLock);
        if (!sServerKey.empty()) {
            *publicKey = sServerKey;
            return true;
        }
    }
    const std::string path = aKeys_Folder() + "/servers/" + aIPv4_ToText(address) + ".cert";
    if (aKeys_LoadPublic(path, publicKey)) return true;
    *reason =
        "no certificate for the server at " + aIPv4_ToText(address) + " (put it in " + path + ")";
    return false;
}

aErr aKeys_SetServerCertificate(const char* path) {
    std::string key;
    if (path && path[0] != '\0' && !aKeys_LoadPublic(path, &key)) return aErrNotFound;
    std::lock_guard<std::mutex> hold(sLock);
    sServerKey = key;
    return aErrNone;
}

void aKeys_WarnOnce(const std::string& text) {
    {
        std::lock_guard<std::mutex> hold(sLock);
        if (!sWarned.insert(text).second) return;
    }
    std::fprintf(stderr, "warning: %s\n", text.c_str());
}
