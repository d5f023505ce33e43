// The lvctl command line: the shared options before or after the command,
// help and version, and the refusals that end in one usage line with exit 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Exit.h"
#include "LvctlApp.h"

namespace {

using Argv = std::vector<std::string>;

// What one parse leaves behind: the exit code, the text meant for standard output and error, the
// options and whether an action was chosen.
struct Parsed {
    int code;
    std::string out, err;
    LvctlOptions options;
    bool hasAction;
};

// A fresh LvctlApp per call, so no option from one argv reaches the next.
Parsed parse(const Argv& argv) {
    LvctlApp app;
    Parsed p;
    // In these tests -1 marks a parse that chose an action, while help, version and refusals
    // return an exit code.
    p.code = app.parseArgs(argv, p.out, p.err);
    p.options = app.options;
    p.hasAction = bool(app.action());
    return p;
}

// Space-joined argv, used only to label failures.
std::string joined(const Argv& argv) {
    std::string text;
    for (const auto& s : argv) text += s + " ";
    return text;
}

// list needs no -d: serial stays 0 and no transport is marked as given.
TEST(LvctlApp, SharedOptionsBeforeOrAfterTheCommand) {
    Parsed p = parse({"list"});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_TRUE(p.hasAction);
    EXPECT_EQ(p.options.serial, 0u);
    EXPECT_FALSE(p.options.transportGiven);

    p = parse({"list", "-t", "ANET", "--interface", "10.77.0.1"});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_TRUE(p.options.transportGiven);
    EXPECT_EQ(p.options.transport, LvctlOptions::Transport::ANET);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&p.options.networkInterface);
    EXPECT_EQ((std::vector<int>{b[0], b[1], b[2], b[3]}), (std::vector<int>{10, 77, 0, 1}));

    // -d is hex in either case and may come before or after the command.
    p = parse({"-d", "5eed1234", "--direct", "info"});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.options.serial, 0x5EED1234u);
    EXPECT_TRUE(p.options.noNetworking);
    p = parse({"info", "-d", "5EED1234", "-t", "TCP"});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.options.transport, LvctlOptions::Transport::TCP);

    p = parse({"-d", "1", "--public", "serve", "--seconds", "2.5"});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_TRUE(p.options.publicServe);
    // -a with serve gives direct and the port from host:port.
    p = parse({"serve", "-d", "1", "-a", "127.0.0.1:4000"});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_TRUE(p.options.direct);
    EXPECT_EQ(p.options.ipPort, 4000);

    // With -r naming a router in hex, -a is accepted for list, which the refusals reject without
    // -r.
    p = parse({"list", "-r", "d272031d", "-a", "127.0.0.1:4000"});  // -a reaches the router
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.options.routerSerial, 0xD272031Du);

    // Subcommands with operands and options of their own, such as a class given in hex, each parse
    // to an action.
    for (const Argv& argv : {Argv{"-d", "1", "watch", "--class", "0x0A", "--count", "5"},
                             Argv{"-d", "1", "slot", "read", "1", "255", "f"},
                             Argv{"-d", "1", "slot", "capacity", "0", "0"},
                             Argv{"-d", "1", "factory", "write", "15", "f"}}) {
        p = parse(argv);
        EXPECT_EQ(p.code, -1) << joined(argv) << p.err;
        EXPECT_TRUE(p.hasAction) << joined(argv);
    }
}

// --help exits done, writes only to standard output and chooses no action; its text must hold the
// command forms checked below and the line for exit code 2.
TEST(LvctlApp, HelpAndVersionPrintToStandardOutput) {
    Parsed p = parse({"--help"});
    EXPECT_EQ(p.code, kExitDone);
    EXPECT_EQ(p.err, "");
    for (const char* word : {"list", "info", "serve [--seconds N]", "--public", "--interface",
                             "--direct", "watch [--class C]", "slot read STORE SLOT FILE",
                             "factory write INDEX FILE", "2 bad command line"})
        EXPECT_NE(p.out.find(word), std::string::npos) << word;
    EXPECT_FALSE(p.hasAction);

    // --help after a subcommand gives that subcommand's usage, here with the STORE operand.
    p = parse({"-d", "1", "slot", "write", "--help"});
    EXPECT_EQ(p.code, kExitDone);
    EXPECT_NE(p.out.find("STORE"), std::string::npos) << p.out;
    EXPECT_FALSE(p.hasAction);

    p = parse({"--version"});
    EXPECT_EQ(p.code, kExitDone);
    // rfind from position 0 checks that the version text starts with lvctl and a space.
    EXPECT_EQ(p.out.rfind("lvctl ", 0), 0u) << p.out;
}

