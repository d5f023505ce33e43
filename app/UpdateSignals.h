// Stop signals while an update writes to a device. Between arm() and
// disarm(), the first SIGINT or SIGTERM only says that the update goes on
// (stopping then would leave the device in its loader); the second sets the
// abort flag, which the transfer looks at before each packet. Outside that
// window the signals keep their usual effect and end the run at once.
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

// The process's own command line, each argument quoted for a POSIX shell
// where it needs it; empty when it cannot be read.
std::string _own_command_line();
