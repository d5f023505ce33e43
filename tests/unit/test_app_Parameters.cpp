// The option scanner: argument vectors in, record fields and messages out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Log.h"
#include "app/Parameters.h"

namespace {

// Keeps info and error lines apart, so each test can check both what the scanner reported and on
// which channel it reported it.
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

// One scan's outputs: the return value (0 when accepted, 1 after a reported error), the filled
// record, what was displayed, and argv in the order the scanner left it.
struct Scan {
    int result = -1;
    Parameters p;
    RecordingDisplay display;
    std::vector<std::string> argvAfter;
};

// Runs _get_params on "Updater" + args with a clean log mask.
Scan scan(std::vector<std::string> args, FILE* log = nullptr) {
    // Clearing every package before the scan keeps an earlier case's -X out of this one. Clearing
    // again afterwards leaves later tests with logging off.
    Log::DeactivatePackage(0xFFFFFFFF);
    Log::SetOutput(log);
    Scan s;
    // argv[0] carries a directory, so appName shows the directory being dropped.
    args.insert(args.begin(), "/usr/local/bin/Updater");
    std::vector<char*> argv;
    // The pointers point into the strings themselves, because _get_params takes writable char* and
    // may reorder argv. argvAfter reads that order back.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    s.result = _get_params(s.display, static_cast<int>(args.size()), argv.data(), s.p);
    // Copied before returning, while args, which the pointers point into, is still alive.
    for (size_t i = 0; i < args.size(); ++i) s.argvAfter.push_back(argv[i]);
    Log::DeactivatePackage(0xFFFFFFFF);
    Log::SetOutput(nullptr);
    return s;
}

// IsSet is true when any bit of its mask is set: DISCOVER|UPDATE matches with only UPDATE set.
// Set(0) reports failure.
TEST(CommandsClass, SetAndMaskTest) {
    CommandsClass c;
    EXPECT_FALSE(c.IsSet(0xFFFFFFFF));
    EXPECT_TRUE(c.Set(CMD_UPDATE));
    EXPECT_TRUE(c.IsSet(CMD_DISCOVER | CMD_UPDATE));
    EXPECT_FALSE(c.IsSet(CMD_DISCOVER));
    EXPECT_FALSE(CommandsClass().Set(0));
}

// Without options nothing is reported and the record keeps its defaults. Transport 1 is the value
// -t USB gives, yet transportGiven stays false.
TEST(Parameters, DefaultsWithoutArguments) {
    Scan s = scan({});
    EXPECT_EQ(0, s.result);
    EXPECT_EQ(0u, s.p.commands.Value());
    EXPECT_EQ(0u, s.p.serialNumber);
    EXPECT_EQ(0u, s.p.routerSerial);
    EXPECT_EQ(1u, s.p.transport);
    EXPECT_FALSE(s.p.transportGiven);
    EXPECT_EQ(115200u, s.p.baudRate);
    EXPECT_EQ(0u, s.p.moduleAddress);
    EXPECT_EQ("", s.p.buildNumber);
    EXPECT_EQ(UPDATE_SERVER_HTTP_URL, s.p.updateServerUrl);
    EXPECT_EQ("", s.p.storeDirectory);
    EXPECT_EQ("Updater", s.p.appName);
    EXPECT_EQ("a+", s.p.logFileMode);
    EXPECT_EQ("Updater.log", s.p.logFileName);
    EXPECT_TRUE(s.p.useUEIBytes);
    EXPECT_FALSE(s.p.overrideModelCheck);
    EXPECT_FALSE(s.p.debugMaskGiven);
    EXPECT_FALSE(s.p.helpRequested);
    EXPECT_TRUE(s.display.errors.empty());
}

// The two default URLs differ only in the scheme.
TEST(Parameters, DefaultUrlsUseOneHostAndTheQueryPath) {
    EXPECT_EQ(std::string("http://") + UPDATE_SERVER_HOST + "/cgi/u", UPDATE_SERVER_HTTP_URL);
    EXPECT_EQ(std::string("https://") + UPDATE_SERVER_HOST + "/cgi/u", UPDATE_SERVER_HTTPS_URL);
}

TEST(Parameters, AppNameDropsDirectoriesOfEitherSeparator) {
    Log::SetOutput(nullptr);
    RecordingDisplay d;
    Parameters p;
    char a0[] = "C:\\tools\\bin/x\\Upd";
    char* argv[] = {a0, nullptr};
    EXPECT_EQ(0, _get_params(d, 1, argv, p));
    EXPECT_EQ("Upd", p.appName);
}

// Accepted options and the field each one sets; none of them reports anything.
TEST(Parameters, AcceptedOptions) {
    // Each row gives argv after the program name, the expected command bits and serial, and the
    // warnings in the order they are printed.
    struct Case {
        std::vector<std::string> args;
        uint32_t commands;
        uint32_t serial;
        std::vector<std::string> warnings;  // every skipped item is named, once
    };
    // Hex serials are read with or without 0x/0X, in either case, and as -d=value. A repeated -d
    // warns only when the value changes. "anything" raises no stray warning, so -Z takes it as its
    // argument. -d does not take "-D" as its value. Combined letters and attached arguments are
    // skipped with a hint at the split form. -O and -OVER set nothing and stay silent.
    const Case cases[] = {
        {{"-D"}, CMD_DISCOVER, 0, {}},
        {{"-U", "-d", "40F5849A"}, CMD_UPDATE, 0x40F5849A, {}},
        {{"-B", "-L", "-G", "-I", "-N", "-C"},
         CMD_LIST_BUILDS | CMD_LIST_LOCAL_BUILDS | CMD_GET_BUILD | CMD_VIEW_INFO | CMD_FINGERPRINT |
             CMD_CHECK_BIRDFILE,
         0,
         {}},
        {{"-d", "0x40F5849A"}, 0, 0x40F5849A, {}},
        {{"-d", "0X40F5849A"}, 0, 0x40F5849A, {}},
        {{"-d", "40f5849a"}, 0, 0x40F5849A, {}},
        {{"-d=40F5849A"}, 0, 0x40F5849A, {}},
        {{"-d", "1", "-d", "2"},                   // a later value overwrites, with a warning
         0,
         2,
         {"warning: -d 00000002 replaces the earlier -d 00000001"}},
        {{"-d", "0x1", "-d", "00000001"}, 0, 1, {}},  // the same device twice
        {{"-Z", "anything"}, CMD_Z, 0, {}},
        {{"-d"}, 0, 0, {"warning: skipped option -d: -d needs an argument"}},
        {{"-d", "-D"},  // -D still taken as a command
         CMD_DISCOVER,
         0,
         {"warning: skipped option -d: -d needs an argument"}},
        {{"-GU", "-Hh", "-q", "-b123", "--htt", "stray", "-", "--", "-help"},
         0,
         0,
         {"warning: skipped unknown option -GU (one letter per option: -G -U)",
          "warning: skipped unknown option -Hh (one letter per option: -H -h)",
          "warning: skipped unknown option -q",
          "warning: skipped unknown option -b123 (an argument goes after a blank: -b 123)",
          "warning: skipped ambiguous option --htt",
          "warning: skipped argument stray: not an option, nor the argument of one",
          "warning: skipped unknown option -", "warning: skipped unknown option --",
          "warning: skipped unknown option -help"}},
        {{"-D=1"}, 0, 0, {"warning: skipped option -D=1: -D takes no argument"}},
        {{"--he"}, CMD_HELP, 0, {}},
        {{"-OVER", "-D"}, CMD_DISCOVER, 0, {}},
        {{"-O"}, 0, 0, {}},
    };
    // The joined arguments name the row in a failure. The count of p.skipped must match the
    // warnings, and a skipped item never fails the scan or prints info.
    for (const Case& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        Scan s = scan(c.args);
        EXPECT_EQ(0, s.result);
        EXPECT_EQ(c.commands, s.p.commands.Value());
        EXPECT_EQ(c.serial, s.p.serialNumber);
        EXPECT_EQ(c.warnings, s.display.errors);
        EXPECT_EQ(c.warnings.size(), s.p.skipped.size());
        EXPECT_TRUE(s.display.infos.empty());
    }
}

// A later value replaces an earlier one, and the warning names both. The same value twice (-s
// /dev/x) is silent. -r values are shown as eight hex digits. A non-number -b becomes 0, and that
// 0 still counts as replacing 13. The first -o has nothing to replace, so only its non-number
// warning appears.
TEST(Parameters, RepeatedValuesAndNonNumbersAreNamed) {
    Scan s = scan({"-b", "12",     "-b", "13", "-f", "a.bird", "-f", "b.bird", "-s", "/dev/x",
                   "-s", "/dev/x", "-r", "1",  "-r", "2",      "-b", "abc",    "-o", "fast"});
    EXPECT_EQ(0, s.result);
    EXPECT_EQ((std::vector<std::string>{
                  "warning: -b 13 replaces the earlier -b 12",
                  "warning: -f b.bird replaces the earlier -f a.bird",
                  "warning: -r 00000002 replaces the earlier -r 00000001",
                  "warning: -b abc is no build number: taken as 0 (the latest build)",
                  "warning: -b 0 replaces the earlier -b 13",
                  "warning: -o fast is no baud rate: taken as 0",
              }),
              s.display.errors);
}

// Listing and checking commands change nothing. -D with -U does not count as a change, but -G with
// -D does.
TEST(Parameters, ChangingCommands) {
    EXPECT_TRUE(_changes_something(scan({"-U"}).p));
    EXPECT_TRUE(_changes_something(scan({"-G", "-D"}).p));  // -G runs before -D
    EXPECT_TRUE(_changes_something(scan({"-N"}).p));
    EXPECT_FALSE(_changes_something(scan({"-D", "-U"}).p));  // -D takes the place of -U
    EXPECT_FALSE(_changes_something(scan({"-B", "-L", "-C", "-I"}).p));
}

// The build "007" is stored as "7". "log text" stays one argument. -e and -n take no argument,
// because -n and -r that follow them are read as options. -m 0 turns the UEI bytes off.
TEST(Parameters, ValueOptions) {
    Scan s = scan({"-b", "007",        "-o", "9600",     "-s",       "/dev/ttyUSB0", "-f", "a.bird",
                   "-i", "/data/fw",   "-l", "log text", "-k",       "k.log",        "-e", "-n",
                   "-r", "0xD272031D", "-m", "0",        "-OVERRIDE"});
    EXPECT_EQ(0, s.result);
    EXPECT_EQ("7", s.p.buildNumber);
    EXPECT_EQ(9600u, s.p.baudRate);
    EXPECT_EQ("/dev/ttyUSB0", s.p.serialPort);
    EXPECT_EQ("a.bird", s.p.birdFile);
    EXPECT_EQ("/data/fw", s.p.storeDirectory);
    EXPECT_EQ("log text", s.p.logMessage);
    EXPECT_EQ("k.log", s.p.logFileName);
    EXPECT_TRUE(s.p.echo);
    EXPECT_TRUE(s.p.flagN);
    EXPECT_EQ(0xD272031Du, s.p.routerSerial);
    EXPECT_FALSE(s.p.useUEIBytes);
    EXPECT_TRUE(s.p.overrideModelCheck);
    EXPECT_EQ(0u, s.p.commands.Value());  // -OVERRIDE sets no command bit

    // Non-numbers fall back to 0. The largest 32-bit build is kept as given.
    EXPECT_EQ("0", scan({"-b", "abc"}).p.buildNumber);
    EXPECT_EQ(0u, scan({"-o", "fast"}).p.baudRate);
    EXPECT_EQ("4294967295", scan({"-b", "4294967295"}).p.buildNumber);
}

// 1, 10, true and trueish count as true. 0, tru, TRUE and an empty text count as false, so "true"
// is matched case-sensitively as a prefix.
TEST(Parameters, UEIBytesFlag) {
    const struct {
        const char* arg;
        bool expected;
    } cases[] = {{"1", true},  {"10", true},   {"true", true},  {"trueish", true},
                 {"0", false}, {"tru", false}, {"TRUE", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(c.expected, scan({"-m", c.arg}).p.useUEIBytes);
    }
}

// An argument is accepted when it starts with a full upper-case name, so USBX gives 1 and RECOVERY
// gives 0xFF. Lower-case or cut names fail with result 1, transport 0 and one message, yet
// transportGiven is still set.
TEST(Parameters, Transport) {
    const struct {
        const char* arg;
        uint32_t transport;
        int result;
    } cases[] = {{"USB", 1, 0},   {"USBX", 1, 0},       {"TCP", 2, 0},
                 {"TCPIP", 2, 0}, {"RECOVER", 0xFF, 0}, {"RECOVERY", 0xFF, 0},
                 {"tcp", 0, 1},   {"RECOV", 0, 1},      {"US", 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        Scan s = scan({"-t", c.arg});
        EXPECT_EQ(c.result, s.result);
        EXPECT_EQ(c.transport, s.p.transport);
        EXPECT_TRUE(s.p.transportGiven);
        if (c.result) {
            ASSERT_EQ(1u, s.display.errors.size());
            EXPECT_EQ(std::string("Invalid transport type:[") + c.arg +
                          "]\nMust be one of the following: USB, TCPIP, RECOVER",
                      s.display.errors[0]);
        }
    }
}

// Every failing case with its exact messages.
TEST(Parameters, ScanErrors) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> errors;
    };
    const std::string multi =
        "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.";
    // A serial must be non-zero hex of at most 8 digits, and leading zeros count toward the 8. The
    // message shows the text after the 0x prefix, so "0x" alone shows []. An unknown upper-case -Y
    // is an error, unlike the warning for -q. At most one server URL option is allowed, even the
    // same one twice. Scanning goes on after an error, so errors accumulate.
    const Case cases[] = {
        {{"-d", "0x"}, {"Invalid serial number obtained from argument []"}},
        {{"-d", "00000000"}, {"Invalid serial number obtained from argument [00000000]"}},
        {{"-d", "40F5849G"}, {"Invalid serial number obtained from argument [40F5849G]"}},
        {{"-d", "140F5849A"},
         {"Invalid serial number obtained from argument [140F5849A]: a serial number has at most "
          "8 hex digits"}},
        {{"-r", "0x0000D272031D"},
         {"Invalid router serial number obtained from argument [0000D272031D]: a serial number "
          "has at most 8 hex digits"}},
        {{"-d="}, {"Invalid serial number obtained from argument []"}},
        {{"-r", "0Xzz"}, {"Invalid router serial number obtained from argument [zz]"}},
        {{"-Y"}, {"Unhandled command: [-Y]"}},
        {{"--http", "--http"}, {multi}},
        {{"--http", "--https"}, {multi}},
        {{"--https", "-u", "host:1234"}, {multi}},
        {{"-d", "xyz", "-r", "0", "-Y", "-D"},
         {"Invalid serial number obtained from argument [xyz]",
          "Invalid router serial number obtained from argument [0]", "Unhandled command: [-Y]"}},
    };
    // Only the first argument names the case. Each row lists every error of its run, in order.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Scan s = scan(c.args);
        EXPECT_EQ(1, s.result);
        EXPECT_EQ(c.errors, s.display.errors);
        EXPECT_TRUE(s.display.infos.empty());
    }
}

