#include "Options.h"

#include <cstdio>
#include <cstdlib>

namespace imxrom {

namespace {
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
        if ((i + 1 < n) != (comma != std::string::npos)) return false;
        if (!parseWord(s.substr(at, comma - at), out[i])) return false;
        at = comma + 1;
    }
    return true;
}
}  // namespace

bool parseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            v = args[++i];
            return true;
        };
        std::string v;
        if (a == "--max-seconds") {
            if (!value(v)) return false;
            char* end = nullptr;
            o.maxSeconds = std::strtod(v.c_str(), &end);
            if (!end || *end || !(o.maxSeconds > 0) || o.maxSeconds > 86400)
                return error = "bad --max-seconds '" + v + "'", false;
        } else if (a == "--baud") {
            if (!value(v)) return false;
            if (!parseWord(v, o.baud) || o.baud > 4000000)
                return error = "bad --baud '" + v + "'", false;
        } else if (a == "--hid") {
            o.hid = true;
        } else if (a == "--lenient-reports") {
            o.lenientReports = true;
        } else if (a == "--uhid") {
            if (!value(o.uhidPath)) return false;
        } else if (a == "--log") {
            if (!value(o.logPath)) return false;
        } else if (a == "--memory") {
            if (!value(o.memoryPath)) return false;
        } else if (a == "--link") {
            if (!value(o.linkPath)) return false;
        } else if (a == "--security") {
            if (!value(v)) return false;
            if (v == "open")
                o.rom.security = kSecurityOpen;
            else if (v == "closed")
                o.rom.security = kSecurityClosed;
            else
                return error = "--security is open or closed", false;
        } else if (a == "--fuses") {
            if (!value(v)) return false;
            if (!parseWords(v, o.rom.fuses, 2)) return error = "bad --fuses '" + v + "'", false;
        } else if (a == "--uid") {
            if (!value(v)) return false;
            if (!parseWords(v, o.uid, 4)) return error = "bad --uid '" + v + "'", false;
            o.uidGiven = true;
        } else if (a == "--fault") {
            if (!value(v)) return false;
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
        } else if (a == "--simulator") {
            if (!value(o.simulatorPath)) return false;
        } else if (a == "--device-dir") {
            if (!value(o.deviceDir)) return false;
        } else if (a == "--loader-module") {
            if (!value(o.loaderModule)) return false;
        } else if (a == "--upgrade") {
            if (!value(v)) return false;
            o.upgrades.push_back(v);
        } else if (a == "--loader-log") {
            if (!value(o.loaderLogPath)) return false;
        } else {
            error = "unknown option '" + a + "'";
            return false;
        }
    }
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
           "  --security open|closed  security mode in every reply (default open)\n"
           "  --fuses W0,W1         unique-ID fuse words at 0x401F4410 and 0x401F4420\n"
           "  --fault silent|early-write-reply|bad-complete|corrupt-read   (repeatable)\n"
           "live loader (started by a jump into written RAM):\n"
           "  --simulator PATH      simulator binary (default ../simulator/simulator beside this "
           "one)\n"
           "  --device-dir DIR      where its node lumivance.CDBFBBEB goes\n"
           "                        (default $LUMIVANCE_DEVICE_DIR)\n"
           "  --uid W0,W1,W2,W3     its unique identifier (default W0,W1 = the fuses, 0, 0)\n"
           "  --loader-module KEYS  more simulator module keys (model=13,version=2.12.2,...)\n"
           "  --upgrade ITEMS       passed to the simulator as --upgrade ITEMS (repeatable)\n"
           "  --loader-log FILE     the simulator's --log\n";
}

}  // namespace imxrom
