// Retry commands are pasted into a shell: every argument must come back as
// one word, unchanged, whatever characters it holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/ShellQuote.h"

namespace {

// What a POSIX shell makes of the quoted word (printf '%s' keeps it exact).
std::string throughShell(const std::string& word) {
    const std::string command = "printf '%s' " + word;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "<popen failed>";
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

TEST(ShellQuote, EveryArgumentComesBackAsOneWord) {
    struct Case {
        std::string arg;
        bool plain;  // left as it is
    } cases[] = {
        {"40F5849A", true},
        {"/tmp/store-1/a_b.bird", true},
        {"http://127.0.0.1:9/cgi/u?op=x%20y", false},
        {"", false},
        {"a file.bird", false},
        {"it's", false},
        {"{a,b}", false},
        {"[ab]", false},
        {"!1", false},
        {"~root", false},
        {"#comment", false},
        {"$HOME `id` $(id) *?;&|<>()\\\"", false},
        {"tab\there\nnewline", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        const std::string word = shellQuoted(c.arg);
        EXPECT_EQ(word == c.arg, c.plain) << word;
        EXPECT_EQ(throughShell(word), c.arg);
    }
}

}  // namespace
