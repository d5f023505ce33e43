// Runs one GoogleTest test inside a private network namespace: the test's
// process starts this program again, with only that test selected, in a child
// that first unshares its network namespace and brings its loopback interface
// up. Anything the test starts from then on (servers that answer loopback
// multicast, discovery, simulators) lives in that namespace and ends with it.
// The child is a fresh program (fork and exec), so no thread of the parent,
// such as a messaging library's, is half-copied into it.
//
//     TEST(Suite, Name) {
//         PRIVATE_NETWORK_TEST();
//         ... the body, run in the child only ...
//     }
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "private_network.h"

extern char** environ;

namespace private_network_rerun {

constexpr const char* kChildVariable = "UPDATER_PRIVATE_NETWORK_CHILD";

inline bool inChild() {
    return std::getenv(kChildVariable) != nullptr;
}

// In the child: enters the namespace once, with the veth pair vA 10.77.0.1
// <-> vB 10.77.0.2 when asked. False when that is not possible.
inline bool enterNamespace(bool withVeth) {
    static int state = 0;  // 0 not yet, 1 entered, -1 failed
    if (state == 0) {
        state = (unshare(CLONE_NEWNET) == 0 && private_network::bringUp("lo") &&
                 (!withVeth || private_network::addVethPair()))
                    ? 1
                    : -1;
    }
    return state == 1;
}

// In the parent: runs the current test in a child program inside a private
// namespace and waits (at most timeoutSeconds) for it. The child's failures
// are printed by the child; here its exit status is checked.
inline void runCurrentTestInChild(int timeoutSeconds = 60) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ASSERT_NE(info, nullptr);
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // Everything the child needs is made before fork: between fork and exec
    // only async-signal-safe calls are made.
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string marker = std::string(kChildVariable) + "=1";
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(marker.c_str()));
    env.push_back(nullptr);
    char* argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execve(self, argv, env.data());
        _exit(127);
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < timeoutSeconds * 100 && !ended; ++i) {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) usleep(10000);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the run in a private network did not end in " << timeoutSeconds << " s";
    ASSERT_TRUE(WIFEXITED(status)) << "the run in a private network crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run in a private network failed (output above)";
}

}  // namespace private_network_rerun

// First statement of a test whose body must run in a private network
// namespace (PRIVATE_NETWORK_TEST_WITH_VETH: with the veth pair as well). In
// the parent it runs the child and returns; the body runs in the child.
// Skips when namespaces cannot be made here.
#define PRIVATE_NETWORK_TEST_IMPL(withVeth)                                                   \
    do {                                                                                      \
        if (!private_network_rerun::inChild()) {                                              \
            if (!private_network::available())                                                \
                GTEST_SKIP() << "network namespaces are not available";                       \
            private_network_rerun::runCurrentTestInChild();                                   \
            return;                                                                           \
        }                                                                                     \
        ASSERT_TRUE(private_network_rerun::enterNamespace(withVeth)) << "no private network"; \
    } while (0)
#define PRIVATE_NETWORK_TEST() PRIVATE_NETWORK_TEST_IMPL(false)
#define PRIVATE_NETWORK_TEST_WITH_VETH() PRIVATE_NETWORK_TEST_IMPL(true)
