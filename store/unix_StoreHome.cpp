// The store's home from the user database and HOME, and the reasons a store
// root cannot be made, from the file system's own answers.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "StoreHome.h"
#include "Lumivance2/common/aDirectory.h"

namespace {


bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The deepest part of `path` that exists ("/" at the least) and the part
// right below it that does not ("" when `path` itself exists).
void splitExisting(const std::string& path, std::string& existing, std::string& missing) {
    existing = path;
    missing.clear();
    struct stat st;
    // Each turn drops one component, so the walk ends within the path's length.
    while (!existing.empty() && lstat(existing.c_str(), &st) != 0) {
        missing = existing;
        const size_t slash = existing.find_last_of('/');
        if (slash == std::string::npos) {
            existing = ".";
            break;
        }
        existing = slash == 0 ? "/" : existing.substr(0, slash);
        if (existing == "/") break;
    }
    if (existing.empty()) existing = "/";
}

// Why this home cannot hold the store; "" when it can.
std::string homeProblem(const std::string& home) {
    if (!isDirectory(home)) return "does not exist";
    const std::string root = home + "/.morvanex/updater";
    return storeRootProblem(root).empty() ? "" : "cannot be written";
}

}  // namespace

std::string storeRootProblem(const std::string& root) {
    std::string existing, missing;
    splitExisting(root, existing, missing);
    if (!isDirectory(existing)) return existing + " exists and is not a directory";
    // Creating below it, or writing into the root itself, needs write and search.
    if (access(existing.c_str(), W_OK | X_OK) == 0) return "";
    const int err = errno;
    if (err == EROFS) return existing + " is on a read-only file system";
    const std::string what =
        missing.empty() ? "cannot write into " + existing : "cannot create " + missing;
    return what + ": " + std::strerror(err);
}

StoreHome storeHome() {
    const std::string database = aDirectory_DatabaseHome();
    const char* env = std::getenv("HOME");
    const std::string variable = env ? env : "";
    // A user without a home in the database takes HOME, as always.
    if (database.empty()) return {variable, ""};
    const std::string problem = homeProblem(database);
    if (problem.empty()) return {database, ""};
    if (!variable.empty() && variable != database && homeProblem(variable).empty())
        return {variable, "the user database's home " + database + " " + problem +
                              "; the store is under HOME (" + variable + ")"};
    // Neither works: the user database's home, as always, so that the
    // failure names it.
    return {database, ""};
}
