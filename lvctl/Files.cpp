/*
 * Moves whole files between byte vectors and either disk or the standard streams. Reads go into a
 * cleared vector, and writes go atomically to a file or straight to standard output for "-".
 * lvctlPrintReadResult keeps the result line off standard output whenever the data itself went
 * there.
 */
#include "Files.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "AtomicFile.h"
#include "Output.h"

namespace {

// Reads in 64 KiB chunks until fread returns 0. Reaching end of file is success; only a stream
// error gives false.
bool readAll(std::FILE* in, std::vector<unsigned char>& out) {
    unsigned char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        out.insert(out.end(), chunk, chunk + n);
    return !std::ferror(in);
}

}  // namespace

int lvctlReadInput(const std::string& what, const std::string& path,
                   std::vector<unsigned char>& out) {
    return lvctlReadFile(path, out) ? 0 : lvctlFailText(what + ": cannot read " + path);
}

void lvctlPrintReadResult(const JsonLine& line, const std::string& path) {
    if (lvctlIsStdio(path))
        lvctlPrintAside(line);
    else
        lvctlPrint(line);
}

bool lvctlReadFile(const std::string& path, std::vector<unsigned char>& out) {
    out.clear();
    if (lvctlIsStdio(path)) return readAll(stdin, out);
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Precondition: n is at most bytes.size(). The flush makes a write error on standard output show
// up here, while the exit code can still report it.
int lvctlWriteFile(const std::string& path, const std::vector<unsigned char>& bytes, size_t n) {
    if (lvctlIsStdio(path)) {
        if (std::fwrite(bytes.data(), 1, n, stdout) != n || std::fflush(stdout) != 0)
            return lvctlFailText("cannot write to standard output");
        return 0;
    }
    int sys = 0;
    aErr err = AtomicFile_Write(path, bytes.data(), n, &sys);
    if (err != aErrNone) return lvctlFail("cannot write " + path, err);
    return 0;
}
