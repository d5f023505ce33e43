/*
 * Writes the output of `lvctl update` either as JSON lines or as a block of per-device lines
 * redrawn in place with ANSI cursor escapes; the terminal flag chooses between them once. Every
 * public method takes the one mutex, so records from different device threads never interleave,
 * and each call updates the device's Line in the map before it draws or emits. In terminal mode,
 * drawn counts the lines last written, so the next redraw can move the cursor up over them; note
 * and summary reset it so their own text is not overwritten. setDevices fixes which serials are
 * drawn and in what order, and it creates a "queued" line for each of them.
 */
#include "UpdateReporter.h"

#include <algorithm>

#include "Output.h"

namespace {

// Redraws caused by progress alone happen at most ten times a second; a step, a result, a note or
// setDevices forces one.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

std::string rate(double bytesPerSecond) {
    char text[32];
    // Rates of 1 MiB/s and above are shown in MiB/s, the rest in KiB/s: 3145728 B/s gives "3.0
    // MiB/s" and 512000 B/s gives "500.0 KiB/s".
    if (bytesPerSecond >= 1024.0 * 1024.0)
        std::snprintf(text, sizeof(text), "%.1f MiB/s", bytesPerSecond / (1024.0 * 1024.0));
    else
        std::snprintf(text, sizeof(text), "%.1f KiB/s", bytesPerSecond / 1024.0);
    return text;
}

}  // namespace

UpdateReporter::UpdateReporter(bool terminal, FILE* out, FILE* err)
    : terminal(terminal), out(out), err(err) {}

void UpdateReporter::setDevices(const std::vector<uint32_t>& serials) {
    std::lock_guard<std::mutex> g(lock);
    order = serials;
    // operator[] default-constructs a Line for each serial, so each one starts as "queued"; a
    // serial given twice keeps one Line but is drawn twice.
    for (uint32_t s : serials) lines[s];
    redraw(true);
}

