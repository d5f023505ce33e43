/*
 * Formats result objects as single JSON lines and writes results to standard output and failures
 * to standard error; each failure helper returns the failure exit code.
 */
#include "Output.h"

#include <cstdio>

#include "Exit.h"

std::string lvctlJsonText(const JsonLine& line) {
    // The library writes every key and value (escapes included); the object
    // is laid out with a blank after each separator, as lvctl always has.
    const auto dump = [](const JsonLine& value) {
        // Indent -1 gives the compact form, and replace substitutes invalid UTF-8 instead of
        // throwing.
        return value.dump(-1, ' ', false, JsonLine::error_handler_t::replace);
    };
    // A non-object, such as an array, is written whole without the spaced layout.
    if (!line.is_object()) return dump(line) + "\n";
    std::string text = "{";
    for (auto it = line.begin(); it != line.end(); ++it) {
        // Once past the opening brace, each further pair is preceded by ", ".
        if (text.size() > 1) text += ", ";
        text += dump(JsonLine(it.key())) + ": " + dump(it.value());
    }
    return text + "}\n";
}

void lvctlPrint(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void lvctlPrint(const JsonLine& line) {
    lvctlPrint(lvctlJsonText(line));
}

void lvctlPrintAside(const JsonLine& line) {
    const std::string text = lvctlJsonText(line);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

int lvctlFail(const std::string& what, aErr err) {
    std::fprintf(stderr, "lvctl: %s: %s (%s)\n", what.c_str(), aError_GetErrorText(err),
                 aError_GetErrorDescription(err));
    return kExitFailed;
}

int lvctlFailText(const std::string& what) {
    std::fprintf(stderr, "lvctl: %s\n", what.c_str());
    return kExitFailed;
}

std::string lvctlSerialText(uint32_t serial) {
    char text[16];
    // The value is zero-padded: 0x1A2B prints as 00001A2B.
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}
