// A request to the update server run while the console shows that the tool
// is waiting: silent for the first two seconds, then a spinner on a terminal
// until the answer is in. Every request is bounded by the HTTP time-outs, so
// the wait ends.
#pragma once

#include <functional>
#include <string>

#include "UpdaterDisplayInterface.h"

struct ServerAnswer {
    bool ok = false;
    std::string failure;  // why it failed (UpdateServerRequest::LastFailure), when it did
};

// Runs `request` on a thread of its own and waits for it.
ServerAnswer _wait_for_server(UpdaterDisplayInterface& display, const char* label,
                              const std::function<bool()>& request);

// The "hint: " line after a failed request: the cause and the server in use.
void _server_failure_hint(UpdaterDisplayInterface& display, const ServerAnswer& answer,
                          const std::string& url);
