// The per-device update lock: one holder at a time across processes, the
// holder named to the one refused, released when its holder dies, and a
// store that cannot hold lock files reported as such.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/UpdateLock.h"

namespace {

struct TempStore {
    std::string path;
    TempStore() {
        char name[] = "/tmp/lvlock-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempStore() { std::system(("rm -rf '" + path + "'").c_str()); }
};

TEST(UpdateLock, OneHolderPerSerialNamedToTheOneRefused) {
    TempStore store;
    UpdateLock first, second, other;
    std::string why;
    ASSERT_EQ(first.acquire(store.path, 0x00F5849A, why), UpdateLock::Taken) << why;
    EXPECT_EQ(UpdateLock::path(store.path, 0x00F5849A), store.path + "/.locks/00F5849A.lock");

    // flock conflicts between two opens even within one process.
    EXPECT_EQ(second.acquire(store.path, 0x00F5849A, why), UpdateLock::Held);
    EXPECT_EQ(why.rfind("pid " + std::to_string(getpid()) + " (", 0), 0u) << why;
    EXPECT_FALSE(second.held());

    // Another device is not affected.
    EXPECT_EQ(other.acquire(store.path, 0x40F5849A, why), UpdateLock::Taken) << why;

    first.release();
    EXPECT_EQ(second.acquire(store.path, 0x00F5849A, why), UpdateLock::Taken) << why;
}

TEST(UpdateLock, KilledHolderLeavesNoStaleLock) {
    TempStore store;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        UpdateLock lock;
        std::string why;
        char ok = lock.acquire(store.path, 0x12345678, why) == UpdateLock::Taken ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        pause();  // killed by the parent
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, '1');

    UpdateLock lock;
    std::string why;
    EXPECT_EQ(lock.acquire(store.path, 0x12345678, why), UpdateLock::Held);
    EXPECT_EQ(why.rfind("pid " + std::to_string(child) + " (", 0), 0u) << why;

    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(lock.acquire(store.path, 0x12345678, why), UpdateLock::Taken) << why;
}

TEST(UpdateLock, StoreThatCannotHoldLocks) {
    TempStore store;
    // A file where the lock directory belongs.
    std::ofstream(store.path + "/.locks") << "in the way\n";
    UpdateLock lock;
    std::string why;
    EXPECT_EQ(lock.acquire(store.path, 0x40F5849A, why), UpdateLock::Unusable);
    EXPECT_NE(why.find(store.path + "/.locks"), std::string::npos) << why;
    EXPECT_FALSE(lock.held());
}

}  // namespace
