// The "hint: " line after "Failed to connect to module": a device that is
// not there versus one that is attached but held by another process.
#pragma once

#include <cstdint>

#include "Lumivance2/common/aError.h"
#include "UpdaterDisplayInterface.h"

// `err` is what the connection gave; a USB search tells a held device apart.
void _connect_failure_hint(UpdaterDisplayInterface& display, uint32_t serial, aErr err);
