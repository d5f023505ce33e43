/*
 * Turns the Updater's command line into a Parameters record. _get_params resets the record to its
 * defaults, then scans argv once: each hyphen word is looked up in the option table by exact name
 * or unique abbreviation, and OptionHandler writes what it asks into the record. Problems that do
 * not stop the run are collected in `skipped` and shown as warnings at the end. Hard errors set
 * the handler's `failed` flag, and that flag alone makes the result 1. Before the warnings are
 * shown, argv is reordered so that options and their arguments come first.
 */
#include "Parameters.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Log.h"
#include "Lumivance2/common/aDirectory.h"

#define UPDATE_SERVER_HOST_TEXT "updates.lumivance.example"

const char* const UPDATE_SERVER_HOST = UPDATE_SERVER_HOST_TEXT;
const char* const UPDATE_SERVER_HTTP_URL = "http://" UPDATE_SERVER_HOST_TEXT "/cgi/u";
const char* const UPDATE_SERVER_HTTPS_URL = "https://" UPDATE_SERVER_HOST_TEXT "/cgi/u";

namespace {

// OPT_PARAMETER entries are all of the form "-x", because handle() dispatches them on their second
// character.
enum OptionKind { OPT_COMMAND, OPT_HELP, OPT_PARAMETER, OPT_HTTP, OPT_HTTPS, OPT_HATCH };

// `takesArgument` decides whether the scanner takes a value from "=value" or from the next argv
// element.
struct Option {
    const char* text;
    OptionKind kind;
    bool takesArgument;
};

// Scanned in this order; the first exact match wins.
const Option kOptions[] = {
    {"-B", OPT_COMMAND, false},        {"-L", OPT_COMMAND, false},  {"-D", OPT_COMMAND, false},
    {"-G", OPT_COMMAND, false},        {"-I", OPT_COMMAND, false},  {"-U", OPT_COMMAND, false},
    {"-OVERRIDE", OPT_COMMAND, false}, {"-N", OPT_COMMAND, false},  {"-Y", OPT_COMMAND, false},
    {"-C", OPT_COMMAND, false},        {"-h", OPT_HELP, false},     {"-H", OPT_HELP, false},
    {"-n", OPT_PARAMETER, false},      {"-X", OPT_PARAMETER, true}, {"-Z", OPT_PARAMETER, true},
    {"-m", OPT_PARAMETER, true},       {"-i", OPT_PARAMETER, true}, {"-b", OPT_PARAMETER, true},
    {"-d", OPT_PARAMETER, true},       {"-t", OPT_PARAMETER, true}, {"-f", OPT_PARAMETER, true},
    {"-r", OPT_PARAMETER, true},       {"-s", OPT_PARAMETER, true}, {"-o", OPT_PARAMETER, true},
    {"-e", OPT_PARAMETER, false},      {"-l", OPT_PARAMETER, true}, {"-k", OPT_PARAMETER, true},
    {"-u", OPT_PARAMETER, true},       {"--help", OPT_HELP, false}, {"--http", OPT_HTTP, false},
    {"--https", OPT_HTTPS, false},      {"--allow-crp", OPT_COMMAND, false},
    {"--allow-unsigned", OPT_HATCH, false},
    {"--allow-expired", OPT_HATCH, false},
    {"--allow-rollback", OPT_HATCH, false},
};
const size_t kOptionCount = sizeof(kOptions) / sizeof(kOptions[0]);

// Counts the hyphens that open `text`, so that "-d" counts 1 and "--http" counts 2; findOption
// compares only entries that open with the same count.
size_t leadingHyphens(const char* text) {
    size_t n = 0;
    while (text[n] == '-') ++n;
    return n;
}

// The table entry that `name` (an option without its "=argument") selects:
// an exact match, else the one entry it abbreviates. nullptr when it is
// unknown or ambiguous.
const Option* findOption(const std::string& name) {
    // An exact match comes first, so "-h" and "--http" are never read as abbreviations even though
    // longer entries start with them.
    for (size_t i = 0; i < kOptionCount; ++i)
        if (name == kOptions[i].text) return &kOptions[i];

    // Abbreviation: the name must open with as many hyphens as the entry and be a proper prefix of
    // the rest. "--allow-u" gives "--allow-unsigned", "--htt" matches both "--http" and "--https"
    // and is refused, and "-O" gives "-OVERRIDE".
    const size_t hyphens = leadingHyphens(name.c_str());
    const size_t rest = name.size() - hyphens;
    // A name made only of hyphens, such as "-" or "--", selects nothing.
    if (rest == 0) return nullptr;
    const Option* found = nullptr;
    for (size_t i = 0; i < kOptionCount; ++i) {
        const char* entry = kOptions[i].text;
        if (leadingHyphens(entry) != hyphens) continue;
        const size_t entryRest = std::strlen(entry) - hyphens;
        if (rest >= entryRest) continue;  // a proper prefix only
        if (name.compare(hyphens, rest, entry + hyphens, rest) != 0) continue;
        if (found) return nullptr;  // ambiguous
        found = &kOptions[i];
    }
    return found;
}

// True when `name` abbreviates two or more entries (so findOption refused it
// as ambiguous, not as unknown).
bool ambiguous(const std::string& name) {
    // Runs the same prefix test as findOption's second loop but counts every match, so that a
    // refusal can be reported as ambiguous rather than unknown.
    const size_t hyphens = leadingHyphens(name.c_str());
    const size_t rest = name.size() - hyphens;
    if (rest == 0) return false;
    int matches = 0;
    for (size_t i = 0; i < kOptionCount; ++i) {
        const char* entry = kOptions[i].text;
        if (leadingHyphens(entry) != hyphens || std::strlen(entry) - hyphens <= rest) continue;
        if (name.compare(hyphens, rest, entry + hyphens, rest) == 0) ++matches;
    }
    return matches > 1;
}

// What one accepted option asks of the record.
class OptionHandler {
  public:
    OptionHandler(UpdaterDisplayInterface& display, Parameters& parameters)
        : display(display), p(parameters) {}

