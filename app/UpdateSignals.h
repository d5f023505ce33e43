// Stop signals while an update writes to a device. Between arm() and
// disarm(), the first SIGINT, SIGTERM or SIGHUP (a lost terminal or ssh
// session) only says that the update goes on (stopping then would leave the
// device in its loader); the second sets the abort flag, which the transfer
// looks at before each packet and every wait looks at while it waits; a
// third ends the process at once. Outside that window the signals keep
// their usual effect and end the run at once.
#pragma once

#include <atomic>
#include <string>

class UpdateSignals {
  public:
    // Installs the handlers; arming twice is harmless.
    static void arm();
    // Puts the earlier handlers back.
    static void disarm();
    // Set by the second signal while armed; cleared by arm().
    static const std::atomic<bool>* abortFlag();
    static bool aborted();
};

// A closed standard output (a reader that stopped early) ends nothing:
// SIGPIPE is ignored and a write that fails is dropped; the results still
// decide the exit code. Call first thing in main.
void _ignore_closed_output();
// When standard output could not be written, says so once on standard
// error. Call before the process returns its exit code.
void _report_lost_output();

// The process's own command line, each argument quoted for a POSIX shell
// where it needs it; empty when it cannot be read.
std::string _own_command_line();