// -u keeps the URL text exactly as given.
TEST(Parameters, ServerUrlChoice) {
    EXPECT_EQ(UPDATE_SERVER_HTTPS_URL, scan({"--https"}).p.updateServerUrl);
    EXPECT_EQ(UPDATE_SERVER_HTTP_URL, scan({"--http"}).p.updateServerUrl);
    Scan s = scan({"-u", "host:1234"});
    EXPECT_EQ(0, s.result);
    EXPECT_EQ("host:1234", s.p.updateServerUrl);
}

// Help ends the scan. Later arguments are not read, so -d xyz reports nothing and a -Y after
// --help goes unreported. Errors from before help stay on screen, but the result is still 0.
TEST(Parameters, HelpStopsTheScan) {
    Scan s = scan({"-h", "-d", "xyz"});
    EXPECT_EQ(0, s.result);
    EXPECT_TRUE(s.p.helpRequested);
    EXPECT_TRUE(s.p.commands.IsSet(CMD_HELP));
    EXPECT_TRUE(s.display.errors.empty());
    EXPECT_EQ(0u, s.p.serialNumber);

    s = scan({"-d", "xyz", "--help", "-Y"});
    EXPECT_EQ(0, s.result);  // an earlier error does not make help fail
    EXPECT_EQ(std::vector<std::string>{"Invalid serial number obtained from argument [xyz]"},
              s.display.errors);

    // Each help spelling wins over the URL conflict that follows it.
    for (const char* help : {"-H", "--help", "--he", "--hel"}) {
        SCOPED_TRACE(help);
        EXPECT_TRUE(scan({help, "--http", "--http"}).p.helpRequested);
    }
}