    // Returns true when scanning is to stop (a help option).
    bool handle(const Option& option, const char* argument);

    // Set by any error that must turn the whole run into a failure; scanning still goes on so that
    // every error is reported.
    bool failed = false;
    // Counts --http, --https and -u; more than one is rejected after the scan, whatever their
    // order.
    int serverChoices = 0;

  private:
    // A later -d, -r, -b, -f or -s that replaces an earlier, different value.
    void replacing(char letter, const std::string& before, const std::string& after);

    uint32_t serial(const char* argument, const char* prefixLog, const char* invalidFormat);
    void debugMask(const char* argument);

    UpdaterDisplayInterface& display;
    Parameters& p;
};

// A message format with one %s, filled in.
static std::string withArgument(const char* format, const char* argument) {
    // Only the first "%s" is replaced; a format without one is returned as it stands.
    std::string text(format);
    const size_t at = text.find("%s");
    return at == std::string::npos ? text : text.replace(at, 2, argument);
}

uint32_t OptionHandler::serial(const char* argument, const char* prefixLog,
                               const char* invalidFormat) {
    // The prefix is stripped here because _get_hex_arg refuses any 'x'; the length check below
    // then counts digits only.
    if (argument[0] == '0' && (argument[1] == 'x' || argument[1] == 'X')) {
        argument += 2;
        Log::log(DEBUG_Updater, "%s", prefixLog);
    }
    char* end = nullptr;
    uint32_t value = _get_hex_arg(argument, &end);
    // "0x123456789" leaves nine digits: the value is nonzero but has lost its top bits to the
    // 32-bit cast, so it is refused rather than taken as 0x23456789.
    if (value != 0 && std::strlen(argument) > 8) {
        // More digits than a serial number has: a typo, never another device.
        display.message(UpdaterDisplayInterface::Error, "%s",
                        (withArgument(invalidFormat, argument) +
                         ": a serial number has at most 8 hex digits")
                            .c_str());
        failed = true;
        return 0;
    }
    // Zero covers text with a non-hex character, an empty argument and an all-zero serial; all are
    // errors and the returned 0 leaves no serial set.
    if (value == 0) {
        display.message(UpdaterDisplayInterface::Error, invalidFormat, argument);
        failed = true;
    }
    return value;
}

void OptionHandler::debugMask(const char* argument) {
    p.debugMaskGiven = true;
    // Base 16 only with an explicit 0x prefix, which strtoull accepts; "255" and "0xFF" give the
    // same mask.
    const bool hex = argument[0] == '0' && (argument[1] == 'x' || argument[1] == 'X');
    char* end = nullptr;
    unsigned long long value = std::strtoull(argument, &end, hex ? 16 : 10);
    p.debugMask = static_cast<uint32_t>(value);
    // `end` points past the digits read, so "12ab" stops at "ab" and that remainder is named in
    // the message.
    if (end && *end != '\0') {
        display.message(UpdaterDisplayInterface::Error,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]", "-X",
                        end);
        return;  // the mask is not activated, and the run goes on
    }
    Log::ActivatePackage(p.debugMask);
}

