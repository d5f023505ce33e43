// Whole files read into memory and written atomically, for slot and factory
// data.
#pragma once

#include <string>
#include <vector>

// False when the file cannot be opened or read.
bool lvctlReadFile(const std::string& path, std::vector<unsigned char>& out);
// Replaces the file with the first `n` bytes atomically; returns the exit
// code (1 after its one line).
int lvctlWriteFile(const std::string& path, const std::vector<unsigned char>& bytes, size_t n);
