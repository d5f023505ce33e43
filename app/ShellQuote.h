// Command lines that can be pasted into a POSIX shell as they are shown.
#pragma once

#include <string>

// The argument as one shell word: unchanged when it holds only characters no
// shell treats specially, else in single quotes (a quote inside becomes '\'').
std::string shellQuoted(const std::string& arg);
