// lvctl list, info and serve: the devices discovery finds, the identity of
// one device, and a device kept served to other processes.
#pragma once

#include <string>

#include "Args.h"
#include "Stop.h"

bool isNetCommand(const std::string& command);
// Runs list, info or serve; returns the exit code (0 or 1). `stop` is set by
// SIGINT/SIGTERM: serve ends, list stops searching, info ends after its run.
int runNetCommand(const LvctlArgs& args, Stop& stop);
