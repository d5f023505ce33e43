// Waiting for the update server: quiet for the first two seconds, then a
// spinner until the answer is in; the answer and its failure text come back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/ServerWait.h"

namespace {

// A display that only counts spinner calls (turned on or stopped), keeps the last label, and puts
// every info and error line into one list. The tests can then see whether a wait showed anything
// and what text it printed.
class SpinnerDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool on, const char* label) override {
        (on ? turns : stops)++;
        lastLabel = label ? label : "";
    }
    void info_message(const char* text) override { lines.push_back(text); }
    void error_message(const char* text) override { lines.push_back(text); }
    int turns = 0, stops = 0;
    std::string lastLabel;
    std::vector<std::string> lines;
};

// Both requests return at once, inside the quiet period, so the spinner is never touched. The
// false answer comes back as a plain no and not as a failure with text.
TEST(ServerWait, QuickAnswersShowNoSpinner) {
    SpinnerDisplay display;
    ServerAnswer answer = _wait_for_server(display, "Waiting", [] { return true; });
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.failure, "");
    answer = _wait_for_server(display, "Waiting", [] { return false; });
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(display.turns + display.stops, 0);
}

TEST(ServerWait, LongWaitsTurnTheSpinnerAndClearIt) {
    SpinnerDisplay display;
    ServerAnswer answer = _wait_for_server(display, "Waiting", [] {
        // Sleeping three seconds outlasts the quiet period. At least one spinner turn is expected,
        // then exactly one stop that clears it.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        return true;
    });
    EXPECT_TRUE(answer.ok);
    EXPECT_GE(display.turns, 1);
    EXPECT_EQ(display.stops, 1);
    EXPECT_EQ(display.lastLabel, "Waiting");
}

// The exception's text becomes the failure text. The hint line then quotes it next to the server
// URL it was given.
TEST(ServerWait, AThrowingRequestIsAFailureWithItsText) {
    SpinnerDisplay display;
    ServerAnswer answer =
        _wait_for_server(display, "Waiting", []() -> bool { throw std::runtime_error("boom"); });
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.failure, "boom");
    _server_failure_hint(display, answer, "http://127.0.0.1:1/cgi/u");
    EXPECT_EQ(display.lines, (std::vector<std::string>{
                                 "hint: boom (update server http://127.0.0.1:1/cgi/u; -u URL "
                                 "chooses another)"}));
}

}  // namespace
