// birdtool: packs BIRD firmware files from images and prints or dumps
// existing ones. See README.md for the command line.
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Log.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdWriter.h"
#include "store/AtomicFile.h"
#include "Signing.h"

namespace {

// Printed to stdout for -h or --help, and to stderr after any UsageError.
const char* kUsage =
    "usage:\n"
    "  birdtool pack -o OUT [--model TEXT] [--version TEXT] [--build N] [--serial HEX]\n"
    "               [--info-raw BUILD,VERSION,SERIAL,MODEL] [--no-info]\n"
    "               [--serial-offsets SERIAL_ADDR,DESCRIPTOR_ADDR] [--loader-start ADDR]\n"
    "               [--loader SRC@ADDR[/FLAGS]]... [--firmware SRC@ADDR[/FLAGS]]...\n"
    "               [--block TYPE[/FLAGS]=SRC[#LEN]]... [--encode W0,W1,W2,W3]\n"
    "               [--count N] [--checksum HEX] [--trailing HEXBYTES]\n"
    "               [--signature TEXT] [--format-version HEX] [--level 0-9]\n"
    "               [--content-only] [--truncate N]\n"
    "     SRC is a file path, hex:BYTES, fill:SIZE:BYTE or pattern:SIZE\n"
    "  birdtool print [--log] [--content] FILE\n"
    "  birdtool dump [--log] [--content] [--type N] FILE\n"
    "  birdtool verify FILE                 (the header only)\n"
    "  birdtool keygen -p PUBFILE -s SECFILE\n"
    "  birdtool sign -s SECFILE [--sec N] [--sn HEX] [--fp F0-F1-F2-F3] [--build N]\n"
    "               [--comment TEXT] [-x SIGFILE] FILE\n"
    "  birdtool verify -p PUBFILE [-x SIGFILE] FILE\n"
    "  birdtool keyring -s SECFILE --version K [--root PUB]... [--release PUB]...\n"
    "               [--list PUB]... [--revoke KEYID|PUB]... OUTFILE\n";

// Marks bad command lines, which main reports with the usage text and exit code 2, apart from
// runtime failures, which exit with 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Base 0 follows strtoull's prefixes: "0x10" is 16, "010" is 8 and "16" is 16. Text is rejected if
// it is empty, has trailing characters, overflows (errno set), starts with '-', or exceeds max.
// Example: ("0x20", "flags", 7) throws because 32 > 7.
unsigned long long ParseNumber(const std::string& text, const char* what,
                               unsigned long long max = 0xFFFFFFFFull, int base = 0) {
    if (text.empty()) throw UsageError(std::string("missing ") + what);
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-' || value > max)
        throw UsageError(std::string("invalid ") + what + " '" + text + "'");
    return value;
}

// Spaces, colons and underscores are dropped, then each digit pair is parsed in base 16 with a
// maximum of 0xFF. So "de:ad_be ef" gives DE AD BE EF, and empty text gives no bytes.
std::vector<uint8_t> ParseHexBytes(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':' && c != '_') digits.push_back(c);
    if (digits.size() % 2 != 0) throw UsageError("odd number of hex digits in '" + text + "'");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(uint8_t(ParseNumber(digits.substr(i, 2), "hex byte", 0xFF, 16)));
    return bytes;
}

// Reads 64 KiB chunks until fread returns 0. ferror after the loop tells a read error from end of
// file, and the file is closed before any throw.
std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open '" + path + "': " + strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) throw std::runtime_error("cannot read '" + path + "'");
    return bytes;
}

