/*
 * Builds one JSON object as text: each field is appended to a string that starts as "{", and
 * text() closes it with "}" and a newline.
 */
#include "Json.h"

#include <cstdio>

void JsonLine::key(const char* k) {
    // Keys are written without escaping.
    if (body_.size() > 1) body_ += ", ";
    body_ += '"';
    body_ += k;
    body_ += "\": ";
}

JsonLine& JsonLine::num(const char* k, uint64_t value) {
    key(k);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::str(const char* k, const std::string& value) {
    key(k);
    body_ += '"';
    for (char c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            body_ += '\\';
            body_ += c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            body_ += esc;
        } else {
            body_ += c;
        }
    }
    body_ += '"';
    return *this;
}
