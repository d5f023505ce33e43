// The machine-wide update lock: one holder at a time across processes, the
// holder named to the one refused, released when its holder dies, a lock
// file that any user can take, and a planted link or odd file refused
// without touching what it points to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/UpdateLock.h"

namespace {

// A lock directory of the test's own, as LUMIVANCE_LOCK_DIR.
struct TempLocks {
    // Directory made by mkdtemp; the destructor deletes it and everything planted in it.
    std::string path;
    TempLocks() {
        // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array rather
        // than a string literal.
        char name[] = "/tmp/lvlock-XXXXXX";
        path = mkdtemp(name);
        // The expected file names below show that UpdateLock resolves this variable, so each test
        // gets its own lock files and never touches real locks.
        setenv("LUMIVANCE_LOCK_DIR", path.c_str(), 1);
    }
    ~TempLocks() {
        unsetenv("LUMIVANCE_LOCK_DIR");
        // The path is quoted so that rm receives it as one argument, together with any lock files,
        // links or fifo left inside.
        std::system(("rm -rf '" + path + "'").c_str());
    }
};

// Reads the whole file, so the test can show that a file targeted by a planted link or a hard link
// keeps its text.
std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(UpdateLock, OneHolderPerSerialNamedToTheOneRefused) {
    TempLocks dir;
    UpdateLock first, second, other;
    std::string why;
    // The serial is written as eight uppercase hex digits, so 0x00F5849A gives the file name
    // lumivance-update-00F5849A.lock.
    ASSERT_EQ(first.acquire(0x00F5849A, why), UpdateLock::Taken) << why;
    const std::string file = dir.path + "/lumivance-update-00F5849A.lock";
    EXPECT_EQ(UpdateLock::path("update-00F5849A"), file);

    // Anyone may open it to lock it; nobody is given anything to write.
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Mode 0444 lets any user open the file for reading, which is enough to flock it, but gives
    // nobody write access.
    EXPECT_EQ(st.st_mode & 0777, 0444u);

    // flock conflicts between two opens even within one process.
    EXPECT_EQ(second.acquire(0x00F5849A, why), UpdateLock::Held);
    // The holder is named by its pid and, in parentheses, the first 15 characters of this test
    // program's name.
    EXPECT_EQ(why, "pid " + std::to_string(getpid()) + " (test_app_unix_U)") << why;
    EXPECT_FALSE(second.held());

    // Another device, and a router of the same serial number, are not affected.
    EXPECT_EQ(other.acquire(0x40F5849A, why), UpdateLock::Taken) << why;
    UpdateLock router;
    // With wait 0, no stop flag and no callback, the router lock for the same serial is a separate
    // lock and is taken at once.
    EXPECT_EQ(router.acquireRouter(0x00F5849A, 0, nullptr, nullptr, why), UpdateLock::Taken);

    first.release();
    EXPECT_EQ(second.acquire(0x00F5849A, why), UpdateLock::Taken) << why;
}

TEST(UpdateLock, KilledHolderLeavesNoStaleLock) {
    TempLocks dir;
    int ready[2];
    // Through the pipe the child reports that it holds the lock, so the parent never checks before
    // the lock is taken.
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        UpdateLock lock;
        std::string why;
        char ok = lock.acquire(0x12345678, why) == UpdateLock::Taken ? '1' : '0';
        // If the write fails the child exits, the parent's read sees end of file, and the
        // assertion fails instead of hanging.
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        // Keeps the child alive and holding the lock until SIGKILL arrives, so the lock is never
        // released on purpose.
        pause();  // killed by the parent
        _exit(0);
    }
    // The parent closes its own write end; otherwise a child that died without writing would leave
    // read blocked forever.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, '1');

    UpdateLock lock;
    std::string why;
    EXPECT_EQ(lock.acquire(0x12345678, why), UpdateLock::Held);
    // rfind at position 0 only checks that why starts with the child's pid; the name that follows
    // is not checked.
    EXPECT_EQ(why.rfind("pid " + std::to_string(child) + " (", 0), 0u) << why;

