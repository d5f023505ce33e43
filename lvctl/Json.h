// One JSON object on one line, built field by field.
#pragma once

#include <cstdint>
#include <string>

class JsonLine {
  public:
    JsonLine& num(const char* key, uint64_t value);
    JsonLine& str(const char* key, const std::string& value);
    std::string text() const { return body_ + "}\n"; }

  private:
    void key(const char* k);
    std::string body_ = "{";
};
