// One update per device at a time on this machine: an exclusive flock on a
// lock file named after the device's serial number in the machine's lock
// directory, whichever user runs the update and whichever store it uses.
// The kernel releases the lock when its holder ends in any way, so a lock is
// never stale. The file is opened read-only (flock needs no more), never
// through a symbolic link, never truncated or written, and made readable by
// every user, so any user can take it without being granted anything else.
// The one refused learns the holder from the kernel's table of locks.
// Modules behind one router share its link: a router lock serialises them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class UpdateLock {
  public:
    UpdateLock() = default;
    ~UpdateLock() { release(); }
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

    enum Result { Taken, Held, Unusable };
    // Takes the lock of the device `serial` at once or fails without
    // waiting. `why` is one line: for Held the holder ("pid 123 (lvctl)"),
    // for Unusable why the lock file could not be used.
    Result acquire(uint32_t serial, std::string& why);
    // Takes the lock of the router `serial`, waiting while another process
    // holds it: `waiting` is called once with the holder when the wait
    // starts; the wait ends after `seconds` or when `cancel` is set (Held).
    Result acquireRouter(uint32_t serial, double seconds, const std::atomic<bool>* cancel,
                         const std::function<void(const std::string&)>& waiting, std::string& why);
    void release();
    bool held() const { return fd_ >= 0; }

    // The machine's lock directory: $LUMIVANCE_LOCK_DIR when set, else
    // /run/lock, else /var/lock, else /tmp.
    static std::string directory();
    // The lock file of a device ("update-XXXXXXXX") or router ("router-XXXXXXXX").
    static std::string path(const std::string& name);

  private:
    Result take(const std::string& name, std::string& why);
    int fd_ = -1;
};