// Built without scan(), so the global mask can be read before it is cleared. The global mask
// gathers each -X (0x10 then 1 gives 0x11), while p.debugMask keeps only the last one.
TEST(Parameters, DebugMask) {
    Log::DeactivatePackage(0xFFFFFFFF);
    RecordingDisplay d;
    Parameters p;
    std::string args[] = {"Updater", "-X", "0x10", "-X", "1"};
    char* argv[] = {&args[0][0], &args[1][0], &args[2][0], &args[3][0], &args[4][0], nullptr};
    EXPECT_EQ(0, _get_params(d, 5, argv, p));
    EXPECT_EQ(0x11u, Log::package_bitmask);  // accumulates
    EXPECT_EQ(1u, p.debugMask);
    EXPECT_TRUE(p.debugMaskGiven);
    Log::DeactivatePackage(0xFFFFFFFF);

    // Trailing characters are reported, but the scan still succeeds and the mask counts as given.
    Scan s = scan({"-X", "12z"});
    EXPECT_EQ(0, s.result);  // reported but not a failure
    EXPECT_TRUE(s.p.debugMaskGiven);
    EXPECT_EQ(
        std::vector<std::string>{"Invalid format for \"-X\" parameter, unprocessed characters [z]"},
        s.display.errors);

    // Without a prefix the number is decimal, so " 10" gives 10, not 16. With 0x or 0X it is hex.
    // Past 32 bits only the low word is kept.
    EXPECT_EQ(0x1FFFFFFFFull & 0xFFFFFFFF, scan({"-X", "0x1FFFFFFFF"}).p.debugMask);
    EXPECT_EQ(255u, scan({"-X=0XfF"}).p.debugMask);
    EXPECT_EQ(10u, scan({"-X", " 10"}).p.debugMask);
}

