// `lvctl update`: selects the devices (by serial number, every device found,
// or the modules behind a router), runs their updates a few at a time, and
// reports each device and a summary. Exit 0 only when every device ended
// updated, current or planned.
#pragma once

#include "Stop.h"
#include "UpdateOptions.h"

// Runs the update of the selected devices; the stop signals arrive through
// `stop` (the first: start no new device; the second: abort the transfers).
int runUpdate(const UpdateOptions& options, Stop& stop);
