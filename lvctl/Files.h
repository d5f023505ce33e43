// Whole files read into memory and written atomically, for slot and factory
// data; "-" stands for standard input or standard output.
#pragma once

#include <string>
#include <vector>

// True when `path` names standard input or output.
inline bool lvctlIsStdio(const std::string& path) {
    return path == "-";
}

// False when the file cannot be opened or read.
bool lvctlReadFile(const std::string& path, std::vector<unsigned char>& out);
// Replaces the file with the first `n` bytes atomically (or writes them to
// standard output for "-"); returns the exit code (1 after its one line).
int lvctlWriteFile(const std::string& path, const std::vector<unsigned char>& bytes, size_t n);
