#include "Output.h"

#include <cstdio>

void lvctlPrint(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void lvctlPrint(const JsonLine& line) {
    lvctlPrint(line.text());
}

int lvctlFail(const std::string& what, aErr err) {
    std::fprintf(stderr, "lvctl: %s: %s (%s)\n", what.c_str(), aError_GetErrorText(err),
                 aError_GetErrorDescription(err));
    return 1;
}

int lvctlFailText(const std::string& what) {
    std::fprintf(stderr, "lvctl: %s\n", what.c_str());
    return 1;
}
