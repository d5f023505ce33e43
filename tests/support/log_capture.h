// Captures the debug log for one test: the log goes to a temporary file, the
// given packages are switched on, and both are restored afterwards.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/Log.h"

class LogCapture {
  public:
    explicit LogCapture(uint32_t packages = 0xFFFFFFFFu)
        : file_(std::tmpfile()), saved_(Log::fh), savedMask_(Log::package_bitmask) {
        Log::SetOutput(file_);
        Log::ActivatePackage(packages);
    }
    ~LogCapture() {
        Log::SetOutput(saved_);
        Log::package_bitmask = savedMask_;
        std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
        return s;
    }

  private:
    FILE* file_;
    FILE* saved_;
    uint32_t savedMask_;
};
