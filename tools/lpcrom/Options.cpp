/*
 * Turns lpcrom's argument list into an Options value. parseOptions hands every option to CLI11 as
 * plain text, then checks each value that was given with parseNumber, parseUid or strtod against
 * its own range, writing into out and out.chip. The first bad value stops parsing and leaves its
 * message in error. The --fault values are handled last, one per parseFault call, after all the
 * other options.
 */
#include "Options.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>

namespace lpcrom {

namespace {

// A number with an optional 0x prefix that fits in `max`.
bool parseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    // strtoull would accept a sign and negate a minus, so a leading sign is refused here. An empty
    // text would parse as 0 with nothing consumed, so it is refused too.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 reads a 0x prefix as hex and a leading 0 as octal: "0x1F" gives 31, "010" gives 8.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Overflow sets errno, and trailing text such as "12k" leaves end short of the terminator. A
    // value equal to max passes.
    if (errno != 0 || !end || *end != '\0' || v > max) return false;
    value = v;
    return true;
}

// Takes exactly four comma-separated words of 0..0xFFFFFFFF into uid[0..3]: "1,2,3,0x4" passes,
// while "1,2,3" and "1,2,3,4,5" fail. Words before a failing one are already stored.
bool parseUid(const std::string& text, ChipConfig& chip) {
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        size_t comma = text.find(',', pos);
        // The first three words must end at a comma and the last must not, which catches both too
        // few and too many words.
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
    // Without '=' the key is the whole text and the value is empty. So "silence" matches only when
    // bare, and a bare "resend" fails in parseNumber.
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
    // Zero is refused, and each valid resend inserts one checksum number, so the fault can be
    // repeated.
    if (key == "resend" && parseNumber(value, 0xFFFFFFFFull, n) && n > 0) {
        chip.resendAt.insert(static_cast<uint32_t>(n));
        return true;
    }
    if (key == "code" && !value.empty()) {
        // code=LETTER or code=LETTER:N (default 11, BUSY)
        char letter = value[0];
        uint64_t code = BUSY;
        // The letter must be A to Z. Any suffix must be ':' and a number from 1 to 255: "B" forces
        // BUSY and "B:19" forces 19, while "b", "B:0", "B:" and "B19" fail.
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
    CLI::App app("lpcrom");
    app.set_help_flag();  // main answers -h and --help with usageText()
    // Values are taken as text and checked below, with this tool's own
    // messages and limits.
    std::string maxSeconds, baud, uid, partId, bootVersion, eraseMs, programMs, latencyMs,
        ispByteUs;
    std::vector<std::string> faults;
    bool anyHostSpeed = false;
    app.add_option("--state", out.statePath);
    app.add_option("--initial-flash", out.initialFlash);
    app.add_option("--max-seconds", maxSeconds);
    app.add_option("--baud", baud);
    app.add_option("--uid", uid);
    app.add_option("--part-id", partId);
    app.add_option("--boot-version", bootVersion);
    app.add_option("--erase-ms", eraseMs);
    app.add_option("--program-ms", programMs);
    app.add_option("--latency-ms", latencyMs);
    app.add_option("--isp-byte-us", ispByteUs);
    app.add_option("--fault", faults)->allow_extra_args(false);  // one value per --fault
    app.add_flag("--any-host-speed", anyHostSpeed);
    // CLI11's vector form of parse takes the arguments in reverse order, last one first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return false;
    }
    auto given = [&app](const char* name) { return app.count(name) > 0; };
    uint64_t n = 0;
    if (given("--max-seconds")) {
        char* end = nullptr;
        out.maxSeconds = std::strtod(maxSeconds.c_str(), &end);
        // !(x > 0) also rejects NaN, and an empty value parses as 0 and fails the same test. 86400
        // seconds is one day.
        if (!end || *end || !(out.maxSeconds > 0) || out.maxSeconds > 86400) {
            error = "bad --max-seconds value '" + maxSeconds + "'";
            return false;
        }
    }
    if (given("--baud")) {
        if (!parseNumber(baud, 4000000, n)) {
            error = "bad --baud value '" + baud + "'";
            return false;
        }
        out.baud = static_cast<uint32_t>(n);
    }
    if (given("--uid") && !parseUid(uid, out.chip)) {
        error = "bad --uid value '" + uid + "' (four words W0,W1,W2,W3)";
        return false;
    }
    if (given("--part-id")) {
        if (!parseNumber(partId, 0xFFFFFFFFull, n)) {
            error = "bad --part-id value '" + partId + "'";
            return false;
        }
        out.chip.partId = static_cast<uint32_t>(n);
    }
    if (given("--boot-version")) {
        // Splits at the first dot: "2.13" gives 2 and 13, while "2.1.3" fails because "1.3" does
        // not parse whole.
        size_t dot = bootVersion.find('.');
        uint64_t major = 0, minor = 0;
        if (dot == std::string::npos || !parseNumber(bootVersion.substr(0, dot), 255, major) ||
            !parseNumber(bootVersion.substr(dot + 1), 255, minor)) {
            error = "bad --boot-version value '" + bootVersion + "' (MAJOR.MINOR)";
            return false;
        }
        out.chip.bootMajor = static_cast<int>(major);
        out.chip.bootMinor = static_cast<int>(minor);
    }
    // Each row binds a reference to its destination in out, so the loop writes straight into the
    // field it checks.
    const struct {
        const char* name;
        const std::string& text;
        double& value;
    } times[] = {{"--erase-ms", eraseMs, out.chip.eraseMsPerSector},
                 {"--program-ms", programMs, out.chip.programMsPer256},
                 {"--latency-ms", latencyMs, out.latencyMs},
                 {"--isp-byte-us", ispByteUs, out.ispByteUs}};
    for (const auto& t : times) {
        if (!given(t.name)) continue;
        char* end = nullptr;
        const double ms = std::strtod(t.text.c_str(), &end);
        // strtod on "" consumes nothing and yields 0, so empty text is refused explicitly. !(ms >=
        // 0) rejects NaN and negatives, and the 10000 bound also covers the microsecond option.
        if (t.text.empty() || !end || *end || !(ms >= 0) || ms > 10000) {
            error = std::string("bad ") + t.name + " value '" + t.text + "'";
            return false;
        }
        t.value = ms;
    }
    out.followHostSpeed = !anyHostSpeed;
    // Faults apply in command-line order, and the first bad one returns with parseFault's message.
    for (const std::string& fault : faults)
        if (!parseFault(fault, out.chip, error)) return false;
    return true;
}

const char* usageText() {
    return "usage: lpcrom [--state FILE] [--max-seconds N] [--baud N] [--initial-flash FILE]\n"
           "              [--uid W0,W1,W2,W3] [--part-id N] [--boot-version MAJOR.MINOR]\n"
           "              [--fault FAULT ...] [--erase-ms N] [--program-ms N] [--latency-ms N]\n"
           "              [--isp-byte-us N] [--any-host-speed]\n"
           "faults: silence | silent-after=N | resend=N (checksum number, repeatable)\n"
           "        | code=LETTER[:N] (that command answers N, default 11)\n";
}

}  // namespace lpcrom