void UpdateReporter::emit(const nlohmann::ordered_json& j) {
    // Laid out as every lvctl result line (Output.h).
    const std::string text = lvctlJsonText(j);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

void UpdateReporter::step(uint32_t serial, const std::string& step, double t) {
    std::lock_guard<std::mutex> g(lock);
    Line& line = lines[serial];
    line.step = step;
    // A new step clears the byte counts, so render shows the step name alone until progress
    // arrives for it.
    line.done = line.total = 0;
    line.bytesPerSecond = 0;
    if (terminal)
        redraw(true);
    else
        emit(StepEvent{serial, step, t});
}

void UpdateReporter::progress(uint32_t serial, uint64_t done, uint64_t total,
                              double bytesPerSecond) {
    std::lock_guard<std::mutex> g(lock);
    Line& line = lines[serial];
    const auto now = std::chrono::steady_clock::now();
    // done >= total marks the final progress line, which always passes the rate limit; a total of
    // 0 also counts as final.
    const bool last = done >= total;
    line.done = done;
    line.total = total;
    line.bytesPerSecond = bytesPerSecond;
    if (terminal) {
        redraw(false);
        return;
    }
    // With kProgressPerSecond at 4, one device's progress lines are at least 250 ms apart. Lines
    // dropped here still leave their values stored in the Line.
    if (!last && now - line.lastProgress < std::chrono::duration<double>(1.0 / kProgressPerSecond))
        return;
    line.lastProgress = now;
    emit(ProgressEvent{serial, done, total, bytesPerSecond});
}

void UpdateReporter::result(const DeviceResult& r) {
    std::lock_guard<std::mutex> g(lock);
    Line& line = lines[r.serial];
    line.result = r.result;
    // On a terminal a failure reads "failed in " followed by the failing step.
    line.step = r.result == "failed" ? "failed in " + r.step : r.result;
    if (terminal)
        redraw(true);
    else
        emit(r);
}

void UpdateReporter::note(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    if (terminal && drawn) {
        // Above the device lines, which are drawn again below it.
        std::fprintf(out, "\x1b[%zuA\r\x1b[J", drawn);
        std::fflush(out);
        drawn = 0;
    }
    std::fprintf(err, "%s\n", text.c_str());
    std::fflush(err);
    if (terminal) redraw(true);
}

std::string UpdateReporter::render(uint32_t serial, const Line& line) const {
    char text[160];
    // The percent and rate appear only while a transfer has a total and no result yet: 512 done of
    // 2048 shows 25%.
    if (line.total > 0 && line.result.empty()) {
        const int percent = int(100.0 * double(line.done) / double(line.total));
        std::snprintf(text, sizeof(text), "%s  %-10s %3d%%  %s", serialText(serial).c_str(),
                      line.step.c_str(), percent, rate(line.bytesPerSecond).c_str());
    } else {
        std::snprintf(text, sizeof(text), "%s  %s", serialText(serial).c_str(), line.step.c_str());
    }
    return text;
}

void UpdateReporter::redraw(bool force) {
    if (!terminal) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw < kRedrawEvery) return;
    lastDraw = now;
    std::string text;
    if (drawn) text += "\x1b[" + std::to_string(drawn) + "A";
    // Each line goes back to column 0 and is erased before it is written, so a shorter line leaves
    // nothing of the longer one behind.
    for (uint32_t s : order) text += "\r\x1b[2K" + render(s, lines[s]) + "\n";
    drawn = order.size();
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

void UpdateReporter::summary(const std::vector<DeviceResult>& results, const std::string& retry) {
    std::lock_guard<std::mutex> g(lock);
    size_t failed = 0;
    std::map<std::string, size_t> counts;
    for (const DeviceResult& r : results) {
        ++counts[r.result];
        if (!r.ok()) ++failed;
    }
    std::string tally;
    // The tally lists the kinds in a fixed order and skips kinds with a count of zero, as in "3
    // updated, 1 failed". A result outside these four kinds is left out of the tally but still
    // counts as failed.
    for (const char* kind : {"updated", "current", "planned", "failed"}) {
        if (!counts[kind]) continue;
        if (!tally.empty()) tally += ", ";
        tally += std::to_string(counts[kind]) + " " + kind;
    }
    if (terminal) {
        // Resetting drawn keeps any later redraw from moving the cursor up into the table.
        drawn = 0;
        std::fprintf(out, "\n%-8s  %-12s %-8s %-22s %-10s %-7s %8s  %s\n", "SERIAL", "MODEL",
                     "RESULT", "FROM", "TO", "SOURCE", "SECONDS", "NOTE");
        for (const DeviceResult& r : results) {
            std::string from = r.fromVersion.empty()
                                   ? std::string("-")
                                   : r.fromVersion + " (" + std::to_string(r.fromBuild) + ")";
            std::string to = r.build ? std::to_string(r.build) : std::string("-");
            // The note column holds the failing step and its error for a failure, otherwise the
            // version the device now reports, otherwise the dry-run plan.
            std::string note = r.result == "failed" ? r.step + ": " + r.error
                               : !r.version.empty() ? "now " + r.version
                                                    : r.plan;
            std::fprintf(out, "%-8s  %-12s %-8s %-22s %-10s %-7s %8.1f  %s\n",
                         serialText(r.serial).c_str(), r.model.c_str(), r.result.c_str(),
                         from.c_str(), to.c_str(), imageSourceName(r.source), r.seconds,
                         note.c_str());
        }
        std::fprintf(out, "%s\n", tally.empty() ? "no devices" : tally.c_str());
        std::fflush(out);
    }
    // The failures, named, on the error stream in both modes (in JSON mode
    // the standard output holds JSON lines only).
    if (failed) {
        // Counts every result whose ok() is false, so this part runs in both output modes.
        std::fprintf(err, "lvctl update: %s; failed:", tally.c_str());
        for (const DeviceResult& r : results)
            if (!r.ok()) std::fprintf(err, " %s", serialText(r.serial).c_str());
        std::fprintf(err, "\n");
        for (const DeviceResult& r : results)
            if (!r.ok())
                std::fprintf(err, "  %s: %s: %s\n", serialText(r.serial).c_str(), r.step.c_str(),
                             r.error.c_str());
        // The retry hint is printed only when the caller supplies a command.
        if (!retry.empty())
            std::fprintf(err, "hint: to retry the failed devices: %s\n", retry.c_str());
        std::fflush(err);
    }
}