// hex:0102, fill:SIZE:BYTE, pattern:SIZE, or a file path.
std::vector<uint8_t> LoadSource(const std::string& source) {
    // rfind(prefix, 0) == 0 tests for a prefix. Sizes are capped at 0x10000000 bytes, so
    // "fill:16:0xFF" gives 16 bytes of FF. Text without a known prefix is read as a file path.
    if (source.rfind("hex:", 0) == 0) return ParseHexBytes(source.substr(4));
    if (source.rfind("fill:", 0) == 0) {
        std::string rest = source.substr(5);
        size_t colon = rest.find(':');
        if (colon == std::string::npos) throw UsageError("fill needs SIZE:BYTE");
        size_t size = ParseNumber(rest.substr(0, colon), "fill size", 0x10000000);
        uint8_t byte = uint8_t(ParseNumber(rest.substr(colon + 1), "fill byte", 0xFF));
        return std::vector<uint8_t>(size, byte);
    }
    if (source.rfind("pattern:", 0) == 0) {
        size_t size = ParseNumber(source.substr(8), "pattern size", 0x10000000);
        std::vector<uint8_t> bytes(size);
        // Byte i is (i * 7 + 3) mod 256, giving 03 0A 11 18 and so on. Because 7 is odd, the
        // sequence repeats only every 256 bytes.
        for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7 + 3);
        return bytes;
    }
    return ReadWholeFile(source);
}

