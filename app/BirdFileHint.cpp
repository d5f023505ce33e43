/*
 * Turns a failed BIRD load into one hint line, using the cause a BirdFileError carries.
 */
#include "BirdFileHint.h"

#include "firmware/BirdFile.h"

void _bird_file_hint(UpdaterDisplayInterface& display, const std::exception& error) {
    const auto* bird = dynamic_cast<const BirdFileError*>(&error);
    if (!bird) return;
    display.message(UpdaterDisplayInterface::Error, "hint: %s", bird->Explain().c_str());
}
