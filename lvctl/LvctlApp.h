// The lvctl command line: the shared options, one subcommand per registered
// command, generated help, --version, and one line for a bad command line.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "Options.h"
#include "Stop.h"

class LvctlApp : public CLI::App {
  public:
    // The work the command line asked for; returns the exit code (Exit.h).
    using Action = std::function<int(Stop& stop)>;

    LvctlApp();

    // The app that `subcom` (a command or one of its own subcommands) belongs to.
    static LvctlApp& of(CLI::App* subcom);

    LvctlOptions options;
    void setAction(Action action) { action_ = std::move(action); }
    const Action& action() const { return action_; }

    // Parses `args` (without the program name). Returns -1 when there is work
    // to run, else the exit code after printing help, the version, or the
    // one line of a bad command line (to `err`).
    int parseArgs(const std::vector<std::string>& args, std::string& out, std::string& err);

  private:
    Action action_;
};
