// The written RAM as a JSON state file, replaced atomically on every write:
// {"regions":[{"address":N,"length":N,"sha256":"...","hex":"0A1B..."}, ...]}
#pragma once

#include <string>

#include "Memory.h"

namespace imxrom {

std::string memoryJson(const Memory& memory);
bool writeStateFile(const std::string& path, const std::string& text);

}  // namespace imxrom