// Empty fields are kept: "a,,b" gives {"a","","b"}, and "" gives {""}. A count check therefore
// sees one field for empty input.
std::vector<std::string> SplitList(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

// One block to add to the writer. --loader and --firmware fill type and address with raw false,
// while --block sets raw true and address 0.
struct ImageSpec {
    uint8_t type;
    std::vector<uint8_t> image;
    uint32_t address;
    uint8_t flags;
    bool raw;                     // --block: payload taken as is
    int64_t declaredLength = -1;  // --block ...#LEN: length written instead of the size
};

// SRC@ADDR[/FLAGS]
ImageSpec ParseImage(uint8_t type, const std::string& text) {
    // Splitting at the last '@' lets the source path itself contain '@'. Flags are limited to
    // 0..7.
    size_t at = text.rfind('@');
    if (at == std::string::npos) throw UsageError("image '" + text + "' needs @ADDRESS");
    std::string where = text.substr(at + 1);
    uint8_t flags = 0;
    size_t slash = where.find('/');
    if (slash != std::string::npos) {
        flags = uint8_t(ParseNumber(where.substr(slash + 1), "flags", 7));
        where = where.substr(0, slash);
    }
    // The address may be any 32-bit value, in any base that ParseNumber accepts.
    return ImageSpec{type, LoadSource(text.substr(0, at)), uint32_t(ParseNumber(where, "address")),
                     flags, false};
}

// TYPE[/FLAGS]=SRC
ImageSpec ParseRawBlock(const std::string& text) {
    // The first '=' ends TYPE[/FLAGS], so the source may contain '='. The type is limited to 0..31
    // and the flags to 0..7.
    size_t eq = text.find('=');
    if (eq == std::string::npos) throw UsageError("--block needs TYPE[/FLAGS]=SRC");
    std::string head = text.substr(0, eq);
    uint8_t flags = 0;
    size_t slash = head.find('/');
    if (slash != std::string::npos) {
        flags = uint8_t(ParseNumber(head.substr(slash + 1), "flags", 7));
        head = head.substr(0, slash);
    }
    uint8_t type = uint8_t(ParseNumber(head, "block type", 31));
    std::string source = text.substr(eq + 1);
    int64_t declared = -1;
    // The source is always split at its last '#', so a path containing '#' has its tail parsed as
    // a declared length.
    size_t hash = source.rfind('#');
    if (hash != std::string::npos) {
        // -1 means no length was given. Otherwise any 32-bit value is accepted.
        declared = int64_t(ParseNumber(source.substr(hash + 1), "declared length"));
        source = source.substr(0, hash);
    }
    ImageSpec spec{type, LoadSource(source), 0, flags, true};
    spec.declaredLength = declared;
    return spec;
}

// Runs in two passes. The loop collects settings, keeps images in command-line order, and applies
// --count, --checksum, --trailing, --signature and --format-version to the writer at once. Blocks
// are then added in a fixed order: info, serial offsets, loader start, then the images.
int Pack(const std::vector<std::string>& args) {
    std::string out;
    std::string model, version;
    uint32_t build = 0, serial = 0;
    bool info = true;
    std::vector<std::string> infoRaw;
    bool haveOffsets = false, haveStart = false, contentOnly = false, haveKey = false;
    uint32_t serialAddress = 0, descriptorAddress = 0, loaderStart = 0;
    uint32_t key[4] = {0, 0, 0, 0};
    std::vector<ImageSpec> images;
    BirdWriter writer;
    int level = 9;
    long long truncateTo = -1;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& opt = args[i];
        // Advances i past the consumed value, so the loop's ++i moves on to the next option.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(opt + " needs a value");
            return args[++i];
        };
        if (opt == "-o" || opt == "--output")
            out = value();
        else if (opt == "--model")
            model = value();
        else if (opt == "--version")
            version = value();
        else if (opt == "--build")
            build = uint32_t(ParseNumber(value(), "build", 0xFFFFFFFF, 10));
        else if (opt == "--serial")
            serial = uint32_t(ParseNumber(value(), "serial", 0xFFFFFFFF, 16));
        else if (opt == "--info-raw") {
            // The four fields are passed on as text without being parsed here.
            infoRaw = SplitList(value(), ',');
            if (infoRaw.size() != 4) throw UsageError("--info-raw needs four fields");
        } else if (opt == "--no-info")
            info = false;
        else if (opt == "--serial-offsets") {
            std::vector<std::string> parts = SplitList(value(), ',');
            if (parts.size() != 2)
                throw UsageError("--serial-offsets needs SERIAL_ADDR,DESCRIPTOR_ADDR");
            serialAddress = uint32_t(ParseNumber(parts[0], "serial address"));
            descriptorAddress = uint32_t(ParseNumber(parts[1], "descriptor address"));
            haveOffsets = true;
        } else if (opt == "--loader-start") {
            loaderStart = uint32_t(ParseNumber(value(), "loader start"));
            haveStart = true;
        } else if (opt == "--loader")
            images.push_back(ParseImage(BLOCK_LOADER, value()));
        else if (opt == "--firmware")
            images.push_back(ParseImage(BLOCK_FIRMWARE, value()));
        else if (opt == "--block")
            images.push_back(ParseRawBlock(value()));
        else if (opt == "--encode") {
            std::vector<std::string> parts = SplitList(value(), ',');
            if (parts.size() != 4) throw UsageError("--encode needs four words");
            // The words are parsed in base 16 even without a "0x" prefix. strtoull in base 16 also
            // accepts that prefix.
            for (int w = 0; w < 4; ++w)
                key[w] = uint32_t(ParseNumber(parts[w], "key word", 0xFFFFFFFF, 16));
            haveKey = true;
        } else if (opt == "--count")
            writer.SetDeclaredCount(uint32_t(ParseNumber(value(), "count")));
        else if (opt == "--checksum")
            writer.SetChecksum(uint32_t(ParseNumber(value(), "checksum", 0xFFFFFFFF, 16)));
        else if (opt == "--trailing")
            writer.SetTrailing(ParseHexBytes(value()));
        else if (opt == "--signature")
            writer.SetSignature(value());
        else if (opt == "--format-version")
            writer.SetFormatVersion(uint16_t(ParseNumber(value(), "format version", 0xFFFF, 16)));
        else if (opt == "--level")
            level = int(ParseNumber(value(), "level", 9));
        else if (opt == "--content-only")
            contentOnly = true;
        else if (opt == "--truncate")
            truncateTo = (long long)ParseNumber(value(), "truncate length", 0xFFFFFFFF);
        else
            throw UsageError("unknown option '" + opt + "'");
    }
    // Checked after the loop so that -o may appear anywhere.
    if (out.empty()) throw UsageError("pack needs -o OUT");

    // --info-raw takes precedence over --model, --version, --build and --serial, and --no-info
    // suppresses both forms.
    if (info && !infoRaw.empty())
        writer.AddInfoFields(infoRaw[0], infoRaw[1], infoRaw[2], infoRaw[3]);
    else if (info)
        writer.AddInfo(build, version, serial, model);
    if (haveOffsets) writer.AddSerialOffsets(serialAddress, descriptorAddress);
    if (haveStart) writer.AddLoaderStart(loaderStart);
    for (ImageSpec& spec : images) {
        if (spec.raw) {
            writer.AddRaw(spec.type, spec.image, spec.flags, spec.declaredLength);
            continue;
        }
        // Only images from --firmware are encoded, in place and before they are added. Loader
        // images and --block payloads are never encoded.
        if (haveKey && spec.type == BLOCK_FIRMWARE) BirdWriter::EncodeImage(spec.image, key);
        writer.AddImage(spec.type, spec.address, spec.image, spec.flags);
    }

    // --content-only writes the bare block content, and --level reaches only Build.
    std::vector<uint8_t> bytes = contentOnly ? writer.Content() : writer.Build(level);
    // Truncation only shortens: "--truncate 100" on 4096 bytes keeps the first 100, while a length
    // at or above the size changes nothing.
    if (truncateTo >= 0 && size_t(truncateTo) < bytes.size()) bytes.resize(size_t(truncateTo));
    int error = 0;
    // The error pointer lets the message include the system error text.
    if (AtomicFile_Write(out, bytes.data(), bytes.size(), &error) != aErrNone)
        throw std::runtime_error("cannot write '" + out + "': " + strerror(error));
    return 0;
}

