// One update per device at a time, across processes: an exclusive lock on a
// file named after the device's serial number under the store's ".locks"
// directory. The kernel releases it when its holder ends in any way, so a
// lock is never stale; the holder writes its process id and name into the
// file so that the one refused can say who holds it.
#pragma once

#include <cstdint>
#include <string>

class UpdateLock {
  public:
    UpdateLock() = default;
    ~UpdateLock() { release(); }
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

    enum Result { Taken, Held, Unusable };
    // Takes the lock of `serial` under the store root at once or fails
    // without waiting. `why` is one line: for Held the holder ("pid 123
    // (lvctl)"), for Unusable why the lock file could not be used.
    Result acquire(const std::string& storeRoot, uint32_t serial, std::string& why);
    void release();
    bool held() const { return fd_ >= 0; }

    // The path of a device's lock file.
    static std::string path(const std::string& storeRoot, uint32_t serial);

  private:
    int fd_ = -1;
};
