/*
 * Turns the argument list into Options. CLI11 first collects each value as text, and then this
 * code checks ranges and spellings and builds the error message. Faults set RomConfig flags, and
 * combinations that only the terminal can use are refused with --hid. loaderModuleSpec() then
 * builds the simulator's module string from the unique identifier.
 */
#include "Options.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

namespace imxrom {

namespace {
// Base 0 takes decimal, 0x hex and leading-0 octal, so "0x10" gives 16 and "010" gives 8. A
// leading sign is refused because strtoull would accept "-1" and wrap it.
bool parseWord(const std::string& s, uint32_t& out) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (!end || *end || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

// "W0,W1,..." with exactly n words.
bool parseWords(const std::string& s, uint32_t* out, size_t n) {
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        size_t comma = s.find(',', at);
        // Every word but the last must be followed by a comma, and the last must not be. With n =
        // 2, "1,2" passes, while "1,2,3" fails when a comma still follows the second word. An
        // empty word such as "1,,2" fails in parseWord.
        if ((i + 1 < n) != (comma != std::string::npos)) return false;
        // On the last word comma is npos, so the substring runs to the end of s.
        if (!parseWord(s.substr(at, comma - at), out[i])) return false;
        at = comma + 1;
    }
    return true;
}
}  // namespace

bool parseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
    CLI::App app("imx_rom");
    app.set_help_flag();  // main answers -h and --help with usageText()
    // Values are taken as text and checked below, with this tool's own
    // messages and limits.
    std::string maxSeconds, baud, security, fuses, uid;
    std::vector<std::string> faults;
    app.add_option("--max-seconds", maxSeconds);
    app.add_option("--baud", baud);
    app.add_flag("--hid", o.hid);
    app.add_flag("--lenient-reports", o.lenientReports);
    app.add_option("--uhid", o.uhidPath);
    app.add_option("--log", o.logPath);
    app.add_option("--memory", o.memoryPath);
    app.add_option("--link", o.linkPath);
    app.add_option("--security", security);
    app.add_option("--fuses", fuses);
    app.add_option("--uid", uid);
    app.add_option("--fault", faults)->allow_extra_args(false);  // one value per --fault
    app.add_option("--simulator", o.simulatorPath);
    app.add_option("--device-dir", o.deviceDir);
    app.add_option("--loader-module", o.loaderModule);
    app.add_option("--upgrade", o.upgrades)->allow_extra_args(false);
    app.add_option("--loader-log", o.loaderLogPath);
    // CLI11's vector overload consumes arguments from the back, so the list is reversed to keep
    // the command line's order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return false;
    }
    // Only options actually given are checked, so defaults in Options stay untouched.
    auto given = [&app](const char* name) { return app.count(name) > 0; };
    if (given("--max-seconds")) {
        char* end = nullptr;
        o.maxSeconds = std::strtod(maxSeconds.c_str(), &end);
        // The negated comparison also refuses NaN, and an empty value parses as 0 and fails;
        // accepted values lie in (0, 86400].
        if (!end || *end || !(o.maxSeconds > 0) || o.maxSeconds > 86400)
            return error = "bad --max-seconds '" + maxSeconds + "'", false;
    }
    if (given("--baud") && (!parseWord(baud, o.baud) || o.baud > 4000000))
        return error = "bad --baud '" + baud + "'", false;
    if (given("--security")) {
        if (security == "open")
            o.rom.security = kSecurityOpen;
        else if (security == "closed")
            o.rom.security = kSecurityClosed;
        else
            return error = "--security is open or closed", false;
    }
    // Exactly two words are required; on failure some of o.rom.fuses may already have been
    // overwritten, but the caller gets false.
    if (given("--fuses") && !parseWords(fuses, o.rom.fuses, 2))
        return error = "bad --fuses '" + fuses + "'", false;
    if (given("--uid")) {
        if (!parseWords(uid, o.uid, 4)) return error = "bad --uid '" + uid + "'", false;
        o.uidGiven = true;
    }
    // Faults only set flags, so giving the same one twice is harmless.
    for (const std::string& v : faults) {
        if (v == "silent")
            o.rom.silent = true;
        else if (v == "early-write-reply")
            o.rom.earlyWriteReply = true;
        else if (v == "bad-complete")
            o.rom.badComplete = true;
        else if (v == "corrupt-read")
            o.rom.corruptRead = true;
        else
            return error = "unknown fault '" + v + "'", false;
    }
    // --lenient-reports and --uhid are not checked against the terminal mode.
    if (o.hid && (o.baud || !o.linkPath.empty()))
        return error = "--baud and --link belong to the terminal, not to --hid", false;
    if (!o.uidGiven) {
        // Without --uid the live loader reports the fuse words of the ROM.
        o.uid[0] = o.rom.fuses[0];
        o.uid[1] = o.rom.fuses[1];
    }
    return true;
}

std::string loaderModuleSpec(const Options& o) {
    // The fixed part is at most 67 characters, so 128 bytes hold it; extra module keys are
    // appended as a std::string, not through the buffer.
    char b[128];
    std::snprintf(b, sizeof b, "serial=%08X,usb,uid=0x%08X:0x%08X:0x%08X:0x%08X", kLoaderSerial,
                  o.uid[0], o.uid[1], o.uid[2], o.uid[3]);
    std::string s = b;
    if (!o.loaderModule.empty()) s += "," + o.loaderModule;
    return s;
}

const char* usageText() {
    return "usage: imx_rom [options]\n"
           "  --max-seconds N       exit by itself after N seconds (default 60)\n"
           "  --log FILE            JSON lines record of commands, writes and jumps\n"
           "  --hid                 a USB HID device 1FC9:0130 through uhid instead of the "
           "terminal\n"
           "  --uhid PATH           the uhid device (default /dev/uhid)\n"
           "  --lenient-reports     take HID reports shorter than 17 (report 1) or 1025 bytes\n"
           "                        (report 2); by default they are refused\n"
           "  --baud N              pace the terminal like a UART at N baud (default: unpaced)\n"
           "  --memory FILE         JSON state file of the written RAM (rewritten per write)\n"
           "  --link PATH           also make PATH a symbolic link to the terminal\n"
           "  --security open|closed  security mode in every reply (default open); a closed\n"
           "                        part refuses every jump (nothing here is signed)\n"
           "  --fuses W0,W1         unique-ID fuse words at 0x401F4410 and 0x401F4420\n"
           "  --fault silent|early-write-reply|bad-complete|corrupt-read   (repeatable)\n"
           "live loader (started by a jump into written RAM):\n"
           "  --simulator PATH      simulator binary (default ../simulator/simulator, or\n"
           "                        simulator beside this one)\n"
           "  --device-dir DIR      where its node lumivance.CDBFBBEB goes\n"
           "                        (default $LUMIVANCE_DEVICE_DIR)\n"
           "  --uid W0,W1,W2,W3     its unique identifier (default W0,W1 = the fuses, 0, 0)\n"
           "  --loader-module KEYS  more simulator module keys (model=13,version=2.12.2,...)\n"
           "  --upgrade ITEMS       passed to the simulator as --upgrade ITEMS (repeatable)\n"
           "  --loader-log FILE     the simulator's --log\n";
}

}  // namespace imxrom
