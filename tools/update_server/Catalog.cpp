/*
 * Answers lookups from a directory tree of firmware files. Each module serial has a subdirectory
 * named by eight hex digits, holding NNN.bird build files and an optional firmware.txt, and the
 * root holds fingerprints.txt. Builds, FirmwareName and LookupFingerprint read the disk on every
 * call. Version and EncodedFile keep process-wide caches, each behind its own mutex, keyed by path
 * and dropped when a file's size or modification time changes.
 */
#include "Catalog.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "firmware/BirdFile.h"
#include "server/Base64.h"

const char* const Catalog::kDefaultFirmwareName = "lumivance-fw";

namespace {

// "NNN.bird" with 1 to 10 digits that fit in 32 bits.
bool buildFileName(const std::string& name, uint32_t& build) {
    // dot is the index where ".bird" would start. It is zero for names shorter than 5 characters
    // and for ".bird" alone, so both fail.
    const size_t dot = name.size() >= 5 ? name.size() - 5 : 0;
    if (dot == 0 || dot > 10 || name.compare(dot, 5, ".bird") != 0) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < dot; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    // "42.bird" gives 42, while "4294967296.bird" has ten digits but exceeds 32 bits and is
    // rejected.
    if (v > 0xFFFFFFFFull) return false;
    build = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

std::string Catalog::SerialName(uint32_t serial) {
    char text[16];
    // For example, 0xAB becomes "000000AB".
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

std::map<uint32_t, std::string> Catalog::Builds(uint32_t serial) const {
    std::map<uint32_t, std::string> builds;
    const std::string dir = root_ + "/" + SerialName(serial);
    DIR* d = opendir(dir.c_str());
    if (!d) return builds;
    while (const dirent* entry = readdir(d)) {
        uint32_t build = 0;
        // Files that are not build files are skipped; the map orders the builds from lowest to
        // highest.
        if (buildFileName(entry->d_name, build)) builds[build] = dir + "/" + entry->d_name;
    }
    closedir(d);
    return builds;
}

std::string Catalog::FirmwareName(uint32_t serial) const {
    std::ifstream in(root_ + "/" + SerialName(serial) + "/firmware.txt");
    std::string line;
    if (in && std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) return line;
    }
    return kDefaultFirmwareName;
}

namespace {

// What is remembered of a file is valid while its size and change time stay.
struct FileStamp {
    off_t size = 0;
    struct timespec changed {};
    // Compares size and the stat modification time down to the nanosecond.
    bool operator==(const FileStamp& o) const {
        return size == o.size && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

bool stampOf(const std::string& path, FileStamp& stamp) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    stamp.size = st.st_size;
    stamp.changed = st.st_mtim;
    return true;
}

}  // namespace

std::string Catalog::Version(const std::string& path) {
    // Versions are remembered per file, so a build list does not inflate
    // every file on every request.
    struct Known {
        FileStamp stamp;
        std::string version;
    };
    static std::mutex mutex;
    static std::map<std::string, Known> known;
    FileStamp stamp;
    // A file that cannot be stat'ed yields an empty version and is not cached.
    if (!stampOf(path, stamp)) return "";
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = known.find(path);
        if (found != known.end() && found->second.stamp == stamp) return found->second.version;
    }
    std::string version;
    // A file that fails to parse is cached with an empty version too, so it is not parsed again
    // until it changes. The lock is not held while parsing, so two threads may parse the same
    // file, and the later result is kept.
    try {
        version = BirdFile(path).GetVersion();
    } catch (const std::exception&) {
        version.clear();
    }
    std::lock_guard<std::mutex> lock(mutex);
    known[path] = Known{stamp, version};
    return version;
}

std::shared_ptr<const std::string> Catalog::EncodedFile(const std::string& path) {
    struct Kept {
        std::string path;
        FileStamp stamp;
        std::shared_ptr<const std::string> text;
    };
    // Keeps the last four encoded files; a fifth distinct path evicts the oldest. Callers share
    // the text through the pointer, which stays valid after eviction.
    static constexpr size_t kKept = 4;
    static std::mutex mutex;
    static std::vector<Kept> kept;  // oldest first
    FileStamp stamp;
    if (!stampOf(path, stamp)) return nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Kept& k : kept)
            if (k.path == path && k.stamp == stamp) return k.text;
    }
    std::string bytes;
    if (!ReadFile(path, bytes)) return nullptr;
    auto text = std::make_shared<std::string>();
    Base64::EncodeAppend(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), *text);
    std::lock_guard<std::mutex> lock(mutex);
    // Any older entry for the same path is removed first, so each path is kept at most once.
    for (auto it = kept.begin(); it != kept.end();)
        it = it->path == path ? kept.erase(it) : it + 1;
    if (kept.size() >= kKept) kept.erase(kept.begin());
    kept.push_back(Kept{path, stamp, text});
    return text;
}

bool Catalog::ReadFile(const std::string& path, std::string& bytes) {
    // Opening at the end gives the size from tellg, and the read then starts again from the
    // beginning.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    if (size < 0) return false;
    bytes.resize(static_cast<size_t>(size));
    in.seekg(0);
    return static_cast<bool>(in.read(&bytes[0], size));
}

std::optional<Catalog::Recovery> Catalog::LookupFingerprint(const uint32_t words[4]) const {
    std::ifstream in(root_ + "/fingerprints.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string w[4], serial, build;
        // Fields: four hex words, a hex serial and an optional decimal build that defaults to 0.
        // Lines with fewer than five fields are skipped, and the first matching line wins.
        if (!(fields >> w[0] >> w[1] >> w[2] >> w[3] >> serial)) continue;
        fields >> build;
        bool match = true;
        try {
            for (int i = 0; i < 4 && match; ++i) match = std::stoul(w[i], nullptr, 16) == words[i];
            if (match)
                return Recovery{
                    static_cast<uint32_t>(std::stoul(serial, nullptr, 16)),
                    build.empty() ? 0u : static_cast<uint32_t>(std::stoul(build, nullptr, 10))};
        } catch (const std::exception&) {
            continue;  // a malformed line matches nothing
        }
    }
    return std::nullopt;
}