// Block types outside the five named constants print as "other".
const char* TypeName(uint8_t type) {
    switch (type) {
        case BLOCK_LOADER:
            return "loader";
        case BLOCK_FIRMWARE:
            return "firmware";
        case BLOCK_SERIAL_OFFSETS:
            return "serial_offsets";
        case BLOCK_INFO:
            return "info";
        case BLOCK_LOADER_START:
            return "loader_start";
        default:
            return "other";
    }
}

// Log output always goes to stderr, so stdout stays for printed data. The BirdFile debug package
// is enabled only with --log.
void EnableLog(bool on) {
    Log::SetOutput(stderr);
    if (on) Log::ActivatePackage(DEBUG_BirdFile);
}

// A BIRD file, or with `content` set a file of bare block content.
BirdFile Open(const std::string& path, bool content) {
    // With content set, the bare content file is wrapped by BirdWriter::Wrap and parsed from
    // memory under the same path name.
    if (!content) return BirdFile(path);
    std::vector<uint8_t> bytes = BirdWriter::Wrap(ReadWholeFile(path));
    return BirdFile(bytes.data(), bytes.size(), path);
}

int Print(const std::string& path, bool content) {
    BirdFile file = Open(path, content);
    printf("file: %s\n", path.c_str());
    // VerifyFile checks the path on disk, so with --content it judges the file as read, not the
    // wrapped bytes.
    printf("header_ok: %s\n", BirdFile::VerifyFile(path) ? "yes" : "no");
    printf("signature: %08X\n", file.Signature());
    printf("format_version: %04X\n", file.Version());
    printf("content_size: %u\n", file.DataSize());
    uint32_t declared = 0;
    // The first four content bytes, read big-endian, are shown as the declared block count: 00 00
    // 00 03 gives 3. Content shorter than four bytes shows 0.
    if (file.DataSize() >= 4) {
        const uint8_t* d = file.Data();
        declared = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
    }
    printf("declared_blocks: %u\n", declared);
    printf("blocks: %u\n", file.BlockCount());
    printf("scan: %s\n", file.ScanComplete() ? "ok" : "mismatch");
    uint32_t crc = 0;
    // CRC32 covers all content but its last four bytes. "crc32 ok" needs both a complete scan and
    // a match with FileChecksum.
    if (file.DataSize() >= 4) crc = uint32_t(crc32(0L, file.Data(), uInt(file.DataSize() - 4)));
    printf("checksum: %08X (%s)\n", file.FileChecksum(),
           file.ScanComplete() && crc == file.FileChecksum() ? "crc32 ok" : "not crc32");
    if (file.HasInfo()) {
        printf("build: %u\n", file.GetBuild());
        printf("version: %s\n", file.GetVersion().c_str());
        printf("serial: %08X\n", file.GetSerialNumber());
        printf("model: %s\n", file.GetModel().c_str());
    } else {
        printf("info: none\n");
    }
    if (file.HasSerialOffsets())
        printf("serial_offsets: 0x%08X,0x%08X\n", file.SerialNumberOffset(),
               file.DescriptorOffset());
    else
        printf("serial_offsets: none\n");
    printf("loader_start: 0x%08X\n", file.GetLoaderStart());
    unsigned index = 0;
    // For loader and firmware blocks, the first four data bytes are left out of the image size and
    // CRC. A block of length 4 shows image 0 and crc32 0.
    for (const BirdBlock& block : file.Blocks()) {
        printf("block %u: type=%u (%s) flags=%u length=%u", index++, block.type,
               TypeName(block.type), block.flags, block.length);
        if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE)
            printf(" address=0x%08X image=%u crc32=%08X", block.address,
                   block.length >= 4 ? block.length - 4 : 0,
                   block.length > 4 ? uint32_t(crc32(0L, block.data + 4, uInt(block.length - 4)))
                                    : 0u);
        printf("\n");
    }
    return 0;
}