// Each argv must exit with the bad-command-line code and a message naming the problem; the checks
// in the loop fix its form.
TEST(LvctlApp, RefusalsAreOneUsageLineWithExitTwo) {
    struct Case {
        Argv argv;
        // The text need only appear somewhere in the error, so short texts such as -t match
        // whatever wording follows.
        const char* says;
    } cases[] = {
        {{}, "no command"},
        {{"-d", "1"}, "no command"},
        {{"frobnicate", "-d", "1"}, "unknown command frobnicate"},
        {{"-d", "1", "frobnicate"}, "unknown command frobnicate"},
        {{"info"}, "-d SERIAL is required"},
        {{"-x", "list"}, "unknown option -x"},
        {{"list", "--bogus"}, "unknown option --bogus"},
        {{"list", "extra"}, "list takes no operand extra"},
        {{"list", "-t"}, "-t"},
        {{"list", "-t", "SERIAL"}, "-t"},
        {{"list", "-a", "127.0.0.1:5"}, "-a does not go"},
        {{"list", "--interface", "10.1.2"}, "--interface"},
        {{"list", "--interface", "0.0.0.0"}, "--interface"},
        {{"-d", "1", "info", "--public"}, "--public goes with serve"},
        {{"-d", "1", "-t", "ANET", "--direct", "info"}, "--direct cannot"},
        {{"-d", "1", "-a", "127.0.0.1:5", "-t", "ANET", "info"}, "-a names"},
        {{"-d", "1", "-t", "ANET", "-a", "127.0.0.1:5", "info"}, "-a names"},
        {{"-d", "1", "-a", "127.0.0.1:0", "info"}, "-a"},
        {{"-d", "1", "-a", "localhost:5", "info"}, "-a"},
        {{"-d", "1", "-t", "ANET", "serve"}, "serve opens the device itself"},
        {{"-d", "1", "--direct", "serve"}, "serve opens the device itself"},
        {{"-d", "1", "serve", "--seconds"}, "--seconds"},
        {{"-d", "1", "serve", "--seconds", "0"}, "--seconds"},
        {{"-d", "1", "serve", "--seconds", "1x"}, "--seconds"},
        {{"-d", "1", "serve", "--seconds", "nan"}, "--seconds"},
        {{"-d", "0", "info"}, "-d"},
        {{"-d", "123456789", "info"}, "-d"},
        {{"-d", "xyz", "info"}, "-d"},
        {{"-d", "1", "watch", "--count", "0"}, "--count"},
        {{"-d", "1", "watch", "--class", "255"}, "--class"},
        {{"-d", "1", "watch", "--index", "32"}, "--index"},
        {{"-d", "1", "watch", "--option", "-1"}, "--option"},
        {{"-d", "1", "slot"}, "slot"},
        {{"-d", "1", "slot", "bogus", "0", "0"}, "unknown slot command bogus"},
        {{"-d", "1", "slot", "read", "1"}, "SLOT"},
        {{"-d", "1", "slot", "size", "256", "0"}, "STORE"},
        {{"-d", "1", "slot", "size", "0", "0", "extra"}, "takes no operand extra"},
        {{"-d", "1", "factory", "read", "16", "f"}, "INDEX"},
        {{"factory", "read", "1", "f"}, "-d SERIAL is required"},
        {{"list", "-r", "xyz"}, "-r"},
        {{"-d", "D272031D", "-r", "D272031D", "info"}, "-r names the router"},
        {{"-d", "1", "-r", "2", "serve"}, "serve the router"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.argv);
        EXPECT_EQ(p.code, kExitBadCommandLine) << joined(c.argv);
        // Nothing goes to standard output on a refusal.
        EXPECT_EQ(p.out, "") << joined(c.argv);
        EXPECT_NE(p.err.find(c.says), std::string::npos) << joined(c.argv) << ": " << p.err;
        // The message starts with lvctl: and also holds the usage line.
        EXPECT_EQ(p.err.rfind("lvctl: ", 0), 0u) << p.err;
        EXPECT_NE(p.err.find("usage: lvctl"), std::string::npos) << p.err;
        // The first newline must be the last character, so the whole refusal is a single line
        // ending in a newline.
        EXPECT_EQ(p.err.find('\n'), p.err.size() - 1) << p.err;
    }
}

}  // namespace