void OptionHandler::replacing(char letter, const std::string& before, const std::string& after) {
    // The first value of an option, or a repeat of the same value, is no replacement and adds no
    // warning.
    if (before.empty() || before == after) return;
    // For example "-f b.bird replaces the earlier -f a.bird"; any such entry in `skipped` keeps
    // device-changing runs from starting.
    p.skipped.push_back(std::string("-") + letter + " " + after + " replaces the earlier -" +
                        letter + " " + before);
}

std::string hexText(uint32_t value) {
    char text[16];
    // Always eight uppercase digits, so that 0x1A prints as "0000001A" in replacement warnings.
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Commands OR into the command set, so repeating one is harmless. Parameters overwrite earlier
// values, and -d, -r, -b, -f and -s report the overwrite.
bool OptionHandler::handle(const Option& option, const char* argument) {
    const std::string text = option.text;
    switch (option.kind) {
        case OPT_HELP:
            p.commands.Set(CMD_HELP);
            p.helpRequested = true;
            // True tells _get_params to stop at once with 0: later options are not scanned.
            return true;
        case OPT_HTTP:
            p.updateServerUrl = UPDATE_SERVER_HTTP_URL;
            ++serverChoices;
            return false;
        case OPT_HTTPS:
            p.updateServerUrl = UPDATE_SERVER_HTTPS_URL;
            ++serverChoices;
            return false;
        case OPT_COMMAND:
            if (text == "-B")
                p.commands.Set(CMD_LIST_BUILDS);
            else if (text == "-L")
                p.commands.Set(CMD_LIST_LOCAL_BUILDS);
            else if (text == "-D")
                p.commands.Set(CMD_DISCOVER);
            else if (text == "-G")
                p.commands.Set(CMD_GET_BUILD);
            else if (text == "-I")
                p.commands.Set(CMD_VIEW_INFO);
            else if (text == "-U")
                p.commands.Set(CMD_UPDATE);
            else if (text == "-OVERRIDE")
                p.overrideModelCheck = true;
            else if (text == "--allow-crp")
                p.allowCodeReadProtection = true;
            else if (text == "-N")
                p.commands.Set(CMD_FINGERPRINT);
            else if (text == "-C")
                p.commands.Set(CMD_CHECK_BIRDFILE);
            else {
                display.message(UpdaterDisplayInterface::Error, "Unhandled command: [%s]",
                                option.text);
                failed = true;
            }
            return false;
        case OPT_HATCH:
            if (text == "--allow-unsigned") p.hatches.allowUnsigned = true;
            if (text == "--allow-expired") p.hatches.allowExpired = true;
            if (text == "--allow-rollback") p.hatches.allowRollback = true;
            return false;
        case OPT_PARAMETER:
            break;
    }

    // Only OPT_PARAMETER reaches here, and its second character names the option.
    switch (text[1]) {
        case 'X':
            debugMask(argument);
            break;
        case 'Z':
            p.commands.Set(CMD_Z);
            break;
        case 'm':
            // "1" or anything that starts with "true" enables it; every other value, "yes"
            // included, disables it.
            p.useUEIBytes = argument[0] == '1' || std::strncmp(argument, "true", 4) == 0;
            break;
        case 'i':
            p.storeDirectory = argument;
            break;
        case 'b': {
            char* end = nullptr;
            const std::string before = p.buildNumber;
            // On text that is not a plain decimal number, _get_int_arg leaves `end` null and
            // returns 0, which becomes build "0".
            p.buildNumber = std::to_string(_get_int_arg(argument, &end));
            if (!end)
                p.skipped.push_back(std::string("-b ") + argument +
                                    " is no build number: taken as 0 (the latest build)");
            replacing('b', before, p.buildNumber);
            break;
        }
        case 'd': {
            const uint32_t before = p.serialNumber;
            p.serialNumber = serial(argument, "Discarding '0x' serial number prefix\n",
                                    "Invalid serial number obtained from argument [%s]");
            // Kept with any 0x prefix; it is empty unless the digits number 1 to 7.
            p.shortSerialText = _short_serial_text(argument);
            // A value of 0 on either side is no replacement: either none was given yet, or the new
            // one was already reported as invalid.
            if (before != 0 && p.serialNumber != 0)
                replacing('d', hexText(before), hexText(p.serialNumber));
            break;
        }
        case 'r': {
            const uint32_t before = p.routerSerial;
            p.routerSerial = serial(argument, "Discarding '0x' router serial number prefix\n",
                                    "Invalid router serial number obtained from argument [%s]");
            if (before != 0 && p.routerSerial != 0)
                replacing('r', hexText(before), hexText(p.routerSerial));
            break;
        }
        case 't':
            p.transportGiven = true;
            // Only the first three or seven characters are compared, so "TCPIP" as well as "TCP"
            // selects 2.
            if (std::strncmp(argument, "USB", 3) == 0) {
                p.transport = 1;
            } else if (std::strncmp(argument, "TCP", 3) == 0) {
                p.transport = 2;
            } else if (std::strncmp(argument, "RECOVER", 7) == 0) {
                p.transport = TRANSPORT_RECOVER;
            } else {
                display.message(UpdaterDisplayInterface::Error,
                                "Invalid transport type:[%s]\nMust be one of the following: USB, "
                                "TCPIP, RECOVER",
                                argument);
                // On a bad value `transportGiven` stays true while `transport` is 0, and the run
                // fails.
                p.transport = 0;
                failed = true;
            }
            break;
        case 'f':
            replacing('f', p.birdFile, argument);
            p.birdFile = argument;
            break;
        case 's':
            replacing('s', p.serialPort, argument);
            p.serialPort = argument;
            break;
        case 'o': {
            char* end = nullptr;
            // The same rule as -b: text that is not a plain decimal number yields 0 and a warning
            // rather than an error.
            p.baudRate = _get_int_arg(argument, &end);
            if (!end)
                p.skipped.push_back(std::string("-o ") + argument + " is no baud rate: taken as 0");
            break;
        }
        case 'e':
            p.echo = true;
            break;
        case 'n':
            p.flagN = true;
            break;
        case 'l':
            p.logMessage = argument;
            break;
        case 'k':
            p.logFileName = argument;
            break;
        case 'u':
            p.updateServerUrl = argument;
            ++serverChoices;
            break;
        default:
            break;
    }
    return false;
}

// These values match the struct's own defaults, plus a log file name and mode and the plain-HTTP
// server URL. A record that has been filled before starts over from these values for the fields
// set here.
void resetToDefaults(Parameters& p) {
    p.serialNumber = 0;
    p.routerSerial = 0;
    p.transport = 1;
    p.transportGiven = false;
    p.serialPort.clear();
    p.baudRate = 115200;
    p.moduleAddress = 0;
    p.birdFile.clear();
    p.logMessage.clear();
    p.buildNumber.clear();
    p.echo = false;
    p.updateServerUrl = UPDATE_SERVER_HTTP_URL;
    p.flagN = false;
    p.storeDirectory.clear();
    p.logFileMode = "a+";
    p.logFileName = "Updater.log";
    p.overrideModelCheck = false;
    p.allowCodeReadProtection = false;
    p.useUEIBytes = true;
    p.debugMask = 0;
    p.debugMaskGiven = false;
    p.helpRequested = false;
    p.skipped.clear();
}

// Why `text`, which names no option, names none: a hint for the usual slips.
std::string unknownOption(const std::string& text) {
    // Hints are only tried for single-hyphen words longer than two characters.
    std::string why = "skipped unknown option " + text;
    if (text.size() > 2 && text[1] != '-') {
        // "-d1234" is read as "-d" plus a value, giving the hint "-d 1234". This is only done when
        // the first two characters are a single-letter option that takes an argument.
        const Option* first = findOption(text.substr(0, 2));
        if (first && first->takesArgument && first->text[2] == '\0')
            return why + " (an argument goes after a blank: " + text.substr(0, 2) + " " +
                   text.substr(2) + ")";
        std::string split;
        for (size_t i = 1; i < text.size(); ++i) {
            // "-BD" gives "-B -D" when every letter is a single-letter option. "-O" resolves to
            // "-OVERRIDE", fails the text[2] test and drops the hint.
            const Option* letter = findOption(std::string("-") + text[i]);
            if (!letter || letter->text[2] != '\0') return why;
            split += std::string(split.empty() ? "" : " ") + "-" + text[i];
        }
        return why + " (one letter per option: " + split + ")";
    }
    return why;
}

std::string baseName(const char* path) {
    // Both separators count, so "C:\\tools\\Updater.exe" and "./Updater" give "Updater.exe" and
    // "Updater".
    if (!path) return std::string();
    const char* start = path;
    for (const char* c = path; *c; ++c)
        if (*c == '/' || *c == '\\') start = c + 1;
    return start;
}

bool allOf(const char* text, const char* accepted) {
    // An empty text passes, so convert hands it to strtoull.
    for (const char* c = text; *c; ++c)
        if (!std::strchr(accepted, *c)) return false;
    return true;
}

uint32_t convert(const char* text, char** end, const char* accepted, int base) {
    // The character check keeps signs, blanks and prefixes away from strtoull, which would
    // otherwise accept them; an invalid text thus never yields a partial number.
    if (!end || !text || !allOf(text, accepted)) return 0;
    return static_cast<uint32_t>(std::strtoull(text, end, base));
}

}  // namespace