// Both readers return 0 when no end pointer is given. The hex reader returns 0 for an invalid
// digit or empty text. The decimal reader rejects hex letters, a sign and a leading blank, and it
// wraps: 5000000000 - 4294967296 = 705032704.
TEST(Parameters, NumberReaders) {
    char* end = nullptr;
    EXPECT_EQ(0u, _get_hex_arg("1A", nullptr));
    EXPECT_EQ(0x1Au, _get_hex_arg("1A", &end));
    EXPECT_EQ('\0', *end);
    // An address the parse could never produce, so the test can prove that end is left unwritten
    // when "1G" fails.
    char* untouched = reinterpret_cast<char*>(&end);
    char* e2 = untouched;
    EXPECT_EQ(0u, _get_hex_arg("1G", &e2));
    EXPECT_EQ(untouched, e2);
    EXPECT_EQ(0u, _get_hex_arg("", &end));
    EXPECT_EQ(0u, _get_int_arg("12", nullptr));
    EXPECT_EQ(12u, _get_int_arg("12", &end));
    EXPECT_EQ(0u, _get_int_arg("1A", &end));
    EXPECT_EQ(0u, _get_int_arg("-1", &end));
    EXPECT_EQ(0u, _get_int_arg(" 1", &end));
    EXPECT_EQ(705032704u, _get_int_arg("5000000000", &end));  // low 32 bits
}

