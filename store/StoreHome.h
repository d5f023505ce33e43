// Where the store lives when no -i names a directory, and why a store root
// cannot be made.
//
// The home is the user database's, as for every tool of the system; but a
// service account or a container user often has a database home that does
// not exist (/nonexistent) or is not theirs, while HOME points somewhere
// writable. Then HOME holds the store, and one hint line says so.
#pragma once

#include <string>

struct StoreHome {
    std::string home;  // "" when neither the user database nor HOME names one
    std::string hint;  // why HOME stands in (one line, for a "hint: "), else ""
};

// The home directory for the default store (home/.morvanex/updater).
StoreHome storeHome();

// Why the directory `root` cannot be made or used, as one phrase such as
// "cannot create /srv/x/.morvanex: Permission denied" or
// "/srv/x is on a read-only file system"; "" when nothing stands in the way.
std::string storeRootProblem(const std::string& root);