// With --type, only that type is dumped, and the exit code is 1 when DumpBlocks fails. Otherwise
// every type from 0 to 31 that has blocks is dumped, results are ignored, and the exit code is 0.
int Dump(const std::string& path, bool content, long type) {
    BirdFile file = Open(path, content);
    if (type >= 0) return file.DumpBlocks(uint8_t(type)) ? 0 : 1;
    for (uint8_t t = 0; t < 32; ++t)
        if (!file.FindBlocks(t).empty()) file.DumpBlocks(t);
    return 0;
}

}  // namespace

// No arguments prints the usage to stderr and exits 2, while -h or --help prints it to stdout and
// exits 0. pack is tried first, then the signing commands, and only a -1 from those falls through
// to print, dump and header-only verify.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    std::string command = args[0];
    args.erase(args.begin());
    try {
        if (command == "pack") return Pack(args);
        try {
            const int signed_ = RunSigningCommand(command, args);
            if (signed_ >= 0) return signed_;
        } catch (const std::invalid_argument& e) {
            // Bad signing command lines become UsageError, so they also get the usage text and
            // exit code 2.
            throw UsageError(e.what());
        }
        bool log = false, content = false;
        long type = -1;
        std::string path;
        for (size_t i = 0; i < args.size(); ++i) {
            // --content is not accepted for verify. --type is accepted only for dump and only with
            // a following value, otherwise it falls to the unexpected-argument error.
            if (args[i] == "--content" && command != "verify")
                content = true;
            else if (args[i] == "--log")
                log = true;
            else if (args[i] == "--type" && command == "dump" && i + 1 < args.size())
                type = long(ParseNumber(args[++i], "block type", 31));
            else if (path.empty() && (args[i].empty() || args[i][0] != '-'))
                path = args[i];
            else
                throw UsageError("unexpected argument '" + args[i] + "'");
        }
        // Arguments are checked before the command name, so "birdtool foo" with no FILE reports a
        // missing FILE rather than an unknown command.
        if (path.empty()) throw UsageError(command + " needs a FILE");
        EnableLog(log);
        if (command == "print") return Print(path, content);
        if (command == "dump") return Dump(path, content, type);
        if (command == "verify") {
            // Checks only the header, through VerifyFile. The exit code is 0 for a valid header
            // and 1 otherwise.
            bool ok = BirdFile::VerifyFile(path);
            printf("%s: %s\n", path.c_str(), ok ? "valid header" : "invalid header");
            return ok ? 0 : 1;
        }
        throw UsageError("unknown command '" + command + "'");
    } catch (const UsageError& e) {
        fprintf(stderr, "birdtool: %s\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        fprintf(stderr, "birdtool: %s\n", e.what());
        return 1;
    }
}
