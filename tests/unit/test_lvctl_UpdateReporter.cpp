// What `lvctl update` writes: piped, JSON lines only (step events, progress at
// a bounded rate, the results with their fixed keys) and the failures named
// on the error stream; on a terminal, device lines drawn again in place.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "UpdateReporter.h"

namespace {

// Flushes what the reporter wrote and rewinds before reading, so the whole temporary file is read
// from its start; the file stays open for the caller to close.
std::string contents(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    return text;
}

// Parses each newline-separated line as one JSON value; a line that is not JSON makes
// nlohmann::json::parse throw, which fails the test.
std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// A failed result with every field filled, so the piped test can check each key of a failure line;
// seconds has more decimals than the output keeps, and 1.23456 comes out as 1.235.
DeviceResult failedResult() {
    DeviceResult r;
    r.serial = 0x0BEEF001;
    r.result = "failed";
    r.model = "LV-Switch2";
    r.transport = "TCP";
    r.fromBuild = 100;
    r.fromVersion = "2.12.2";
    r.build = 200;
    r.source = ImageSource::Server;
    r.seconds = 1.23456;
    r.error = "aErrConnection (Connection error)";
    r.step = "firmware";
    return r;
}

// Expects five stdout lines: the step event, the first and last progress of the burst, and the two
// results. The summary and the retry hint go to the error stream only.
TEST(UpdateReporter, PipedOutputIsJsonLinesWithBoundedProgress) {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    {
        // false selects piped output; the inner scope ends the reporter before the files are read.
        UpdateReporter reporter(false, out, err);
        reporter.setDevices({0x40F5849A, 0x0BEEF001});
        reporter.step(0x40F5849A, "firmware", 0.5);
        // A burst of progress: the first goes out, the rest of the burst
        // is dropped except the last, which always goes.
        for (int i = 1; i <= 100; ++i) reporter.progress(0x40F5849A, i * 10, 1000, 5000.0);
        DeviceResult ok;
        ok.serial = 0x40F5849A;
        ok.result = "updated";
        ok.build = 200;
        ok.version = "2.14.0";
        reporter.result(ok);
        reporter.result(failedResult());
        reporter.summary({ok, failedResult()}, "lvctl update -d 0BEEF001 -t TCP");
    }
    const std::vector<nlohmann::json> lines = jsonLines(contents(out));
    // Ten progress calls, from 10 to 1000 of 1000, reduce to two lines; more than five lines would
    // mean the rate bound let the middle of the burst through.
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& j : lines) EXPECT_TRUE(j["serial"].is_string());
    EXPECT_EQ(lines[0]["event"], "firmware");
    EXPECT_EQ(lines[1]["event"], "progress");
    EXPECT_EQ(lines[1]["done"], 10);
    EXPECT_EQ(lines[2]["done"], 1000);
    EXPECT_EQ(lines[2]["total"], 1000);
    EXPECT_EQ(lines[3]["result"], "updated");
    EXPECT_FALSE(lines[3].contains("error"));
    const nlohmann::json& bad = lines[4];
    EXPECT_EQ(bad["serial"], "0BEEF001");
    EXPECT_EQ(bad["result"], "failed");
    EXPECT_EQ(bad["build"], 200);
    EXPECT_EQ(bad["from_version"], "2.12.2");
    EXPECT_EQ(bad["version"], "");
    // seconds is rounded to three decimals: 1.23456 becomes 1.235.
    EXPECT_EQ(bad["seconds"], 1.235);
    EXPECT_EQ(bad["step"], "firmware");
    EXPECT_EQ(bad["error"], "aErrConnection (Connection error)");
    EXPECT_EQ(bad["source"], "server");

    const std::string errors = contents(err);
    EXPECT_NE(errors.find("1 updated, 1 failed; failed: 0BEEF001\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("hint: to retry the failed devices: lvctl update -d 0BEEF001 -t TCP\n"),
              std::string::npos)
        << errors;
    std::fclose(out);
    std::fclose(err);
}

TEST(UpdateReporter, TerminalLinesAreDrawnAgainInPlace) {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    {
        // true selects terminal drawing: plain text lines redrawn in place instead of JSON lines.
        UpdateReporter reporter(true, out, err);
        reporter.setDevices({0x40F5849A, 0x0BEEF001});
        reporter.step(0x40F5849A, "firmware", 0.5);
        reporter.note("warning: something");
        DeviceResult ok;
        ok.serial = 0x40F5849A;
        ok.result = "updated";
        reporter.result(ok);
        reporter.summary({ok}, "");
    }
    const std::string text = contents(out);
    // The escape moves the cursor up two lines, one per device given to setDevices, before the
    // device lines are drawn again.
    EXPECT_NE(text.find("\x1b[2A"), std::string::npos);  // up over both device lines
    EXPECT_NE(text.find("40F5849A  firmware"), std::string::npos);
    EXPECT_NE(text.find("0BEEF001  queued"), std::string::npos);
    // No brace anywhere: a terminal gets no JSON.
    EXPECT_EQ(text.find('{'), std::string::npos);
    EXPECT_NE(text.find("1 updated\n"), std::string::npos);
    // A note goes only to the error stream, and nothing else is written there in this run.
    EXPECT_EQ(contents(err), "warning: something\n");
    std::fclose(out);
    std::fclose(err);
}

}  // namespace