    kill(child, SIGKILL);
    int status = 0;
    // waitpid makes sure the child is gone, and with it the lock that was bound to its descriptor,
    // before the lock is tried again.
    waitpid(child, &status, 0);
    EXPECT_EQ(lock.acquire(0x12345678, why), UpdateLock::Taken) << why;
}

TEST(UpdateLock, RouterWaitEndsByTimeOrStop) {
    TempLocks dir;
    UpdateLock holder, waiter;
    std::string why;
    ASSERT_EQ(holder.acquireRouter(0xD272031D, 0, nullptr, nullptr, why), UpdateLock::Taken);
    std::string told;
    // Waits 0.3 while the holder keeps the lock; the callback is expected to report the holder
    // exactly once.
    EXPECT_EQ(waiter.acquireRouter(0xD272031D, 0.3, nullptr,
                                   [&](const std::string& h) { told += h + ";"; }, why),
              UpdateLock::Held);
    EXPECT_EQ(told, "pid " + std::to_string(getpid()) + " (test_app_unix_U);");
    std::atomic<bool> stop{true};
    // The stop flag is already set, so the 60 wait ends at once and returns Held.
    EXPECT_EQ(waiter.acquireRouter(0xD272031D, 60, &stop, nullptr, why), UpdateLock::Held);
    holder.release();
    EXPECT_EQ(waiter.acquireRouter(0xD272031D, 1, nullptr, nullptr, why), UpdateLock::Taken);
}

TEST(UpdateLock, PlantedLinksAndOddFilesAreRefusedUntouched) {
    TempLocks dir;
    const std::string victim = dir.path + "/victim";
    std::ofstream(victim) << "keep me\n";
    const std::string holder = dir.path + "/holder";
    // This file is hard-linked as a lock file; the last check shows that taking the lock leaves
    // its text in place.
    std::ofstream(holder) << "pid 1 (init) and more text that stays\n";
    struct Case {
        const char* what;
        uint32_t serial;
        std::function<void(const std::string&)> plant;
        UpdateLock::Result expected;
        const char* reason;
    };
    const Case cases[] = {
        {"link to a file", 0x11111111,
         [&](const std::string& f) { ASSERT_EQ(symlink(victim.c_str(), f.c_str()), 0); },
         UpdateLock::Unusable, "symbolic link"},
        {"dangling link", 0x22222222,
         [&](const std::string& f) {
             // The link points to a path that does not exist; the check at the end shows that
             // refusing the link did not create it.
             ASSERT_EQ(symlink((dir.path + "/nowhere").c_str(), f.c_str()), 0);
         },
         UpdateLock::Unusable, "symbolic link"},
        {"fifo", 0x33333333, [](const std::string& f) { ASSERT_EQ(mkfifo(f.c_str(), 0666), 0); },
         UpdateLock::Unusable, "not a regular file"},
        {"existing file with text", 0x44444444,
         [&](const std::string& f) { ASSERT_EQ(link(holder.c_str(), f.c_str()), 0); },
         UpdateLock::Taken, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char name[32];
        // 7 + 8 + 1 bytes, so 32 is more than enough; each case's own serial gives it its own lock
        // file.
        std::snprintf(name, sizeof(name), "update-%08X", c.serial);
        c.plant(UpdateLock::path(name));
        UpdateLock lock;
        std::string why;
        EXPECT_EQ(lock.acquire(c.serial, why), c.expected) << why;
        // For the last case the reason is "", which find always locates, so that case checks only
        // the result.
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    EXPECT_EQ(contents(victim), "keep me\n");
    EXPECT_FALSE(std::ifstream(dir.path + "/nowhere").good());
    EXPECT_EQ(contents(holder), "pid 1 (init) and more text that stays\n");
}

}  // namespace
