/*
 * Keeps the store of per-device directories on disk: UpdaterStore makes sure its root exists,
 * creates device directories, and finds entries by listing the root through aDirectory_List
 * callbacks. Each callback receives a small struct through its void* reference (result_t for a
 * single match, items_t for a collection) and returns true to keep listing or false to stop.
 * UpdaterStoreItem names one entry as basePath plus name, loads that entry's settings when
 * constructed, and accepts only plain file names, so its writes and removals stay inside that
 * directory. _createUpdaterStore turns the constructor's exceptions into a displayed error and a
 * null pointer.
 */
#include "UpdaterStore.h"

#include <cerrno>
#include <cstdio>

#include <cstring>
#include <stdexcept>

#include "AtomicFile.h"
#include "Lumivance2/common/aDirectory.h"
#include "Lumivance2/common/aFile.h"
#include "app/Log.h"
#include "app/UpdaterDisplayInterface.h"

namespace {

constexpr uint32_t kDirectoryMode = 0755;

// The text after the last "/".
std::string OwnName(const std::string& fullPath) {
    // A path without a slash is returned whole; one ending in '/' gives "", which _find_items
    // skips.
    size_t slash = fullPath.rfind('/');
    return slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
}

void _ensure_directory(const std::string& path) {
    if (aDirectory_Exists(path.c_str())) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
        return;
    }
    if (aFile_Exists(path.c_str()))
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    // Reached only when nothing exists at `path`: an existing directory returned early, and an
    // existing file threw.
    aErr err = aDirectory_Ensure(path.c_str(), kDirectoryMode);
    // A reported success that still leaves no directory is turned into aErrPermission, so no
    // caller goes on without the directory.
    if (err == aErrNone && !aDirectory_Exists(path.c_str())) err = aErrPermission;
    if (err != aErrNone)
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                 std::to_string(err));
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// `found` is set even when `item` is null, so FindDevice can answer without filling an item.
struct result_t {
    bool found = false;
    std::string pattern;
    UpdaterStoreItem* item = nullptr;
};

bool _find_item(const aDirectoryListData* entry, void* reference) {
    result_t* result = static_cast<result_t*>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             int(entry->isDirectory), int(entry->size), result->pattern.c_str());
    std::string fullPath = entry->path;
    std::string name = OwnName(fullPath);
    // These entries are skipped, so a pattern of "." or ".." never matches.
    if (name == "." || name == "..") return true;
    // Compare the entry's own name: a pattern that happens to occur in the
    // root path must not select an unrelated entry.
    if (name != result->pattern) return true;
    result->found = true;
    // The item's base path is the entry's path up to its last '/'. Constructing the item loads
    // that entry's settings, and returning false stops the listing at the first match.
    if (result->item != nullptr) {
        *result->item =
            UpdaterStoreItem(fullPath.substr(0, fullPath.rfind('/')), name,
                             entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    }
    return false;
}

struct items_t {
    std::string directory;
    std::vector<UpdaterStoreItem>* items;
};

bool _find_items(const aDirectoryListData* entry, void* reference) {
    items_t* walk = static_cast<items_t*>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
             int(entry->isDirectory), int(entry->size));
    std::string name = OwnName(entry->path);
    // Hidden names are skipped, among them the settings file and any temporary file that
    // AtomicFile_Write leaves behind.
    if (name.empty() || name[0] == '.') return true;
    walk->items->emplace_back(walk->directory, name,
                              entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return true;
}

// A plain file name: no directory part, not "." or "..".
bool PlainFileName(const std::string& name) {
    // "001.bird" passes; "", "a/b" and "../x" are refused.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

UpdaterStoreItem::UpdaterStoreItem(const std::string& base, const std::string& itemName,
                                   store_item_t itemType)
    : basePath(base), name(itemName), type(itemType) {
    // This runs for every constructed item, including each one built while listing.
    settings.Load(BuildPath({basePath, name, KeyValueStore::DEFAULT_FILENAME}));
}

aErr UpdaterStoreItem::WriteFile(const std::string& fileName, const uint8_t* data, size_t length) {
    // A null `data` is refused even when `length` is 0, while AtomicFile_Write would accept that
    // and write an empty file.
    if (data == nullptr) return aErrNotFound;
    if (!PlainFileName(fileName)) return aErrParam;
    std::string target = BuildPath({basePath, name, fileName});
    int error = 0;
    aErr err = AtomicFile_Write(target, data, length, &error);
    if (err != aErrNone)
        Log::log(DEBUG_Updater, "UpdaterStore: cannot write [%s] (%d)\n", target.c_str(), error);
    return err;
}

bool UpdaterStoreItem::RemoveFile(const std::string& fileName) {
    if (!PlainFileName(fileName) || !IsValid()) return false;
    const std::string target = BuildPath({basePath, name, fileName});
    // errno is read only when remove fails; a missing file counts as gone, so removing the same
    // file twice returns true both times.
    return std::remove(target.c_str()) == 0 || errno == ENOENT;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& fileName) const {
    std::string full = BuildPath({basePath, name, fileName});
    if (BirdFile::VerifyFile(full)) {
        try {
            // A constructor exception is swallowed so that both a failed header check and a failed
            // load throw the same message with the path.
            return BirdFile(full);
        } catch (const std::exception&) {
            // reported below with the path
        }
    }
    throw std::runtime_error("Invalid bird " + full);
}

UpdaterStore::UpdaterStore(const std::string& path) : basePath(path) {
    if (basePath.empty()) throw std::runtime_error("UpdaterStore: no store directory given");
    _ensure_directory(basePath);
}

std::string UpdaterStore::SerialName(unsigned serial) {
    char text[16];
    // A 32-bit serial gives eight hex digits, for example 0x1A2B gives "00001A2B", well within the
    // 16-byte buffer.
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned serial) {
    return AddDevice(SerialName(serial).c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
    // Only a plain name is accepted, so device directories stay directly under the root.
    if (name == nullptr || !PlainFileName(name))
        throw std::runtime_error(std::string("UpdaterStore: invalid device name ") +
                                 (name ? name : "(none)"));
    _ensure_directory(BuildPath({basePath, name}));
    return UpdaterStoreItem(basePath, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(unsigned serial, UpdaterStoreItem* item) {
    return FindDevice(SerialName(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) {
    result_t result;
    // A null or empty name lists nothing and returns false.
    result.pattern = name ? name : "";
    result.item = item;
    if (!result.pattern.empty()) aDirectory_List(basePath.c_str(), _find_item, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
             result.found ? "Found" : "Not Found", result.pattern.c_str());
    return result.found;
}

bool UpdaterStore::FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& items) {
    UpdaterStoreItem device;
    // When the device is not found, `items` is left as it was; matches are appended and earlier
    // contents are never cleared.
    if (FindDevice(serial, &device)) {
        items_t walk{device.FullPath(), &items};
        aDirectory_List(walk.directory.c_str(), _find_items, &walk);
    }
    return true;
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& directory,
                                                  const char* operation) {
    try {
        return std::make_unique<UpdaterStore>(directory);
    } catch (const std::exception& e) {
        display.message(UpdaterDisplayInterface::Error,
                        "Failed to Create UpdaterStore in: %s - Exception: %s",
                        operation ? operation : "", e.what());
        return nullptr;
    }
}
