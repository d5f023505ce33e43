// A display for work whose progress someone else shows (lvctl's reporter) or
// nobody needs: nothing is printed; the first error line that is no warning
// is kept so that the caller can give it as the result's reason.
#pragma once

#include <cstring>
#include <string>

#include "UpdaterDisplayInterface.h"

class QuietDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override {
        if (first.empty() && std::strncmp(text, "warning: ", 9) != 0) first = text;
    }
    std::string first;
};
