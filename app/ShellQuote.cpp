#include "ShellQuote.h"

#include <cctype>

std::string shellQuoted(const std::string& arg) {
    // Letters, digits and these never start an expansion, a glob, a comment,
    // a history reference or a redirection, wherever they stand in a word.
    static const std::string safe = "-_./=:,+@%";
    bool plain = !arg.empty();
    for (char c : arg)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) ||
                          safe.find(c) != std::string::npos);
    if (plain) return arg;
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
