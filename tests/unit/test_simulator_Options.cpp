/*
 * Checks the simulator's argument parsing: parseModule turns one comma-separated spec of key=value
 * pairs and bare flags into a ModuleConfig, and parseOptions builds Options from an argument list,
 * collecting modules in order, checking them against each other and reading files named by
 * --config. Each test checks the fields of good input, then expects each bad input to be refused.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "Options.h"

using namespace sim;

TEST(SimOptions, ModuleSpecs) {
    ModuleConfig m;
    std::string err;
    // The serial is hex without a prefix, model takes 0x, and version 2.10.4 puts 10 in
    // versionMinor.
    ASSERT_TRUE(
        parseModule("serial=40f5849a,model=0x0D,version=2.10.4,build=123,name=Foo,"
                    "address=6,hb=250,features=0",
                    m, err))
        << err;
    EXPECT_EQ(m.serial, 0x40F5849Au);
    EXPECT_EQ(m.model, 13);
    EXPECT_EQ(m.versionMinor, 10u);
    EXPECT_EQ(m.build, 123u);
    EXPECT_EQ(m.name, "Foo");
    EXPECT_EQ(m.address, 6);
    EXPECT_EQ(m.heartbeatMs, 250u);
    EXPECT_EQ(m.features, 0u);
    EXPECT_EQ(m.tcp, "127.0.0.1:0");  // default transport
    EXPECT_FALSE(m.tcpReplace);       // one TCP owner unless asked
    // pty and usb leave no TCP endpoint, yet the next spec has the default address again, so each
    // parse starts from defaults, not from the earlier contents of m.
    ASSERT_TRUE(parseModule("serial=1,pty,usb", m, err));
    EXPECT_TRUE(m.tcp.empty());
    EXPECT_TRUE(m.serialPty && m.usbNode);
    ASSERT_TRUE(parseModule("serial=1,tcp-replace", m, err));
    EXPECT_TRUE(m.tcpReplace);
    EXPECT_EQ(m.tcp, "127.0.0.1:0");
    // error= takes three slash-separated numbers, decimal or 0x, kept in the order given.
    ASSERT_TRUE(parseModule("serial=1,quirk=short-build,error=3/7/6,error=0x5F/1/24", m, err));
    EXPECT_TRUE(m.shortBuildReply);
    ASSERT_EQ(m.forcedErrors.size(), 2u);
    EXPECT_EQ(m.forcedErrors[1].command, 0x5F);
    EXPECT_EQ(m.forcedErrors[1].code, 24);
    // A module behind a router gets no TCP endpoint of its own.
    ASSERT_TRUE(parseModule("serial=1,router=2,address=4", m, err));
    EXPECT_TRUE(m.tcp.empty());

    // Refused: no serial, a zero, nine-digit or non-hex serial, addresses 3, 0 and 256, a version
    // without three parts or with a third part of 300, bad TCP hosts and ports, values on bare
    // flags, router with tcp, a negative heartbeat, unknown keys and quirks, a 33-character name,
    // and error specs with two fields, a middle 64 or a last 0.
    const char* bad[] = {"",
                         "model=1",
                         "serial=0",
                         "serial=123456789",
                         "serial=x1",
                         "serial=1,address=3",
                         "serial=1,address=0",
                         "serial=1,address=256",
                         "serial=1,version=2.1",
                         "serial=1,version=2.1.300",
                         "serial=1,tcp=nohost",
                         "serial=1,tcp=h:70000",
                         "serial=1,pty=2",
                         "serial=1,tcp-replace=2",
                         "serial=1,router=2,tcp=127.0.0.1:0",
                         "serial=1,hb=-1",
                         "serial=1,what=1",
                         "serial=1,name=123456789012345678901234567890123",
                         "serial=1,quirk=odd",
                         "serial=1,error=3/7",
                         "serial=1,error=3/64/6",
                         "serial=1,error=3/7/0"};
    for (const char* b : bad) EXPECT_FALSE(parseModule(b, m, err)) << b;
}

TEST(SimOptions, UniqueIdentifierIsFourWords) {
    ModuleConfig m;
    std::string err;
    // uid takes exactly four colon-separated words up to 0xFFFFFFFF each; without it all four stay
    // zero.
    ASSERT_TRUE(parseModule("serial=CDBFBBEB,usb,uid=0x11223344:5:0xFFFFFFFF:0", m, err)) << err;
    EXPECT_EQ(m.uid[0], 0x11223344u);
    EXPECT_EQ(m.uid[1], 5u);
    EXPECT_EQ(m.uid[2], 0xFFFFFFFFu);
    EXPECT_EQ(m.uid[3], 0u);
    ASSERT_TRUE(parseModule("serial=1", m, err));
    EXPECT_EQ(m.uid[0] | m.uid[1] | m.uid[2] | m.uid[3], 0u);
    for (const char* b : {"serial=1,uid=1:2:3", "serial=1,uid=1:2:3:4:5", "serial=1,uid=1:2::4",
                          "serial=1,uid=1:2:3:0x100000000", "serial=1,uid="})
        EXPECT_FALSE(parseModule(b, m, err)) << b;
}

TEST(SimOptions, CrossModuleChecks) {
    Options o;
    std::string err;
    using A = std::vector<std::string>;
    // Two modules routed through serial 2 at different addresses are accepted.
    EXPECT_TRUE(parseOptions(A{"--module", "serial=2", "--module", "serial=1,router=2,address=4",
                               "--module", "serial=3,router=2,address=6"},
                             o, err))
        << err;
    // Refused: no modules, a repeated serial, a router no module has, address 2 behind router 2, a
    // router that is itself routed, one address used twice behind one router, a zero or missing
    // --max-seconds, and drop above 1.
    const A bad[] = {
        {},
        {"--module", "serial=1", "--module", "serial=1,pty"},
        {"--module", "serial=1,router=2,address=4"},
        {"--module", "serial=2", "--module", "serial=1,router=2,address=2"},
        {"--module", "serial=2", "--module", "serial=1,router=2,address=4", "--module",
         "serial=3,router=1,address=6"},
        {"--module", "serial=2", "--module", "serial=1,router=2,address=4", "--module",
         "serial=3,router=2,address=4"},
        {"--module", "serial=1", "--max-seconds", "0"},
        {"--module", "serial=1", "--max-seconds"},
        {"--module", "serial=1", "--fault", "drop=1.5"},
    };
    for (const A& a : bad) {
        // A fresh Options per case, since modules accumulate across parses into one object.
        Options o2;
        EXPECT_FALSE(parseOptions(a, o2, err)) << (a.empty() ? "(none)" : a.back());
    }
}

TEST(SimOptions, RepeatedOptionsKeepTheirOrderAndTheLastValue) {
    Options o;
    std::string err;
    ASSERT_TRUE(
        parseOptions({"--module", "serial=1", "--max-seconds", "5", "--module", "serial=2,pty",
                      "--max-seconds", "9", "--fault", "drop=0.5", "--log", "a", "--log", "b"},
                     o, err))
        << err;
    // Modules accumulate in argument order; --max-seconds and --log keep the last value.
    ASSERT_EQ(o.modules.size(), 2u);
    EXPECT_EQ(o.modules[0].serial, 1u);
    EXPECT_EQ(o.modules[1].serial, 2u);
    EXPECT_EQ(o.maxSeconds, 9);
    EXPECT_EQ(o.faults.size(), 1u);
    EXPECT_EQ(o.logPath, "b");
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--module", "serial=1", "--whatever"},
          std::vector<std::string>{"--module", "serial=1", "stray"},
          std::vector<std::string>{"--module", "serial=1", "--max-seconds", "x"},
          std::vector<std::string>{"--module"}}) {
        Options o2;
        EXPECT_FALSE(parseOptions(bad, o2, err)) << bad.back();
        // The message must name the offending argument; for the non-number x it names
        // --max-seconds.
        EXPECT_NE(err.find(bad.back() == "x" ? "--max-seconds" : bad.back()), std::string::npos)
            << err;
    }
}

TEST(SimOptions, OptionFile) {
    std::string path = ::testing::TempDir() + "/sim_options_test.conf";
    {
        std::ofstream f(path);
        // The file takes # comments, blank lines, indentation, trailing comments, and both "key
        // value" and "key=value" without dashes.
        f << "# comment line\n\n  module serial=40F5849A,tcp=127.0.0.1:0   # trailing\n"
          << "max-seconds=7\nfault drop=0.5,seed=3\n";
    }
    Options o;
    std::string err;
    ASSERT_TRUE(parseOptions({"--config", path, "--log", "x.jsonl"}, o, err)) << err;
    ASSERT_EQ(o.modules.size(), 1u);
    EXPECT_EQ(o.modules[0].serial, 0x40F5849Au);
    EXPECT_EQ(o.maxSeconds, 7);
    ASSERT_EQ(o.faults.size(), 1u);
    EXPECT_EQ(o.faults[0].seed, 3u);
    EXPECT_EQ(o.logPath, "x.jsonl");
    // Once the file is gone, naming it with --config is refused.
    std::remove(path.c_str());
    EXPECT_FALSE(parseOptions({"--config", path}, o, err));
}
