// What lvctl writes: result lines on standard output (flushed at once, so a
// script reading them sees each as it comes) and one-line failures on
// standard error.
#pragma once

#include <string>

#include "Json.h"
#include "Lumivance2/common/aError.h"

// Writes the text to standard output and flushes it.
void lvctlPrint(const std::string& text);
void lvctlPrint(const JsonLine& line);
// "lvctl: WHAT: aErrName (description)" on standard error; returns 1.
int lvctlFail(const std::string& what, aErr err);
// "lvctl: WHAT" on standard error; returns 1.
int lvctlFailText(const std::string& what);
