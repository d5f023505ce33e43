/*
 * Renders Memory as the JSON state file and writes files by replacing them. memoryJson() lists
 * each region with its address, length, SHA-256 and uppercase hex, while writeStateFile() swaps
 * the new text in under the given path.
 */
#include "StateFile.h"

#include <cstdio>

#include "EventLog.h"
#include "Rom.h"

namespace imxrom {

std::string memoryJson(const Memory& memory) {
    static const char digits[] = "0123456789ABCDEF";
    std::string regions = "[";
    for (const auto& [address, bytes] : memory.regions()) {
        std::string hex;
        hex.reserve(bytes.size() * 2);
        for (uint8_t b : bytes) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        // The size check puts commas only between region objects, never before the first.
        if (regions.size() > 1) regions += ",";
        regions += sim::JsonObject()
                       .num("address", int64_t(address))
                       .num("length", int64_t(bytes.size()))
                       .str("sha256", sha256Hex(bytes))
                       .str("hex", hex)
                       .text();
    }
    return sim::JsonObject().raw("regions", regions + "]").text() + "\n";
}

bool writeStateFile(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose is checked even after a short write, because buffered data may fail only at close.
    ok = std::fclose(f) == 0 && ok;
    // The text goes to path.tmp first and is renamed over path, so readers see either the old file
    // or the whole new one. On any failure the temporary file is removed and the old file stays.
    if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) std::remove(tmp.c_str());
    return ok;
}

}  // namespace imxrom
