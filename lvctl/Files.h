// Whole files read into memory and written atomically, for slot and factory
// data; "-" stands for standard input or standard output.
#pragma once

#include <string>
#include <vector>

#include "Output.h"

// True when `path` names standard input or output.
inline bool lvctlIsStdio(const std::string& path) {
    return path == "-";
}

// False when the file cannot be opened or read.
bool lvctlReadFile(const std::string& path, std::vector<unsigned char>& out);
// The file a write sends, read before any device is opened: 0, or the exit
// code after "lvctl: WHAT: cannot read PATH".
int lvctlReadInput(const std::string& what, const std::string& path,
                   std::vector<unsigned char>& out);
// Replaces the file with the first `n` bytes atomically (or writes them to
// standard output for "-"); returns the exit code (1 after its one line).
int lvctlWriteFile(const std::string& path, const std::vector<unsigned char>& bytes, size_t n);
// The result line of a read into `path`: on standard error when the data
// went to standard output, so the data stays whole.
void lvctlPrintReadResult(const JsonLine& line, const std::string& path);
