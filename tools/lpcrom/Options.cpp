#include "Options.h"

#include <cerrno>
#include <cstdlib>

namespace lpcrom {

namespace {

// A number with an optional 0x prefix that fits in `max`.
bool parseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || !end || *end != '\0' || v > max) return false;
    value = v;
    return true;
}

bool parseUid(const std::string& text, ChipConfig& chip) {
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        size_t comma = text.find(',', pos);
        if ((i < 3) != (comma != std::string::npos)) return false;
        std::string word =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        uint64_t v = 0;
        if (!parseNumber(word, 0xFFFFFFFFull, v)) return false;
        chip.uid[i] = static_cast<uint32_t>(v);
        pos = comma + 1;
    }
    return true;
}

}  // namespace

bool parseFault(const std::string& text, ChipConfig& chip, std::string& error) {
    size_t eq = text.find('=');
    std::string key = text.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
    uint64_t n = 0;
    if (key == "silence" && eq == std::string::npos) {
        chip.silent = true;
        return true;
    }
    if (key == "silent-after" && parseNumber(value, 1ull << 40, n)) {
        chip.silentAfterBytes = static_cast<int64_t>(n);
        return true;
    }
    if (key == "resend" && parseNumber(value, 0xFFFFFFFFull, n) && n > 0) {
        chip.resendAt.insert(static_cast<uint32_t>(n));
        return true;
    }
    if (key == "code" && !value.empty()) {
        // code=LETTER or code=LETTER:N (default 11, BUSY)
        char letter = value[0];
        uint64_t code = BUSY;
        bool ok = letter >= 'A' && letter <= 'Z' &&
                  (value.size() == 1 ||
                   (value[1] == ':' && parseNumber(value.substr(2), 255, code) && code > 0));
        if (ok) {
            chip.forcedCode[letter] = static_cast<int>(code);
            return true;
        }
    }
    error = "bad --fault value '" + text + "'";
    return false;
}

bool parseOptions(const std::vector<std::string>& args, Options& out, std::string& error) {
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
        uint64_t n = 0;
        if (a == "--state") {
            if (!value(out.statePath)) return false;
        } else if (a == "--initial-flash") {
            if (!value(out.initialFlash)) return false;
        } else if (a == "--max-seconds") {
            if (!value(v)) return false;
            char* end = nullptr;
            out.maxSeconds = std::strtod(v.c_str(), &end);
            if (!end || *end || !(out.maxSeconds > 0) || out.maxSeconds > 86400) {
                error = "bad --max-seconds value '" + v + "'";
                return false;
            }
        } else if (a == "--baud") {
            if (!value(v)) return false;
            if (!parseNumber(v, 4000000, n)) {
                error = "bad --baud value '" + v + "'";
                return false;
            }
            out.baud = static_cast<uint32_t>(n);
        } else if (a == "--erase-ms" || a == "--program-ms" || a == "--latency-ms") {
            if (!value(v)) return false;
            char* end = nullptr;
            const double ms = std::strtod(v.c_str(), &end);
            if (v.empty() || !end || *end || !(ms >= 0) || ms > 10000) {
                error = "bad " + a + " value '" + v + "'";
                return false;
            }
            if (a == "--erase-ms")
                out.chip.eraseMsPerSector = ms;
            else if (a == "--program-ms")
                out.chip.programMsPer256 = ms;
            else
                out.latencyMs = ms;
        } else if (a == "--any-host-speed") {
            out.followHostSpeed = false;
        } else if (a == "--uid") {
            if (!value(v)) return false;
            if (!parseUid(v, out.chip)) {
                error = "bad --uid value '" + v + "' (four words W0,W1,W2,W3)";
                return false;
            }
        } else if (a == "--part-id") {
            if (!value(v)) return false;
            if (!parseNumber(v, 0xFFFFFFFFull, n)) {
                error = "bad --part-id value '" + v + "'";
                return false;
            }
            out.chip.partId = static_cast<uint32_t>(n);
        } else if (a == "--boot-version") {
            if (!value(v)) return false;
            size_t dot = v.find('.');
            uint64_t major = 0, minor = 0;
            if (dot == std::string::npos || !parseNumber(v.substr(0, dot), 255, major) ||
                !parseNumber(v.substr(dot + 1), 255, minor)) {
                error = "bad --boot-version value '" + v + "' (MAJOR.MINOR)";
                return false;
            }
            out.chip.bootMajor = static_cast<int>(major);
            out.chip.bootMinor = static_cast<int>(minor);
        } else if (a == "--fault") {
            if (!value(v) || !parseFault(v, out.chip, error)) return false;
        } else {
            error = "unknown option '" + a + "'";
            return false;
        }
    }
    return true;
}

const char* usageText() {
    return "usage: lpcrom [--state FILE] [--max-seconds N] [--baud N] [--initial-flash FILE]\n"
           "              [--uid W0,W1,W2,W3] [--part-id N] [--boot-version MAJOR.MINOR]\n"
           "              [--fault FAULT ...] [--erase-ms N] [--program-ms N] [--latency-ms N]\n"
           "              [--any-host-speed]\n"
           "faults: silence | silent-after=N | resend=N (checksum number, repeatable)\n"
           "        | code=LETTER[:N] (that command answers N, default 11)\n";
}

}  // namespace lpcrom
