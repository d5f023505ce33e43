// What lvctl writes: result lines on standard output (flushed at once, so a
// script reading them sees each as it comes) and one-line failures on
// standard error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "Lumivance2/common/aError.h"

// One result: its fields stay in the order they were set.
using JsonLine = nlohmann::ordered_json;

// The object as one line: {"key": value, "key": value}.
std::string lvctlJsonText(const JsonLine& line);

// Writes the text to standard output and flushes it.
void lvctlPrint(const std::string& text);
void lvctlPrint(const JsonLine& line);
// The result line of a command whose data went to standard output: it goes
// to standard error instead, so the data stays whole.
void lvctlPrintAside(const JsonLine& line);
// "lvctl: WHAT: aErrName (description)" on standard error; returns 1.
int lvctlFail(const std::string& what, aErr err);
// "lvctl: WHAT" on standard error; returns 1.
int lvctlFailText(const std::string& what);

// A serial number as eight upper-case hex digits.
std::string lvctlSerialText(uint32_t serial);
