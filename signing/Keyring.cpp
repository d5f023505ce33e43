/*
 * Converts keyring data and build lists between their line-based text and in-memory form. Both
 * parsers walk the data with eachLine, numbering lines from 1 for error messages, and skip empty
 * lines. Each builds into a local object that replaces the caller's only after every line has
 * parsed. Keys keep their file order in a vector, while revoked ids go into a set. The keyring
 * version is not part of the data.
 */
#include "Keyring.h"

#include "Comments.h"

namespace signing {

// "?" is reached only for a value outside the three enumerators.
const char* roleName(Role role) {
    switch (role) {
        case Role::Root:
            return "root";
        case Role::Release:
            return "release";
        case Role::List:
            return "list";
    }
    return "?";
}

namespace {

// Calls `take` with each line of `data` (a final line without "\n" counts);
// stops at the first false.
template <typename F>
bool eachLine(const std::string& data, F take) {
    // A trailing "\n" adds no extra empty line, since the loop stops once start reaches the end. A
    // "\r" is kept as part of the line.
    size_t start = 0;
    unsigned number = 0;
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        if (end == std::string::npos) end = data.size();
        ++number;
        if (!take(data.substr(start, end - start), number)) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool parseKeyringData(const std::string& data, Keyring& keyring, std::string& error) {
    if (data.size() > kMaxKeyringData) {
        error = "keyring too large";
        return false;
    }
    Keyring out;
    // The data holds no version, so the caller's version is carried over.
    out.version = keyring.version;
    const bool ok = eachLine(data, [&](const std::string& line, unsigned number) {
        if (line.empty()) return true;
        // Without a space, word is the whole line and rest is empty, which neither key parser
        // accepts.
        const size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        std::string why;
        // Duplicate revoked ids collapse in the set. Duplicate key lines are all kept.
        if (word == "revoked") {
            KeyId id;
            if (parseKeyIdText(rest, id)) {
                out.revoked.insert(id);
                return true;
            }
        } else if (word == "root" || word == "release" || word == "list") {
            KeyringKey k{word == "root" ? Role::Root : word == "release" ? Role::Release
                                                                          : Role::List,
                         PublicKey()};
            if (parsePublicKeyLine(rest, k.key, why)) {
                out.keys.push_back(k);
                return true;
            }
        }
        // Both an unknown word and a known word with an unparsable rest end up here. The detail in
        // `why` is dropped, and only the line number is reported.
        error = "keyring line " + std::to_string(number) + " is not a key";
        return false;
    });
    if (!ok) return false;
    keyring = std::move(out);
    return true;
}

// Writes every key, then every revoked id in set order, so the output order can differ from the
// input. The version is not written.
std::string keyringData(const Keyring& keyring) {
    std::string data;
    for (const KeyringKey& k : keyring.keys)
        data += std::string(roleName(k.role)) + " " + publicKeyLine(k.key) + "\n";
    for (const KeyId& id : keyring.revoked) data += "revoked " + keyIdText(id) + "\n";
    return data;
}

// Each line is split at its first two semicolons, so "120;1.2.0;7" gives build 120 with entry
// {"1.2.0", 7}. The version may be empty. Any further semicolon lands in the sec part and fails
// the parse. For a repeated build number, emplace keeps the first entry.
bool parseListData(const std::string& data, SignedBuildList& list, std::string& error) {
    if (data.size() > kMaxListData) {
        error = "build list too large";
        return false;
    }
    SignedBuildList out;
    const bool ok = eachLine(data, [&](const std::string& line, unsigned number) {
        if (line.empty()) return true;
        const size_t a = line.find(';');
        // b is searched only when a was found; otherwise b stays npos and the line is refused.
        const size_t b = a == std::string::npos ? a : line.find(';', a + 1);
        uint64_t build = 0, sec = 0;
        if (b == std::string::npos || !parseDecimal(line.substr(0, a), 0xFFFFFFFFull, build) ||
            !parseDecimal(line.substr(b + 1), 0xFFFFFFFFull, sec)) {
            error = "build list line " + std::to_string(number) + " is not build;version;sec";
            return false;
        }
        out.emplace(uint32_t(build), ListEntry{line.substr(a + 1, b - a - 1), uint32_t(sec)});
        return true;
    });
    if (!ok) return false;
    list = std::move(out);
    return true;
}

}  // namespace signing
