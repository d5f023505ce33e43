/*
 * Renders the chip's state as one JSON object and writes files so that a reader sees either the
 * old or the new whole content. writeFileAtomically writes a .tmp sibling and renames it over the
 * target. jsonString quotes every string placed in the JSON, and readFile loads an input file with
 * a size bound.
 */
#include "StateFile.h"

#include <cstdio>

namespace lpcrom {

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

namespace {

const char* jsonBool(bool b) {
    return b ? "true" : "false";
}

}  // namespace

std::string stateJson(const Chip& chip, long pid, const std::string& pty,
                      const std::string& flashPath) {
    std::string out = "{";
    out += "\"pid\": " + std::to_string(pid);
    out += ", \"pty\": " + jsonString(pty);
    out += ", \"synchronized\": " + std::string(jsonBool(chip.synchronized()));
    out += ", \"unlocked\": " + std::string(jsonBool(chip.unlocked()));
    out += ", \"echo\": " + std::string(jsonBool(chip.echo()));
    out += ", \"executing\": " + std::string(jsonBool(chip.executing()));
    out += ", \"execute_address\": " + std::to_string(chip.executeAddress());
    out += ", \"running\": " + jsonString(runningName(chip.running()));
    out += ", \"boots_user_code\": " + std::string(jsonBool(chip.vectorChecksumValid()));
    out += ", \"line_baud\": " + std::to_string(chip.lineBaud());
    out += ", \"bytes_received\": " + std::to_string(chip.bytesReceived());
    out += ", \"binary_bytes\": " + std::to_string(chip.binaryBytes());
    out += ", \"execute_sp\": " + std::to_string(chip.executeStackPointer());
    out += ", \"crp\": " + jsonString(crpName(chip.crp()));
    out += ", \"xoffs\": " + std::to_string(chip.xoffsSent());
    out += ", \"bytes_lost\": " + std::to_string(chip.lostBytes());
    out += ", \"early_commands\": " + std::to_string(chip.earlyCommands());
    out += ", \"checksums\": " + std::to_string(chip.checksumsReceived());
    out += ", \"resends\": " + std::to_string(chip.resendsSent());
    out += ", \"flash_file\": " + jsonString(flashPath);
    out += ", \"commands\": [";
    bool first = true;
    for (const CommandRecord& c : chip.commands()) {
        out += first ? "" : ", ";
        first = false;
        out += "{\"line\": " + jsonString(c.line) + ", \"code\": ";
        // Negative codes are written as JSON null.
        out += c.code < 0 ? "null" : std::to_string(c.code);
        char t[32];
        snprintf(t, sizeof t, ", \"t\": %.6f}", c.t);
        out += t;
    }
    out += "]}\n";
    return out;
}

bool writeFileAtomically(const std::string& path, const void* data, size_t size) {
    std::string temp = path + ".tmp";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose is checked because buffered data is flushed there and can fail. The rename runs only
    // when both the write and the close succeeded.
    ok = std::fclose(f) == 0 && ok;
    // On POSIX, rename replaces an existing file at path in one step, so readers never see a
    // partly written file.
    if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
    // On any failure the temporary file is removed and path keeps its previous content.
    if (!ok) std::remove(temp.c_str());
    return ok;
}

bool readFile(const std::string& path, size_t limit, std::string& out) {
    out.clear();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buffer[65536];
    size_t n = 0;
    bool ok = true;
    // Reads in 64 KiB chunks and stops at the first chunk that takes out past limit. A file of
    // exactly limit bytes succeeds, and on failure out may hold up to one chunk beyond limit.
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        out.append(buffer, n);
        if (out.size() > limit) {
            ok = false;
            break;
        }
    }
    // A read error also fails the call, even when the size was within limit.
    ok = ok && !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace lpcrom
