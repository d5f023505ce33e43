// Trust folders and the stored keyring chain on disk.
#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Comments.h"
#include "Trust.h"
#include "Lumivance2/common/aDirectory.h"
#include "store/AtomicFile.h"

namespace signing {

namespace {

// Others may not write it: no group or world write bit, owned by the user
// or by root.
bool safeOwnerAndMode(const struct stat& st) {
    // The same owner and mode rule is applied to trust folders (through stat) and to opened files
    // (through fstat in readSmallFile), so a file owned by root is accepted as well as one owned
    // by the real user.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (st.st_uid == getuid() || st.st_uid == 0);
}

// A string shorter than the suffix never matches; "key.pub" matches ".pub", while "key.pub.bak"
// does not.
bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

std::string Trust::userHome() { return aDirectory_KeysHome(); }

bool readSmallFile(const std::string& path, size_t max, std::string& bytes, bool* tooLarge,
                   bool* unsafe) {
    // Both flags are cleared first, so a caller that reuses them never sees a true left from an
    // earlier call.
    if (tooLarge) *tooLarge = false;
    if (unsafe) *unsafe = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const bool opened = fstat(fd, &st) == 0;
    // The file checked is the file read: no swap between a check and the open.
    if (opened && unsafe && !safeOwnerAndMode(st)) {
        *unsafe = true;
        ::close(fd);
        return false;
    }
    // A directory, device or FIFO is refused by S_ISREG without setting tooLarge, so the flag
    // means size alone: with max 4096, a 5000-byte regular file returns false with tooLarge true
    // and `bytes` untouched.
    if (!opened || !S_ISREG(st.st_mode) || size_t(st.st_size) > max) {
        if (tooLarge && opened && S_ISREG(st.st_mode)) *tooLarge = true;
        ::close(fd);
        return false;
    }
    std::string out(size_t(st.st_size), '\0');
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, &out[done], out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before the size fstat reported; the loop stops and the length
        // check below fails.
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(fd);
    // A file that shrank after fstat fails here; one that grew yields only its first st_size
    // bytes.
    if (done != out.size()) return false;
    // Swapping in only now leaves `bytes` unchanged on every failure path.
    bytes.swap(out);
    return true;
}

void Trust::loadFolders(const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        struct stat st;
        // A folder that does not exist or is not a directory is passed over without a warning.
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!safeOwnerAndMode(st)) {
            warned.push_back("warning: trust folder " + folder +
                             " is writable by other users; its keys are ignored");
            continue;
        }
        DIR* dir = opendir(folder.c_str());
        if (!dir) continue;
        std::vector<std::string> names;
        // Hidden entries, "." and ".." among them, are never considered.
        while (struct dirent* e = readdir(dir))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(dir);
        // Sorting makes the order of roots and warnings the same whatever order readdir returns.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string path = folder + "/" + name;
            const bool isKey = endsWith(name, ".pub");
            if (!isKey && name != "policy") continue;
            if (::lstat(path.c_str(), &st) != 0) continue;
            // A symbolic link is judged by its target; a dangling link is skipped silently.
            if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) continue;
            if (!S_ISREG(st.st_mode)) continue;
            std::string text, error;
            bool unsafe = false;
            if (!readSmallFile(path, kMaxKeyFile, text, nullptr, &unsafe)) {
                warned.push_back(unsafe ? "warning: trust file " + path +
                                              " is writable by other users; it is ignored"
                                        : "warning: cannot read trust file " + path);
                continue;
            }
            if (isKey) {
                PublicKey key;
                // The parser's own error text is dropped; the warning names only the path.
                if (parsePublicKeyFile(text, key, error))
                    addRoot(key, path);
                else
                    warned.push_back("warning: trust file " + path + " is not a public key");
                continue;
            }
            // policy: lines name=value; grace=DAYS is the one known.
            size_t start = 0;
            // The last line needs no trailing newline, and a CRLF ending loses its '\r' below.
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                std::string line = text.substr(start, end - start);
                start = end + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                uint64_t days = 0;
                // Lines with other names are ignored silently. Grace only ever rises, across
                // lines, files, folders and earlier calls: grace=10 and then grace=30 leaves 30,
                // and grace=0 lowers nothing.
                if (line.compare(0, 6, "grace=") == 0) {
                    if (parseDecimal(line.substr(6), 36500, days))
                        grace = std::max(grace, uint32_t(days));
                    else
                        warned.push_back("warning: " + path + ": '" + line.substr(0, 40) +
                                         "' is not grace=DAYS");
                }
            }
        }
    }
}

void loadStoredKeyrings(const std::string& storeRoot, Trust& trust, std::string& warning) {
    const std::string folder = storeRoot + "/.keyrings";
    for (uint32_t k = 1; k <= kMaxKeyringSteps; ++k) {
        const std::string path = folder + "/" + std::to_string(k) + ".keys";
        std::string data, sig, error;
        // A K.keys that is missing, unreadable or too large ends the walk without a warning. For
        // example, with 1.keys to 3.keys stored, the walk stops quietly at k=4.
        if (!readSmallFile(path, kMaxKeyringData, data)) return;
        if (!readSmallFile(path + ".minisig", kMaxSignatureFile, sig) ||
            !trust.advance(data, sig, error)) {
            warning = "warning: stored keyring " + path + " is not used: " +
                      (error.empty() ? "no signature" : error);
            return;
        }
    }
}

// Only the .keyrings level is created, so storeRoot must already exist; an existing entry of that
// name is accepted.
bool saveStoredKeyring(const std::string& storeRoot, uint32_t version, const std::string& data,
                       const std::string& sigText) {
    const std::string folder = storeRoot + "/.keyrings";
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    const std::string path = folder + "/" + std::to_string(version) + ".keys";
    // The signature first: a keyring without its signature is never read.
    return AtomicFile_Write(path + ".minisig", sigText.data(), sigText.size()) == aErrNone &&
           AtomicFile_Write(path, data.data(), data.size()) == aErrNone;
}

}  // namespace signing
