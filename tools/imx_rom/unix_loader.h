// The live loader as a child process (the device simulator playing a USB
// module): started on a jump, its ready line read from a pipe, stopped with
// the stand-in. The child also ends when the stand-in dies.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace imxrom {

class LiveLoader {
  public:
    LiveLoader() = default;
    ~LiveLoader();
    LiveLoader(const LiveLoader&) = delete;
    LiveLoader& operator=(const LiveLoader&) = delete;

    bool start(const std::vector<std::string>& argv, std::string& error);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    int outputFd() const { return out_; }  // -1 once the child closed its output
    // Reads what the child printed; gives the JSON of its "READY " line once.
    std::optional<std::string> onReadable();
    // The child's wait status when it has ended (reaped here).
    std::optional<int> reap();
    // SIGTERM, up to three seconds for it to end, then SIGKILL. Returns the
    // wait status, or nothing when no child ran.
    std::optional<int> stop();

  private:
    void closeOutput();
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool readySeen_ = false;
};

}  // namespace imxrom
