// The lvctl command line: list, info and serve with their options before or
// after the command, and the refusals that end in a usage line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Args.h"

namespace {

using Argv = std::vector<std::string>;

// Resets both outputs first, so a field set by an earlier parse cannot survive into the next
// check: the second serve case expects seconds 0 right after one that gave 2.5.
bool parse(const Argv& argv, LvctlArgs& out, std::string& error) {
    out = LvctlArgs();
    error.clear();
    return parseLvctlArgs(argv, out, error);
}

// Options may come before or after the command; list needs no -d and leaves serial 0 and
// transportGiven false.
TEST(LvctlArgs, NetworkCommands) {
    LvctlArgs a;
    std::string err;
    ASSERT_TRUE(parse({"list"}, a, err)) << err;
    EXPECT_EQ(a.command, "list");
    EXPECT_EQ(a.serial, 0u);
    EXPECT_FALSE(a.transportGiven);

    ASSERT_TRUE(parse({"list", "-t", "ANET", "--interface", "10.77.0.1"}, a, err)) << err;
    EXPECT_TRUE(a.transportGiven);
    EXPECT_EQ(a.transport, LvctlArgs::Transport::ANET);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.networkInterface);
    EXPECT_EQ((std::vector<int>{b[0], b[1], b[2], b[3]}), (std::vector<int>{10, 77, 0, 1}));

    // -d takes the serial in hex, in either case, and --direct shows up as noNetworking.
    ASSERT_TRUE(parse({"-d", "5eed1234", "--direct", "info"}, a, err)) << err;
    EXPECT_EQ(a.serial, 0x5EED1234u);
    EXPECT_TRUE(a.noNetworking);
    ASSERT_TRUE(parse({"info", "-d", "5EED1234", "-t", "TCP"}, a, err)) << err;
    EXPECT_EQ(a.transport, LvctlArgs::Transport::TCP);

    ASSERT_TRUE(parse({"-d", "1", "--public", "serve", "--seconds", "2.5"}, a, err)) << err;
    EXPECT_TRUE(a.publicServe);
    EXPECT_DOUBLE_EQ(a.seconds, 2.5);
    // -a parses host and port and sets direct; with no --seconds the value stays 0.
    ASSERT_TRUE(parse({"serve", "-d", "1", "-a", "127.0.0.1:4000"}, a, err)) << err;
    EXPECT_TRUE(a.direct);
    EXPECT_EQ(a.ipPort, 4000);
    EXPECT_DOUBLE_EQ(a.seconds, 0);
}

// Each argv must fail with an error containing the given text, which may be only the start of the
// full message.
TEST(LvctlArgs, RefusalsNameTheProblem) {
    struct Case {
        Argv argv;
        const char* says;
    } cases[] = {
        {{}, "no command"},
        {{"-d", "1"}, "no command"},
        {{"frobnicate", "-d", "1"}, "unknown command frobnicate"},
        {{"info"}, "-d SERIAL is required"},
        {{"-d", "1", "frobnicate"}, "unknown command"},
        {{"-x", "list"}, "unknown option -x"},
        {{"list", "--bogus"}, "unknown option --bogus"},
        {{"list", "extra"}, "no operand extra"},
        {{"list", "-t"}, "-t needs"},
        {{"list", "-t", "SERIAL"}, "-t needs"},
        {{"list", "-a", "127.0.0.1:5"}, "-a does not go"},
        {{"list", "--interface", "10.1.2"}, "--interface needs"},
        {{"list", "--interface", "0.0.0.0"}, "--interface needs"},
        {{"info"}, "-d SERIAL is required"},
        {{"-d", "1", "info", "--public"}, "--public goes with serve"},
        {{"-d", "1", "-t", "ANET", "--direct", "info"}, "--direct cannot"},
        {{"-d", "1", "-a", "127.0.0.1:5", "-t", "ANET", "info"}, "-a names"},
        {{"-d", "1", "-t", "ANET", "serve"}, "serve opens the device itself"},
        {{"-d", "1", "--direct", "serve"}, "serve opens the device itself"},
        {{"-d", "1", "serve", "--seconds"}, "needs a value"},
        {{"-d", "1", "serve", "--seconds", "0"}, "bad value for --seconds"},
        {{"-d", "1", "serve", "--seconds", "1x"}, "bad value for --seconds"},
        {{"-d", "0", "info"}, "-d needs"},
        {{"-d", "123456789", "info"}, "-d needs"},
    };
    for (const Case& c : cases) {
        LvctlArgs a;
        std::string err;
        std::string joined;
        // The joined argv only labels a failing case in the test output.
        for (const auto& s : c.argv) joined += s + " ";
        EXPECT_FALSE(parse(c.argv, a, err)) << joined;
        EXPECT_NE(err.find(c.says), std::string::npos) << joined << ": " << err;
    }
    LvctlArgs a;
    std::string err;
    // --help also ends the parse with false, but the error is exactly help, so a caller can tell
    // it from a refusal.
    EXPECT_FALSE(parse({"list", "--help"}, a, err));
    EXPECT_EQ(err, "help");
}

}  // namespace
