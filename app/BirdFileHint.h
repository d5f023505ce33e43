// The "hint: " line after "Failed to load bird file": why the file did not
// load, when the BIRD file said (missing, empty, cut short, damaged, ...).
#pragma once

#include <exception>

#include "UpdaterDisplayInterface.h"

// Shows the cause carried by `error` (a BirdFileError); nothing for others.
void _bird_file_hint(UpdaterDisplayInterface& display, const std::exception& error);
