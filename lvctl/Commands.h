// The lvctl commands against one directly connected device.
#pragma once

#include "Args.h"

// Runs the command; returns the process exit code (0 or 1). Results go to
// standard output as JSON lines, a failure to standard error as one line.
int runLvctl(const LvctlArgs& args);
