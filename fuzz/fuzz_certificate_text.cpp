// Fuzzes the reading of certificate files (aCertificateText): any bytes are
// either refused or give two values that hold no line break; a value read is
// read back the same when written as a certificate again, and reading the
// same text twice gives the same result.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Lumivance2/common/aCertificateText.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string pub, sec;
    const bool parsed = aCertificateText_Parse(text, &pub, &sec);
    std::string pub2, sec2;
    check(parsed == aCertificateText_Parse(text, &pub2, &sec2));
    if (!parsed) return 0;
    check(pub == pub2 && sec == sec2);
    for (const std::string* value : {&pub, &sec})
        check(value->find('\n') == std::string::npos && value->find('\r') == std::string::npos);
    if (pub.find('"') == std::string::npos && sec.find('"') == std::string::npos) {
        const std::string again =
            "curve\n    public-key = \"" + pub + "\"\n    secret-key = \"" + sec + "\"\n";
        check(aCertificateText_Parse(again, &pub2, &sec2));
        check(pub2 == pub && sec2 == sec);
    }
    return 0;
}
