// birdtool's signing commands: keygen, sign, verify -p, keyring.
#pragma once

#include <string>
#include <vector>

// Runs `command` when it is one of the signing commands; returns its exit
// code, or -1 when the command is not one of them. Throws
// std::invalid_argument for a bad command line.
int RunSigningCommand(const std::string& command, const std::vector<std::string>& args);
