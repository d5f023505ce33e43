/*
 * Runs a server request on a worker thread that hands its answer back through a promise, while the
 * caller waits quietly for two seconds and then redraws the spinner every 100 ms until the answer
 * arrives. A failed request takes its reason from UpdateServerRequest's last failure or from the
 * exception it threw, and the hint function shows that reason.
 */
#include "ServerWait.h"

#include <chrono>
#include <future>
#include <thread>

#include "server/UpdateServerRequest.h"

namespace {

constexpr auto kQuietWait = std::chrono::seconds(2);
constexpr auto kSpinnerStep = std::chrono::milliseconds(100);

}  // namespace

ServerAnswer _wait_for_server(UpdaterDisplayInterface& display, const char* label,
                              const std::function<bool()>& request) {
    std::promise<ServerAnswer> promise;
    std::future<ServerAnswer> result = promise.get_future();
    // The worker holds `promise` and `request` by reference, so the join before returning must
    // stay.
    std::thread worker([&promise, &request] {
        ServerAnswer answer;
        try {
            answer.ok = request();
            if (!answer.ok) answer.failure = UpdateServerRequest::LastFailure();
        } catch (const std::exception& e) {
            answer.ok = false;
            answer.failure = e.what();
        }
        promise.set_value(answer);
    });
    bool spinning = false;
    if (result.wait_for(kQuietWait) != std::future_status::ready) {
        spinning = true;
        display.update_spinner(true, label);
        while (result.wait_for(kSpinnerStep) != std::future_status::ready)
            display.update_spinner(true, label);
    }
    // The spinner is switched off only when it was switched on.
    if (spinning) display.update_spinner(false, label);
    ServerAnswer answer = result.get();
    worker.join();
    return answer;
}

void _server_failure_hint(UpdaterDisplayInterface& display, const ServerAnswer& answer,
                          const std::string& url) {
    // An empty reason, as when the request fails without one, prints "no usable answer".
    const std::string cause = answer.failure.empty() ? "no usable answer" : answer.failure;
    display.message(UpdaterDisplayInterface::Error,
                    "hint: %s (update server %s; -u URL chooses another)", cause.c_str(),
                    url.c_str());
}