// The log lines of the scan, with argv as the scanner leaves it.
TEST(Parameters, LogsHomeAndArguments) {
    // Opening one byte short keeps the last byte zero, so buffer always reads as a C string.
    // Unbuffered output puts each line in the buffer as soon as it is written.
    char buffer[4096] = {};
    FILE* log = fmemopen(buffer, sizeof(buffer) - 1, "w");
    ASSERT_NE(nullptr, log);
    setvbuf(log, nullptr, _IONBF, 0);
    Scan s = scan({"word", "-X", "0x10000", "-d", "0x1", "other", "-D"}, log);
    fclose(log);
    EXPECT_EQ(0, s.result);
    // Options move ahead of plain arguments, and each group keeps its order. The logged parameter
    // list shows argv already in this order.
    const std::vector<std::string> reordered = {
        "/usr/local/bin/Updater", "-X", "0x10000", "-d", "0x1", "-D", "word", "other"};
    EXPECT_EQ(reordered, s.argvAfter);
    // Home directory is logged before -X is seen, and the 0x prefix line
    // belongs to package 1, which is not active.
    const std::string expected =
        "\nApplication parameters:[Updater]\n"
        "\t[/usr/local/bin/Updater]\n\t[-X]\n\t[0x10000]\n\t[-d]\n\t[0x1]\n\t[-D]\n\t[word]\n"
        "\t[other]\n";
    EXPECT_EQ(expected, std::string(buffer));

    // With only package 1 active, the parameter list from the first run does not appear. One
    // prefix line appears for each of -d and -r, and 0X counts like 0x.
    char buffer2[4096] = {};
    log = fmemopen(buffer2, sizeof(buffer2) - 1, "w");
    setvbuf(log, nullptr, _IONBF, 0);
    scan({"-X", "1", "-d", "0x1", "-r", "0X2"}, log);
    fclose(log);
    EXPECT_EQ("Discarding '0x' serial number prefix\nDiscarding '0x' router serial number prefix\n",
              std::string(buffer2));
}

}  // namespace
