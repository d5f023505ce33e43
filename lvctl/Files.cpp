#include "Files.h"

#include <fstream>
#include <iterator>

#include "AtomicFile.h"
#include "Output.h"

bool lvctlReadFile(const std::string& path, std::vector<unsigned char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int lvctlWriteFile(const std::string& path, const std::vector<unsigned char>& bytes, size_t n) {
    int sys = 0;
    aErr err = AtomicFile_Write(path, bytes.data(), n, &sys);
    if (err != aErrNone) return lvctlFail("cannot write " + path, err);
    return 0;
}
