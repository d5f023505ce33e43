// Device list, build list and fingerprint lines as printed on the console.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/CommandOutput.h"

namespace {

// Stands in for the console. Info and error lines are kept in order, so a test can compare the
// exact text; progress and spinner calls are dropped.
class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { infos.push_back(text); }
    void error_message(const char* text) override { errors.push_back(text); }
    std::vector<std::string> infos;
    std::vector<std::string> errors;
};

DeviceInfo device(linkType type, uint32_t serial, uint32_t model, aErr error = aErrNone) {
    DeviceInfo d;
    d.spec.type = type;
    d.spec.serialNumber = serial;
    d.spec.moduleAddress = 0x02;
    d.spec.routerAddress = 0xA4;
    d.spec.model = model;
    d.versionMajor = 2;
    d.versionMinor = 12;
    d.versionPatch = 300;
    d.build = 99528558;
    d.deviceName = "bench hub";
    d.error = error;
    if (type == LINK_TCPIP) {
        const uint8_t ip[4] = {192, 168, 7, 211};
        std::memcpy(&d.spec.t.ip.ipAddress, ip, 4);
    }
    return d;
}

const char* const kUsbHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
const char* const kIpHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
    "Device Name";

// Only USB and TCPIP are named in the title: link type 0 and serial both print as Unknown. An
// empty list prints the title and one "No devices found." line, and no error.
TEST(DeviceList, EmptyListsByType) {
    const struct {
        linkType type;
        const char* title;
    } cases[] = {{LINK_USB, "Discovered Devices: (USB)"},
                 {LINK_TCPIP, "Discovered Devices: (TCPIP)"},
                 {0, "Discovered Devices: (Unknown)"},
                 {LINK_SERIAL, "Discovered Devices: (Unknown)"}};
    for (const auto& c : cases) {
        RecordingDisplay d;
        _display_device_list(d, {}, c.type);
        EXPECT_EQ((std::vector<std::string>{c.title, "    No devices found."}), d.infos);
        EXPECT_TRUE(d.errors.empty());
    }
}

// The header follows the list's link type, but each line follows its own entry: in this USB list
// the TCP/IP entry still shows its address after the error text. Two error entries give one hint
// on the error channel, which is checked by its prefix only.
TEST(DeviceList, LineLayoutFollowsEachEntrysLinkType) {
    RecordingDisplay d;
    _display_device_list(d,
                         {device(LINK_USB, 0x40F5849A, 0x06), device(LINK_USB, 0x0000ABCD, 0x06, 5),
                          device(LINK_TCPIP, 0xD272031D, 0x99, 7)},
                         LINK_USB);
    const std::vector<std::string> expected = {
        "Discovered Devices: (USB)",
        kUsbHeader,
        "    40F5849A  02       A4      LV-Router      2.12.300 (  99528558)         bench hub",
        "    0000ABCD  [Error (5): Is someone else connected to this device?]",
        // A TCP/IP entry that could not be opened keeps its address, never
        // shows a version it does not know.
        "    D272031D  [Error (7): Is someone else connected to this device?]  [192.168.7.211]",
    };
    EXPECT_EQ(expected, d.infos);
    ASSERT_EQ(1u, d.errors.size());
    EXPECT_EQ(0u, d.errors[0].rfind("hint: a device with an error line", 0));

    // In a TCP/IP list the address column sits between the build and the name. A list with no
    // error entry adds no hint.
    RecordingDisplay tcp;
    _display_device_list(tcp, {device(LINK_TCPIP, 0xD272031D, 0x99)}, LINK_TCPIP);
    EXPECT_EQ(
        "    D272031D  02       A4      Unknown        2.12.300 (  99528558)        "
        "[192.168.7.211]    bench hub",
        tcp.infos.back());
    EXPECT_TRUE(tcp.errors.empty());

    // A list type of 0 gets the header with the address column even though its one entry is USB:
    // title, header and one line.
    RecordingDisplay other;
    _display_device_list(other, {device(LINK_USB, 1, 1)}, 0);
    ASSERT_EQ(3u, other.infos.size());
    EXPECT_EQ(kIpHeader, other.infos[1]);
}

// Both columns are padded or cut to 15 characters and joined by a tab, so the 19-digit build keeps
// its first 15 digits. The title carries its own newline, and an empty list prints a single line
// instead.
TEST(BuildList, TitleHeaderAndCutColumns) {
    RecordingDisplay d;
    _display_builds(d, 0x40F5849A,
                    {{"99528558", "2.12.2"}, {"1234567890123456789", "1.0.0-long-version-text"}});
    const std::vector<std::string> expected = {
        "Build List for device [40F5849A]:\n",
        "Build          \tVersion        ",
        "99528558       \t2.12.2         ",
        "123456789012345\t1.0.0-long-vers",
    };
    EXPECT_EQ(expected, d.infos);

    RecordingDisplay empty;
    _display_builds(empty, 0x0000001F, {});
    EXPECT_EQ(std::vector<std::string>{"No builds found for device [0000001F]"}, empty.infos);
}

// Each word prints as eight upper-case hex digits with leading zeros, in index order.
TEST(Fingerprint, FourWordsInOrder) {
    RecordingDisplay d;
    Fingerprint f;
    f.words[0] = 0x1;
    f.words[1] = 0xABCDEF01;
    f.words[2] = 0;
    f.words[3] = 0xFFFFFFFF;
    _display_fingerprint(d, f);
    EXPECT_EQ(std::vector<std::string>{"[ 00000001 ABCDEF01 00000000 FFFFFFFF ]"}, d.infos);
}

}  // namespace
