// Command line of the ROM stand-in and the live loader's module spec.
#include <gtest/gtest.h>

#include "Options.h"

using namespace imxrom;

TEST(ImxOptions, ValuesAndDefaults) {
    Options o;
    std::string err;
    // Repeated --fault and --upgrade options add up rather than replace: two faults set two flags,
    // and both upgrades stay in their given order.
    ASSERT_TRUE(parseOptions({"--max-seconds", "12.5", "--baud", "115200", "--security", "closed", "--fuses",
                              "0x11,0xFFFFFFFF", "--fault", "silent", "--fault", "corrupt-read",
                              "--upgrade", "flash=/tmp/f", "--upgrade", "block=512",
                              "--loader-module", "model=13", "--device-dir", "/tmp/d"},
                             o, err))
        << err;
    EXPECT_EQ(12.5, o.maxSeconds);
    EXPECT_EQ(115200u, o.baud);
    EXPECT_EQ(kSecurityClosed, o.rom.security);
    EXPECT_EQ(0x11u, o.rom.fuses[0]);
    EXPECT_TRUE(o.rom.silent && o.rom.corruptRead && !o.rom.badComplete);
    EXPECT_EQ((std::vector<std::string>{"flash=/tmp/f", "block=512"}), o.upgrades);
    // Without --uid the live loader reports the fuse words.
    EXPECT_EQ("serial=CDBFBBEB,usb,uid=0x00000011:0xFFFFFFFF:0x00000000:0x00000000,model=13",
              loaderModuleSpec(o));

    Options u;
    // --uid takes four 32-bit values, decimal or 0x hex, and they replace the fuse words in the
    // spec's uid.
    ASSERT_TRUE(parseOptions({"--uid", "1,2,3,0xDEADBEEF"}, u, err)) << err;
    EXPECT_EQ("serial=CDBFBBEB,usb,uid=0x00000001:0x00000002:0x00000003:0xDEADBEEF",
              loaderModuleSpec(u));
    EXPECT_EQ(kSecurityOpen, u.rom.security);
    // Without --hid, hid stays off, and security is open unless --security says otherwise.
    EXPECT_FALSE(u.hid);

    Options h;
    ASSERT_TRUE(parseOptions({"--hid", "--uhid", "/dev/x", "--loader-module", "ffs"}, h, err)) << err;
    EXPECT_TRUE(h.hid);
    EXPECT_EQ("/dev/x", h.uhidPath);
    // With neither --uid nor --fuses the uid shows the fuse words Options starts with; the
    // --loader-module text is appended last as given.
    EXPECT_EQ("serial=CDBFBBEB,usb,uid=0x12345678:0x9ABCDEF0:0x00000000:0x00000000,ffs",
              loaderModuleSpec(h));
}

TEST(ImxOptions, BadCommandLinesAreRefused) {
    const std::vector<std::vector<std::string>> bad = {
        {"--max-seconds", "0"}, {"--max-seconds", "x"}, {"--max-seconds"},
        {"--security", "half"}, {"--fuses", "1"},       {"--fuses", "1,2,3"},
        {"--uid", "1,2,3"},     {"--uid", "1,2,3,-4"},  {"--uid", "1,2,3,0x100000000"},
        {"--fault", "odd"},     {"--what"},             {"--baud", "-1"},
        {"--baud", "4000001"},
        // Line speed and the terminal's link mean nothing to the HID face.
        {"--hid", "--baud", "115200"}, {"--hid", "--link", "/tmp/l"}, {"--uhid"},
    };
    for (const auto& args : bad) {
        Options o;
        std::string err;
        // Each refusal must also explain itself in err; args[0] labels a failing case.
        EXPECT_FALSE(parseOptions(args, o, err)) << args[0];
        EXPECT_FALSE(err.empty());
    }
}
