/*
 * Builds the lvctl command line on CLI11. The constructor adds the shared options and one
 * subcommand per registered command. A custom formatter prints each command as usage lines built
 * from its options. parseArgs turns CLI11's help, version and error exceptions into text plus an
 * exit code, and an error becomes one line that names the leftover word or the missing command,
 * with the usage of the deepest command reached.
 */
#include "LvctlApp.h"

#include <sstream>

#include "Exit.h"
#include "Subcommand.h"

#ifndef LVCTL_VERSION
#define LVCTL_VERSION "unknown"
#endif

namespace {

const char* const kFooter =
    "A command's own options: lvctl COMMAND --help.\n"
    "Results are JSON lines on standard output; a failure is one line on standard error.\n"
    "Exit codes: 0 done, 1 failed, 2 bad command line, 3 device not found, 4 device busy,\n"
    "5 update server failed, 6 served device refused the connection (the line says why:\n"
    "the server does not know your key, its key is not the expected one, or --insecure\n"
    "on one side only).";

// The usage of a command and of each of its own subcommands, one line each:
// "slot read STORE SLOT FILE", "serve [--seconds N]".
void synopsis(const CLI::App* app, const std::string& prefix, std::vector<std::string>& lines) {
    // Each subcommand receives its parent's whole line as the prefix, options included. A leaf
    // yields one line such as "slot read STORE SLOT FILE", while a command that has subcommands
    // contributes only its leaves' lines.
    std::string line = prefix.empty() ? app->get_name() : prefix + " " + app->get_name();
    for (const CLI::Option* opt : app->get_options()) {
        if (opt == app->get_help_ptr()) continue;
        if (opt->get_positional()) {
            line += " " + opt->get_name(true);
            continue;
        }
        line += " [" + opt->get_name();
        // A nonzero type size means the option takes a value, so its type name follows, as in
        // "[--seconds N]"; a flag shows only its names.
        if (opt->get_type_size() != 0) line += " " + opt->get_type_name();
        line += "]";
    }
    // With the empty filter, this lists every defined subcommand, whether parsed or not.
    const auto subs = app->get_subcommands({});
    if (subs.empty()) {
        lines.push_back(line);
        return;
    }
    for (const CLI::App* sub : subs) synopsis(sub, line, lines);
}

// Lists each command with its usage lines, then its description.
class Formatter : public CLI::Formatter {
  public:
    std::string make_subcommand(const CLI::App* sub) const override {
        std::vector<std::string> lines;
        synopsis(sub, "", lines);
        std::ostringstream out;
        for (const std::string& line : lines) out << "  " << line << "\n";
        if (!sub->get_description().empty()) out << "      " << sub->get_description() << "\n";
        return out.str();
    }
};

// The command the parse had reached (the deepest one named), or `app`.
const CLI::App* reached(const CLI::App* app) {
    for (;;) {
        // Without a filter, CLI11 returns only the subcommands this parse used, so the loop
        // follows the last one named down to the deepest.
        const auto subs = app->get_subcommands();
        if (subs.empty()) return app;
        app = subs.back();
    }
}

std::string commandPath(const CLI::App* app) {
    std::string path;
    for (; app; app = app->get_parent())
        path = path.empty() ? app->get_name() : app->get_name() + " " + path;
    return path;
}

std::string oneLine(std::string text) {
    // For example, "a\nb\n" becomes "a; b; ", and then "a; b" once the trailing spaces and
    // semicolons are stripped.
    for (size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "; ");
    while (!text.empty() && (text.back() == ' ' || text.back() == ';')) text.pop_back();
    return text;
}

}  // namespace

LvctlApp::LvctlApp()
    : CLI::App(
          "lvctl: lists Lumivance devices, shows or serves one, watches its "
          "streamed values, moves its store slots and factory data.",
          "lvctl") {
    formatter(std::make_shared<Formatter>());
    set_version_flag("--version", std::string("lvctl ") + LVCTL_VERSION);
    // Exactly one command per run.
    require_subcommand(1);
    fallthrough();  // the shared options may follow the command name too
    footer(kFooter);
    add_common_options(this, options);
    add_security_options(this, options);
    for (const LvctlSubcommand& command : lvctlSubcommands()) {
        CLI::App* subcom = add_subcommand(command.name, command.description);
        command.set(subcom);
    }
}

// Precondition: subcom belongs to the tree of an LvctlApp, because the root reached through the
// parents is cast to one without a check.
LvctlApp& LvctlApp::of(CLI::App* subcom) {
    CLI::App* app = subcom;
    while (app->get_parent()) app = app->get_parent();
    return *static_cast<LvctlApp*>(app);
}

int LvctlApp::parseArgs(const std::vector<std::string>& args, std::string& out, std::string& err) {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
    try {
        parse(reversed);
        return -1;
    } catch (const CLI::CallForHelp&) {
        out = reached(this)->help();
        return kExitDone;
    } catch (const CLI::CallForAllHelp&) {
        out = help("", CLI::AppFormatMode::All);
        return kExitDone;
    } catch (const CLI::CallForVersion&) {
        out = version() + "\n";
        return kExitDone;
    } catch (const CLI::ParseError& e) {
        const CLI::App* at = reached(this);
        std::string what = oneLine(e.what());
        // Words and options that nothing took: named plainly.
        const auto left = remaining(true);
        // Only the first leftover word is named. A leading '-' marks an option; otherwise the word
        // is an unknown top-level command, an unknown subcommand where the reached command has
        // subcommands, or a stray operand. substr(6) drops the leading "lvctl ".
        if (!left.empty() && !left.front().empty()) {
            const std::string& word = left.front();
            if (word[0] == '-')
                what = "unknown option " + word;
            else if (at == this)
                what = "unknown command " + word;
            else if (!at->get_subcommands({}).empty())
                what = "unknown " + commandPath(at).substr(6) + " command " + word;
            else
                what = commandPath(at).substr(6) + " takes no operand " + word;
        } else if (at == this && dynamic_cast<const CLI::RequiredError*>(&e)) {
            what = "no command given";
        }
        const std::string path = commandPath(at);
        std::string usage = "usage: lvctl [OPTIONS] ";
        // Drops the root name. For example, reaching "slot" gives "usage: lvctl [OPTIONS] slot ...
        // (lvctl slot --help shows the whole usage)".
        usage += at == this ? "COMMAND ..." : path.substr(path.find(' ') + 1) + " ...";
        err = "lvctl: " + what + "; " + usage + " (" + path + " --help shows the whole usage)\n";
        return kExitBadCommandLine;
    }
}