uint32_t _get_hex_arg(const char* text, char** end) {
    return convert(text, end, "0123456789ABCDEFabcdef", 16);
}

uint32_t _get_int_arg(const char* text, char** end) {
    return convert(text, end, "0123456789", 10);
}

std::string _short_serial_text(const char* argument) {
    const char* digits = argument;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits += 2;
    const size_t n = std::strlen(digits);
    // "0x1234" has four digits and is returned whole with its prefix; "0x" alone or eight or more
    // digits give an empty string.
    return n > 0 && n < 8 ? std::string(argument) : std::string();
}

bool _changes_something(const Parameters& p) {
    // IsSet is true on any shared bit, so one call covers both -G and -N; -U counts only when -D
    // is not also set.
    return p.commands.IsSet(CMD_GET_BUILD | CMD_FINGERPRINT) ||
           (p.commands.IsSet(CMD_UPDATE) && !p.commands.IsSet(CMD_DISCOVER));
}

int _validate_params(Parameters&) {
    return 0;
}

int _release_params(Parameters&) {
    return 0;
}

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters& p) {
    resetToDefaults(p);
    p.appName = baseName(argc > 0 ? argv[0] : nullptr);

    // The buffer starts empty, so it holds a terminated string before the directory call fills it.
    char home[2048] = "";
    aDirectory_GetHomeDirectory(home, sizeof(home));
    p.homeDirectory = home;
    Log::log(DEBUG_APP, "Home directory:[%s]\n", p.homeDirectory.c_str());

    OptionHandler handler(display, p);
    std::vector<char*> options;
    std::vector<char*> words;  // non-option arguments, moved behind the options
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        // A word without a hyphen is never an option value here: values are taken only right after
        // their option, in the branch below.
        if (arg[0] != '-') {
            words.push_back(arg);
            p.skipped.push_back(std::string("skipped argument ") + arg +
                                ": not an option, nor the argument of one");
            continue;
        }
        options.push_back(arg);
        const char* equals = std::strchr(arg, '=');
        // Only the part before '=' is looked up, so "--allow-u=1" is found and then refused
        // because that option takes no argument.
        const std::string name = equals ? std::string(arg, equals - arg) : std::string(arg);
        const Option* option = findOption(name);
        if (!option) {  // unknown or ambiguous: skipped
            p.skipped.push_back(ambiguous(name) ? "skipped ambiguous option " + name
                                                : unknownOption(name));
            continue;
        }
        const char* argument = nullptr;
        if (option->takesArgument) {
            if (equals) {
                argument = equals + 1;
            } else if (i + 1 < argc && argv[i + 1][0] != '-') {
                argument = argv[++i];
                // The taken value stays right behind its option when argv is reordered.
                options.push_back(argv[i]);
            } else {
                // Missing argument: skipped, the next element is scanned as usual.
                p.skipped.push_back(std::string("skipped option ") + arg + ": " + option->text +
                                    " needs an argument");
                continue;
            }
        } else if (equals) {
            p.skipped.push_back(std::string("skipped option ") + arg + ": " + option->text +
                                " takes no argument");
            continue;
        }
        // A help option returns before the reorder, the server check and the warnings, so none of
        // these happen on that path.
        if (handler.handle(*option, argument)) return 0;
    }

    // Reorder argv: options (with their arguments) first, then the other words.
    int index = 1;
    // Each argv element after the program name went into exactly one of the two vectors, so the
    // rewrite fills indices 1 to argc-1 and never more.
    for (char* arg : options) argv[index++] = arg;
    for (char* arg : words) argv[index++] = arg;

    if (handler.serverChoices > 1) {
        display.message(UpdaterDisplayInterface::Error,
                        "Multiple update server URLs specified. Choose one of: --https, --http, or "
                        "-U <host:port>.");
        handler.failed = true;
    }

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", p.appName.c_str());
    for (int i = 0; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);
    // Warnings go out at error level with a "warning: " prefix, which QuietDisplay ignores when it
    // keeps the first error.
    for (const std::string& item : p.skipped)
        display.message(UpdaterDisplayInterface::Error, "warning: %s", item.c_str());

    // Skipped items alone do not fail the scan; only `failed` does, and _validate_params then
    // decides.
    if (handler.failed) return 1;
    return _validate_params(p);
}
