#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Lumivance2/common/aDirectory.h"
#include "UpdateLock.h"
#include "store/BuildPath.h"

namespace {

std::string ownName() {
    char name[64] = "";
    int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = ::read(fd, name, sizeof(name) - 1);
        ::close(fd);
        if (n > 0) name[n] = '\0';
        char* nl = std::strchr(name, '\n');
        if (nl) *nl = '\0';
    }
    return name;
}

// What the holder wrote: "pid N (name)", or a general text when it has not
// written it yet.
std::string holderOf(int fd) {
    char text[128] = "";
    ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
    if (n <= 0) return "another process";
    text[n] = '\0';
    for (char* c = text; *c; ++c)
        if (*c == '\n' || static_cast<unsigned char>(*c) < 0x20) *c = ' ';
    std::string s(text);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s.empty() ? "another process" : s;
}

}  // namespace

std::string UpdateLock::path(const std::string& storeRoot, uint32_t serial) {
    char name[16];
    std::snprintf(name, sizeof(name), "%08X.lock", unsigned(serial));
    return BuildPath({storeRoot, ".locks", name});
}

UpdateLock::Result UpdateLock::acquire(const std::string& storeRoot, uint32_t serial, std::string& why) {
    release();
    const std::string dir = BuildPath({storeRoot, ".locks"});
    if (aDirectory_Ensure(dir.c_str(), 0755) != aErrNone) {
        why = "cannot create " + dir + ": " + std::strerror(errno);
        return Unusable;
    }
    const std::string file = path(storeRoot, serial);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "cannot open " + file + ": " + std::strerror(errno);
        return Unusable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        Result result = Unusable;
        if (e == EWOULDBLOCK) {
            why = holderOf(fd);
            result = Held;
        } else {
            why = "cannot lock " + file + ": " + std::strerror(e);
        }
        ::close(fd);
        return result;
    }
    char text[128];
    int n = std::snprintf(text, sizeof(text), "pid %d (%s)\n", int(::getpid()), ownName().c_str());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text, size_t(n), 0) != n) {
        // The lock holds all the same; only the name of its holder is missing.
    }
    fd_ = fd;
    return Taken;
}

void UpdateLock::release() {
    if (fd_ < 0) return;
    // The file stays: removing it could let two processes lock two different
    // files of the same name.
    ::close(fd_);
    fd_ = -1;
}
