/*
 * Collects the commands registered at static initialisation and returns copies sorted by rank;
 * equal ranks keep their registration order.
 */
#include "Subcommand.h"

#include <algorithm>

namespace {

std::vector<LvctlSubcommand>& registry() {
    // The registry is built on first use, before any registration pushes to it.
    static std::vector<LvctlSubcommand> commands;
    return commands;
}

}  // namespace

bool lvctlRegisterSubcommand(const LvctlSubcommand& command) {
    registry().push_back(command);
    return true;
}

std::vector<LvctlSubcommand> lvctlSubcommands() {
    std::vector<LvctlSubcommand> sorted = registry();
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const LvctlSubcommand& a, const LvctlSubcommand& b) { return a.rank < b.rank; });
    return sorted;
}
