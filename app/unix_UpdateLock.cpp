#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Lumivance2/common/aTime.h"
#include "UpdateLock.h"

namespace {

constexpr unsigned kRouterPollMs = 100;

std::string hex8(uint32_t serial) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", unsigned(serial));
    return text;
}

bool isDirectory(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string commandOf(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return name;
}

// The holder of the flock on the open file `fd`, from the kernel's table of
// locks: "pid N (name)", or a general text when the table does not say
// (a holder in another pid namespace).
std::string holderOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return "another process";
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters are
        // marked "->" and hold nothing.
        std::istringstream in(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        if (!(in >> number >> kind) || kind == "->" || kind != "FLOCK") continue;
        if (!(in >> mode >> access >> pid >> where)) continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        if (inode != st.st_ino || major != ::major(st.st_dev) || minor != ::minor(st.st_dev))
            continue;
        if (pid <= 0) break;
        const std::string name = commandOf(pid);
        return "pid " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
    }
    return "another process";
}

// Opens (or makes) the lock file read-only, never through a link and never
// blocking on something that is no regular file.
int openLockFile(const std::string& file, std::string& why) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(file.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(file.c_str(), flags | O_CREAT | O_EXCL, 0444);
            // Readable by everyone whatever the umask: anyone may lock it.
            if (fd >= 0) (void)::fchmod(fd, 0444);
            if (fd < 0 && errno == EEXIST) continue;  // made by another at the same time
        }
        if (fd < 0) {
            why = "cannot open " + file + ": " +
                  (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
            return -1;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            why = "cannot use " + file + ": it is not a regular file";
            return -1;
        }
        return fd;
    }
    why = "cannot open " + file + ": it keeps being replaced";
    return -1;
}

}  // namespace

std::string UpdateLock::directory() {
    const char* own = std::getenv("LUMIVANCE_LOCK_DIR");
    if (own && *own) return own;
    for (const char* dir : {"/run/lock", "/var/lock"})
        if (isDirectory(dir)) return dir;
    return "/tmp";
}

std::string UpdateLock::path(const std::string& name) {
    return directory() + "/lumivance-" + name + ".lock";
}

UpdateLock::Result UpdateLock::take(const std::string& name, std::string& why) {
    release();
    const std::string file = path(name);
    const int fd = openLockFile(file, why);
    if (fd < 0) return Unusable;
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
    fd_ = fd;
    return Taken;
}

UpdateLock::Result UpdateLock::acquire(uint32_t serial, std::string& why) {
    return take("update-" + hex8(serial), why);
}

UpdateLock::Result UpdateLock::acquireRouter(uint32_t serial, double seconds,
                                             const std::atomic<bool>* cancel,
                                             const std::function<void(const std::string&)>& waiting,
                                             std::string& why) {
    const uint64_t deadline = aTime_GetMSTicks() + uint64_t(seconds * 1000.0);
    bool told = false;
    for (;;) {
        const Result r = take("router-" + hex8(serial), why);
        if (r != Held) return r;
        if ((cancel && cancel->load()) || aTime_GetMSTicks() >= deadline) return Held;
        if (!told && waiting) waiting(why);
        told = true;
        aTime_MSSleep(kRouterPollMs);
    }
}

void UpdateLock::release() {
    if (fd_ < 0) return;
    // The file stays: removing it could let two processes lock two different
    // files of the same name.
    ::close(fd_);
    fd_ = -1;
}
