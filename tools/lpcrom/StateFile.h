// The state file of lpcrom: a JSON object with the chip's state and the
// commands received, and beside it the flash image as a binary file. Both
// are replaced atomically (written to a temporary name, then renamed).
#pragma once

#include <string>

#include "Chip.h"

namespace lpcrom {

// A JSON string literal of text (quotes, escapes for control and non-ASCII bytes).
std::string jsonString(const std::string& text);

// The JSON text of the state. `flashPath` is named in it as "flash_file".
std::string stateJson(const Chip& chip, long pid, const std::string& pty,
                      const std::string& flashPath);

// Writes bytes to path through "path.tmp" and a rename; false on failure.
bool writeFileAtomically(const std::string& path, const void* data, size_t size);

// Reads a whole file of at most `limit` bytes; false when it cannot be read
// or is larger.
bool readFile(const std::string& path, size_t limit, std::string& out);

}  // namespace lpcrom
