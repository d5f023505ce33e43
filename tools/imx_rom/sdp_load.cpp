// sdp_load: writes files into an i.MX serial-download ROM through the host's
// SDPLoader over a serial port, and optionally jumps. A small driver for
// end-to-end tests and benchmarks of the host side against imx_rom.
//
//   sdp_load PORT [--write ADDRESS FILE]... [--jump ADDRESS] [--fingerprint] [--debug]
//
// Prints one line per step ("write 0x20000000 2500 bytes: 0", "jump 0x20000400",
// "fingerprint 0x...") and exits with the first non-zero SDPLoader code, or 0.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/Log.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"

namespace {
bool parseAddress(const char* s, uint32_t& out) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 0);
    if (!end || *end || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

int usage() {
    std::fputs("usage: sdp_load PORT [--write ADDRESS FILE]... [--jump ADDRESS] [--fingerprint] "
               "[--debug]\n",
               stderr);
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    struct Write {
        uint32_t address;
        std::vector<uint8_t> data;
    };
    std::vector<Write> writes;
    bool jump = false, fingerprint = false;
    uint32_t jumpAddress = 0;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--write" && i + 2 < argc) {
            Write w;
            if (!parseAddress(argv[i + 1], w.address)) return usage();
            std::ifstream f(argv[i + 2], std::ios::binary);
            if (!f) {
                std::fprintf(stderr, "sdp_load: cannot read %s\n", argv[i + 2]);
                return 2;
            }
            w.data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            writes.push_back(std::move(w));
            i += 2;
        } else if (a == "--jump" && i + 1 < argc) {
            if (!parseAddress(argv[++i], jumpAddress)) return usage();
            jump = true;
        } else if (a == "--fingerprint") {
            fingerprint = true;
        } else if (a == "--debug") {
            Log::SetOutput(stderr);
            Log::ActivatePackage(DEBUG_iMXSerial);
        } else {
            return usage();
        }
    }
    SDPLoader loader;
    loader.setLoader(std::make_unique<Serial_SDPLoader>(argv[1]));
    int code = loader.init();
    std::printf("init: %d\n", code);
    if (code) return code;
    if (fingerprint) {
        uint64_t value = 0;
        code = loader.getFingerprint(value);
        std::printf("fingerprint 0x%016llX: %d\n", (unsigned long long)value, code);
        if (code) return code;
    }
    for (const Write& w : writes) {
        code = loader.writeLoader(w.data, w.address);
        std::printf("write 0x%08X %zu bytes: %d\n", w.address, w.data.size(), code);
        std::fflush(stdout);
        if (code) return code;
    }
    if (jump) {
        loader.startLoader(jumpAddress);
        std::printf("jump 0x%08X\n", jumpAddress);
    }
    return 0;
}
