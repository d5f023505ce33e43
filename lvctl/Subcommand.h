// How an lvctl command joins the tool: its source defines
// `void set_<name>_command(CLI::App* subcom)`, which adds the command's own
// options and sets `subcom->callback(...)`, and registers it with
// LVCTL_SUBCOMMAND. Nothing else needs to change to add a command.
//
// The callback runs once the whole command line is read. It checks what the
// options allow together (lvctlRefuse for a bad command line) and hands the
// work to run to LvctlApp::of(subcom).setAction(...); the work runs after
// parsing, with the stop signals taken.
#pragma once

#include <functional>
#include <vector>

namespace CLI {
class App;
}

struct LvctlSubcommand {
    const char* name;
    // The place in the usage: commands are listed in increasing rank.
    int rank;
    const char* description;
    void (*set)(CLI::App* subcom);
};

// Every registered command, in rank order.
std::vector<LvctlSubcommand> lvctlSubcommands();
// Registers a command (at static initialisation); returns true.
bool lvctlRegisterSubcommand(const LvctlSubcommand& command);

#define LVCTL_SUBCOMMAND(NAME, RANK, DESCRIPTION)                                   \
    void set_##NAME##_command(CLI::App* subcom);                                    \
    namespace {                                                                     \
    const bool registered_##NAME##_command =                                        \
        lvctlRegisterSubcommand({#NAME, RANK, DESCRIPTION, &set_##NAME##_command}); \
    }
