// The lpcrom process: the chip on a pseudo terminal, paced, with its state
// file, until a stop signal or the time bound.
#pragma once

#include "Options.h"

namespace lpcrom {

// Opens the pseudo terminal, prints the READY line and serves until SIGTERM,
// SIGINT or --max-seconds. Returns the process exit code.
int runRom(const Options& options);

}  // namespace lpcrom
