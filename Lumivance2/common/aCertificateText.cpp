#include "aCertificateText.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kIndent = 4;
// A certificate nests two levels; a little room for metadata beyond that.
constexpr size_t kMaxDepth = 8;

bool sNameStart(char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0;
}

bool sNameChar(char ch) {
    return sNameStart(ch) || (ch != '\0' && std::strchr("$-_@.&+/", ch) != nullptr);
}

// One line of the document: its level, name and value (when it has one).
bool sParseLine(const std::string& line, std::vector<std::string>* path, std::string* value,
                bool* hasValue) {
    size_t at = 0;
    while (at < line.size() && line[at] == ' ') ++at;
    if (at == line.size() || line[at] == '#') {
        path->clear();  // a blank or comment line: nothing to record
        return true;
    }
    if (at % kIndent != 0) return false;
    const size_t level = at / kIndent;
    if (level > path->size() || level >= kMaxDepth) return false;
    const size_t nameStart = at;
    if (!sNameStart(line[at])) return false;
    while (at < line.size() && sNameChar(line[at])) ++at;
    path->resize(level);
    path->push_back(line.substr(nameStart, at - nameStart));
    while (at < line.size() && line[at] == ' ') ++at;
    *hasValue = false;
    if (at == line.size() || line[at] == '#') return true;
    if (line[at] != '=') return false;
    ++at;
    while (at < line.size() && line[at] == ' ') ++at;
    *hasValue = true;
    if (at < line.size() && (line[at] == '"' || line[at] == '\'')) {
        const size_t close = line.find(line[at], at + 1);
        if (close == std::string::npos) return false;
        *value = line.substr(at + 1, close - at - 1);
        if (value->find('\t') != std::string::npos) return false;  // tabs only in comments
        at = close + 1;
        while (at < line.size() && line[at] == ' ') ++at;
        return at == line.size() || line[at] == '#';
    }
    size_t end = line.find('#', at);
    if (end == std::string::npos) end = line.size();
    while (end > at && line[end - 1] == ' ') --end;
    *value = line.substr(at, end - at);
    return value->find('\t') == std::string::npos;  // tabs only in comments
}

}  // namespace

bool aCertificateText_Parse(const std::string& text, std::string* publicKey,
                            std::string* secretKey) {
    publicKey->clear();
    secretKey->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        // A carriage return only as part of a line end.
        if (ch == '\r' && (i + 1 == text.size() || text[i + 1] == '\n')) continue;
        if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\n' && ch != '\t') || ch == 0x7f)
            return false;
    }
    std::vector<std::string> path;  // names of the enclosing levels and this one
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find('\t') != std::string::npos && line.find('#') == std::string::npos)
            return false;  // indentation is spaces only
        std::vector<std::string> here = path;
        std::string value;
        bool hasValue = false;
        if (!sParseLine(line, &here, &value, &hasValue)) return false;
        if (here.empty()) continue;  // blank or comment: the nesting stays
        path = here;
        if (!hasValue || path.size() != 2 || path[0] != "curve") continue;
        if (path[1] == "public-key") *publicKey = value;
        if (path[1] == "secret-key") *secretKey = value;
    }
    return true;
}
