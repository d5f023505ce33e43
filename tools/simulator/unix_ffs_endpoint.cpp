/*
 * Presents one simulated module to this machine's USB stack as a real device, using a configfs
 * gadget with a single FunctionFS function. open builds and mounts the gadget, writes the
 * descriptors to ep0, sets up a kernel AIO context that signals an eventfd, and binds the gadget
 * to a device controller. The simulator's loop then drives everything through pollFds, onEvent,
 * tick and nextWake. A configure event on ep0 starts a read on the OUT endpoint that feeds the
 * Session, and the Session's output gathers in pending_ and leaves as one IN write at a time.
 * goDown unbinds and drops the session until tick binds again, and the destructor's teardown
 * removes the gadget.
 */
#include "unix_ffs_endpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/usb/functionfs.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "EventLog.h"
#include "Module.h"

namespace sim {

namespace {
// The device's identity as the host's USB matching expects it: the maker's
// vendor ID, and the link interface's class, subclass and protocol.
constexpr uint16_t kVendorId = 0x2E4C;
// These three bytes fill the class, subclass and protocol fields of the interface descriptor built
// by putLinkInterface.
constexpr uint8_t kLinkClass = 0xFF, kLinkSubclass = 0x88, kLinkProtocol = 0x10;
// createGadget refuses to start without this directory; each gadget is a subdirectory of it named
// after the module's serial.
constexpr const char* kGadgetRoot = "/sys/kernel/config/usb_gadget";
// bind lists this directory to find the device controllers it may bind to, skipping entries whose
// names start with a dot.
constexpr const char* kUdcClass = "/sys/class/udc";
// While halted for good, the IN endpoint is halted again this often (the
// host may clear it in between; a real part would stay wedged).
constexpr auto kHaltAgain = std::chrono::milliseconds(2);
// Cap on bytes waiting for the IN endpoint: flush discards a whole batch of session output that
// would push pending_ past it, rather than keeping part of the batch.
constexpr size_t kMaxPending = 64 * 1024;
// A failed submit, or a transfer that completes with an error, moves the next attempt this far
// into the future; tick, flush and nextWake honour the resulting retry times.
constexpr auto kRetryAfterError = std::chrono::milliseconds(20);
// Stored in each iocb's aio_data and handed back in io_event.data, so reapCompletions can tell the
// read from the write; at most one of each is in flight, guarded by readBusy_ and writeBusy_.
constexpr uint64_t kTagRead = 1, kTagWrite = 2;

// Reads errno when called, so it must run before any other call can overwrite it.
std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The whole text goes out in one write, and a short write counts as failure; errno is saved across
// close so a caller's errnoText reports the write's own error.
bool writeText(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::write(fd, text.data(), text.size());
    int saved = errno;
    ::close(fd);
    errno = saved;
    return n == ssize_t(text.size());
}

// lstat is used, so a symlink counts as present even when its target is gone.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Keeps only the low 16 bits and pads to four hex digits, e.g. 0x1A2 becomes "0x01A2".
std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%04X", v & 0xFFFF);
    return b;
}

// Little-endian, as USB and FunctionFS expect: 0x0409 is pushed as 09 then 04.
void put16(std::vector<uint8_t>& b, unsigned v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Overwrites a 4-byte placeholder already pushed with put32; the buffer must hold at least at + 4
// bytes.
void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Interface descriptor of the link interface and its two bulk endpoints
// (IN first: FunctionFS names them ep1 and ep2 in this order).
void putLinkInterface(std::vector<uint8_t>& b, unsigned maxPacket) {
    // Standard interface descriptor: length 9, type 4, interface 0, alternate 0, two endpoints,
    // the class triple, and string index 1, which is the single string writeDescriptors supplies.
    const uint8_t itf[9] = {9, 4, 0, 0, 2, kLinkClass, kLinkSubclass, kLinkProtocol, 1};
    b.insert(b.end(), itf, itf + 9);
    // Each endpoint descriptor is 7 bytes: type 5, the address, attribute 2 for bulk, the packet
    // size and interval 0. One call therefore adds 9 + 2 × 7 = 23 bytes.
    for (uint8_t address : {uint8_t(0x81), uint8_t(0x02)}) {
        b.insert(b.end(), {7, 5, address, 2});
        put16(b, maxPacket);
        b.push_back(0);
    }
}

// Kernel AIO is reached through raw syscall; these wrappers return the syscall result, with the
// error in errno.
long ioSetup(unsigned n, aio_context_t* ctx) {
    return syscall(SYS_io_setup, n, ctx);
}
long ioDestroy(aio_context_t ctx) {
    return syscall(SYS_io_destroy, ctx);
}
long ioSubmit(aio_context_t ctx, long n, iocb** list) {
    return syscall(SYS_io_submit, ctx, n, list);
}
long ioGetEvents(aio_context_t ctx, long min, long max, io_event* events) {
    // A zero timeout makes io_getevents return at once with only the completions already finished.
    timespec zero{0, 0};
    return syscall(SYS_io_getevents, ctx, min, max, events, &zero);
}

// Removes a gadget left behind (by a killed run, or by this one): unbinds it,
// unmounts its FunctionFS and takes its configfs directories apart.
void removeGadget(const std::string& gadget, const std::string& instance) {
    if (!exists(gadget)) return;
    writeText(gadget + "/UDC", "\n");
    // Each mounts line begins with source, mount point and type; the FunctionFS mounts wanted are
    // those whose source is the instance name, which is how createGadget mounts them.
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    std::vector<std::string> points;
    while (std::getline(mounts, line)) {
        std::istringstream in(line);
        std::string source, point, type;
        in >> source >> point >> type;
        if (type == "functionfs" && source == instance) points.push_back(point);
    }
    // MNT_DETACH unmounts even while endpoint files are still open; the now empty temporary mount
    // directory is then removed.
    for (const std::string& p : points) {
        ::umount2(p.c_str(), MNT_DETACH);
        ::rmdir(p.c_str());
    }
    ::unlink((gadget + "/configs/c.1/ffs." + instance).c_str());
    ::rmdir((gadget + "/configs/c.1/strings/0x409").c_str());
    ::rmdir((gadget + "/configs/c.1").c_str());
    ::rmdir((gadget + "/functions/ffs." + instance).c_str());
    ::rmdir((gadget + "/strings/0x409").c_str());
    ::rmdir(gadget.c_str());
}
}  // namespace

FfsEndpoint::FfsEndpoint(Module& module, EventLog& log, std::unique_ptr<FaultInjector> faults)
    : Endpoint(module, log, std::move(faults)) {
    // Serial 0x1234ABCD gives the name "lv1234ABCD" and a gadget directory ending in
    // "/lvsim_lv1234ABCD".
    char b[32];
    std::snprintf(b, sizeof b, "lv%08X", module.config().serial);
    name_ = b;
    gadget_ = std::string(kGadgetRoot) + "/lvsim_" + name_;
}

FfsEndpoint::~FfsEndpoint() {
    teardown();
}

uint16_t FfsEndpoint::productId() const {
    const ModuleConfig& c = module_.config();
    // A negative ffsProduct means not set; the model is then used, truncated to 16 bits.
    return c.ffsProduct >= 0 ? uint16_t(c.ffsProduct) : uint16_t(c.model);
}

std::string FfsEndpoint::serialString() const {
    const ModuleConfig& c = module_.config();
    // An explicitly set serial string wins, even when empty; otherwise the serial is written as
    // eight hex digits.
    if (c.ffsSerialSet) return c.ffsSerial;
    char b[16];
    std::snprintf(b, sizeof b, "%08X", c.serial);
    return b;
}

bool FfsEndpoint::createGadget(std::string& error) {
    if (!exists(kGadgetRoot))
        return error = std::string(kGadgetRoot) + " is missing (configfs, libcomposite)", false;
    // A gadget of the same name left over from an earlier run is cleared first, so the directories
    // below are built fresh.
    removeGadget(gadget_, name_);
    const std::string fn = gadget_ + "/functions/ffs." + name_;
    const std::string cfg = gadget_ + "/configs/c.1";
    // Parents come before children in this list; a directory that already exists is accepted.
    for (const std::string& d : {gadget_, gadget_ + "/strings/0x409", cfg, cfg + "/strings/0x409"})
        if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST)
            return error = errnoText("mkdir " + d), false;
    const std::pair<std::string, std::string> files[] = {
        {"idVendor", hex4(kVendorId)},
        {"idProduct", hex4(productId())},
        {"bcdDevice", "0x0100"},
        {"bcdUSB", "0x0200"},
        {"strings/0x409/manufacturer", "Morvanex"},
        {"strings/0x409/product", "Lumivance module"},
        {"strings/0x409/serialnumber", serialString()},
        {"configs/c.1/MaxPower", "100"},
        {"configs/c.1/strings/0x409/configuration", "Lumivance link"},
    };
    // Stops at the first attribute that cannot be written and reports its full path.
    for (const auto& [file, text] : files)
        if (!writeText(gadget_ + "/" + file, text))
            return error = errnoText("write " + gadget_ + "/" + file), false;
    // Unlike the directories above, the function directory must not already exist.
    if (::mkdir(fn.c_str(), 0755) != 0) return error = errnoText("mkdir " + fn), false;
    // The symlink into configuration c.1 is what places the function in the configuration.
    if (::symlink(fn.c_str(), (cfg + "/ffs." + name_).c_str()) != 0)
        return error = errnoText("link " + fn), false;
    // mkdtemp replaces the X's in place, so each call gets a new directory; mount_ is set before
    // mounting so teardown removes the directory even when the mount fails.
    char dir[] = "/tmp/lvsim-ffs-XXXXXX";
    if (!::mkdtemp(dir)) return error = errnoText("mkdtemp"), false;
    mount_ = dir;
    // The mount source is the instance name; removeGadget finds the mount again by that source.
    if (::mount(name_.c_str(), mount_.c_str(), "functionfs", 0, nullptr) != 0)
        return error = errnoText("mount functionfs " + name_), false;
    return true;
}

bool FfsEndpoint::writeDescriptors(std::string& error) {
    // Descriptors and then strings must reach ep0 before FunctionFS provides the ep1 and ep2 files
    // opened at the end.
    ep0_.reset(::open((mount_ + "/ep0").c_str(), O_RDWR | O_CLOEXEC));
    if (!ep0_) return error = errnoText("open " + mount_ + "/ep0"), false;
    std::vector<uint8_t> d;
    // Header: magic, total length, flags for full- and high-speed sets, then a count of 3
    // descriptors per speed, the interface and its two endpoints.
    put32(d, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put32(d, 0);  // length, set below
    put32(d, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    put32(d, 3);  // full-speed descriptors
    put32(d, 3);  // high-speed descriptors
    putLinkInterface(d, 64);
    putLinkInterface(d, 512);
    // Header of 5 × 4 = 20 bytes plus two 23-byte sets: 66 bytes, written into the length field at
    // offset 4.
    set32(d, 4, uint32_t(d.size()));
    if (::write(ep0_.get(), d.data(), d.size()) != ssize_t(d.size()))
        return error = errnoText("write descriptors"), false;
    std::vector<uint8_t> s;
    // Strings header: magic, length, strings per language and language count, then each language
    // ID followed by its NUL-terminated strings.
    put32(s, FUNCTIONFS_STRINGS_MAGIC);
    put32(s, 0);
    put32(s, 1);  // strings per language
    put32(s, 1);  // languages
    put16(s, 0x0409);
    const char text[] = "Lumivance link";
    s.insert(s.end(), text, text + sizeof text);
    // 16 header bytes, 2 for the language ID and the 15-byte string with its NUL make 33.
    set32(s, 4, uint32_t(s.size()));
    if (::write(ep0_.get(), s.data(), s.size()) != ssize_t(s.size()))
        return error = errnoText("write strings"), false;
    // ep0 becomes non-blocking so readEp0, called from the poll loop, cannot wait when no event is
    // queued.
    fcntl(ep0_.get(), F_SETFL, fcntl(ep0_.get(), F_GETFL) | O_NONBLOCK);
    // Non-blocking: a transfer submitted while the host has not configured
    // the device fails at once instead of waiting for it.
    epIn_.reset(::open((mount_ + "/ep1").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    epOut_.reset(::open((mount_ + "/ep2").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!epIn_ || !epOut_) return error = errnoText("open endpoint files"), false;
    return true;
}

bool FfsEndpoint::bind(std::string& error) {
    std::vector<std::string> udcs;
    // When the directory cannot be opened the list stays empty, and bind reports that no
    // controller exists.
    if (DIR* dir = ::opendir(kUdcClass)) {
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') udcs.push_back(e->d_name);
        ::closedir(dir);
    }
    // Sorted so the controllers are tried in a fixed order on every run.
    std::sort(udcs.begin(), udcs.end());
    // The controller used before comes first, so the device returns to its port.
    auto previous = std::find(udcs.begin(), udcs.end(), udc_);
    // Moves the previous controller to the front and keeps the rest sorted: [a, b, c] with c
    // before becomes [c, a, b]. On the first bind udc_ is empty and nothing moves.
    if (previous != udcs.end()) std::rotate(udcs.begin(), previous, previous + 1);
    for (const std::string& u : udcs) {
        // Writing a controller name to UDC binds the gadget; a controller already in use refuses,
        // and the next one is tried.
        if (writeText(gadget_ + "/UDC", u)) {
            udc_ = u;
            return true;
        }
    }
    return error = udcs.empty() ? std::string("no USB device controller (dummy_hcd)")
                                : std::string("every USB device controller is taken"),
           false;
}

void FfsEndpoint::unbind() {
    // The exists check skips the write once the gadget is gone. udc_ is kept, so the next bind
    // tries the same controller first.
    if (exists(gadget_)) writeText(gadget_ + "/UDC", "\n");
    // Cleared at once so no transfer is submitted until the host configures the device again.
    enabled_ = false;
}

bool FfsEndpoint::open(std::string& error) {
    // Each step needs the one before; on failure open returns early and the destructor's teardown
    // removes whatever was built.
    if (!createGadget(error) || !writeDescriptors(error)) return false;
    eventFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!eventFd_) return error = errnoText("eventfd"), false;
    aio_context_t ctx = 0;
    // The context has room for 8 events, and ctx must be zero before io_setup.
    if (ioSetup(8, &ctx) != 0) return error = errnoText("io_setup"), false;
    aio_ = ctx;
    if (!bind(error)) return false;
    session_ = std::make_unique<Session>(module_, Framing::Raw, "usb", log_, faults_.get(), false,
                                         Clock::now());
    logLink("up", "usb", udc_);
    return true;
}

void FfsEndpoint::teardown() {
    unbind();
    // Unbinding ends every transfer in flight; destroying the context waits
    // for their completions, so no buffer is in use afterwards.
    if (aio_) ioDestroy(aio_);
    // Zeroed so a second teardown, or a later submit, sees no context.
    aio_ = 0;
    epIn_.reset();
    epOut_.reset();
    ep0_.reset();
    eventFd_.reset();
    removeGadget(gadget_, name_);
    // The temporary directory is removed only after removeGadget has unmounted it.
    if (!mount_.empty()) ::rmdir(mount_.c_str());
}

void FfsEndpoint::describe(JsonObject& o) const {
    o.str("usb_gadget", gadget_)
        .str("udc", udc_)
        .num("vid", kVendorId)
        .num("pid", productId())
        .str("usb_serial", serialString());
}

void FfsEndpoint::pollFds(std::vector<pollfd>& fds) {
    // Only ep0 and the eventfd are polled; the bulk endpoints report their progress through AIO
    // completions on the eventfd.
    if (ep0_) fds.push_back({ep0_.get(), POLLIN, 0});
    if (eventFd_) fds.push_back({eventFd_.get(), POLLIN, 0});
}

void FfsEndpoint::onEvent(const pollfd& p, Clock::time_point now) {
    if (ep0_ && p.fd == ep0_.get()) readEp0(now);
    if (eventFd_ && p.fd == eventFd_.get()) reapCompletions(now);
    // Runs after either kind of event, so output the session produced from newly received data is
    // queued and written in the same pass.
    flush(now);
}

void FfsEndpoint::readEp0(Clock::time_point now) {
    usb_functionfs_event events[4];
    // Reads up to four events at once; a failed or empty read, such as EAGAIN on the non-blocking
    // ep0, returns without doing anything.
    ssize_t n = ::read(ep0_.get(), events, sizeof events);
    if (n <= 0) return;
    for (size_t i = 0; i < size_t(n) / sizeof events[0]; ++i) {
        const usb_functionfs_event& e = events[i];
        switch (e.type) {
            case FUNCTIONFS_ENABLE:
                enabled_ = true;
                log_.write("usb_configured",
                           JsonObject().str("serial", module_.serialText()).str("udc", udc_));
                // A configured device may take the host's data, so the first read is submitted
                // here.
                submitRead(now);
                break;
            case FUNCTIONFS_DISABLE:
            // Transfers still in flight will fail, and reapCompletions then schedules a retry.
            case FUNCTIONFS_UNBIND:
                enabled_ = false;
                break;
            case FUNCTIONFS_SETUP: {
                // No class or vendor request is supported: stall it by
                // answering in the wrong direction.
                uint8_t none = 0;
                if (e.u.setup.bRequestType & 0x80)
                    (void)!::read(ep0_.get(), &none, 0);
                else
                    (void)!::write(ep0_.get(), &none, 0);
                break;
            }
            default:
                break;
        }
    }
}

void FfsEndpoint::submitRead(Clock::time_point now) {
    // Keeps at most one read in flight. Completion is reported by a count on the eventfd through
    // IOCB_FLAG_RESFD.
    if (readBusy_ || !enabled_ || !aio_) return;
    iocb cb{};
    cb.aio_data = kTagRead;
    cb.aio_lio_opcode = IOCB_CMD_PREAD;
    cb.aio_fildes = uint32_t(epOut_.get());
    cb.aio_buf = uint64_t(reinterpret_cast<uintptr_t>(readBuf_));
    cb.aio_nbytes = sizeof readBuf_;
    cb.aio_flags = IOCB_FLAG_RESFD;
    cb.aio_resfd = uint32_t(eventFd_.get());
    iocb* list[1] = {&cb};
    // Submission fails at once while the device is not configured, because the endpoint file is
    // non-blocking; the read is then retried after kRetryAfterError.
    if (ioSubmit(aio_, 1, list) == 1)
        readBusy_ = true;
    else
        readRetryAt_ = now + kRetryAfterError;
}

void FfsEndpoint::submitWrite(Clock::time_point now) {
    // No write while one is in flight, the device is unconfigured, nothing is queued or the IN
    // endpoint is halted for good.
    if (writeBusy_ || !enabled_ || !aio_ || pending_.empty() || stalled_) return;
    // By default a write is cut below the high-speed packet size, so that it
    // ends with a short packet and completes the host's bulk read at once.
    size_t n = std::min(pending_.size(), size_t(module_.config().ffsWrite));
    // The bytes are copied out because inserting into pending_ can move its storage while the
    // kernel still reads the buffer. For example, with 1000 bytes pending and ffsWrite set to 500,
    // the first 500 bytes are sent.
    writeBuf_.assign(pending_.begin(), pending_.begin() + long(n));
    iocb cb{};
    cb.aio_data = kTagWrite;
    cb.aio_lio_opcode = IOCB_CMD_PWRITE;
    cb.aio_fildes = uint32_t(epIn_.get());
    cb.aio_buf = uint64_t(reinterpret_cast<uintptr_t>(writeBuf_.data()));
    cb.aio_nbytes = n;
    cb.aio_flags = IOCB_FLAG_RESFD;
    cb.aio_resfd = uint32_t(eventFd_.get());
    iocb* list[1] = {&cb};
    if (ioSubmit(aio_, 1, list) == 1)
        writeBusy_ = true;
    else
        writeRetryAt_ = now + kRetryAfterError;
}

void FfsEndpoint::reapCompletions(Clock::time_point now) {
    uint64_t count = 0;
    // Reading the eventfd resets its counter; if nothing was counted, there is nothing to reap.
    if (::read(eventFd_.get(), &count, sizeof count) != ssize_t(sizeof count)) return;
    io_event events[4];
    long n;
    // Drains every finished completion, four at a time, without waiting.
    while ((n = ioGetEvents(aio_, 0, 4, events)) > 0) {
        for (long i = 0; i < n; ++i) {
            const io_event& e = events[i];
            if (e.data == kTagRead) {
                readBusy_ = false;
                // The first read that carries data starts the ffs-stall clock.
                if (e.res > 0 && !heard_) {
                    heard_ = true;
                    firstRx_ = now;
                }
                if (e.res > 0 && session_) {
                    session_->receive(readBuf_, size_t(e.res), now);
                } else if (e.res < 0) {
                    // Disabled or unbound meanwhile: try again shortly if the
                    // host still has the device configured.
                    readRetryAt_ = now + kRetryAfterError;
                    // Skips the resubmit below; tick submits the read again once readRetryAt_ has
                    // passed.
                    continue;
                }
                // A zero-length read, or data arriving with no session, still keeps one read
                // outstanding.
                submitRead(now);
            } else if (e.data == kTagWrite) {
                writeBusy_ = false;
                if (e.res > 0) {
                    // Only the written bytes leave the front of pending_. For example, 500 written
                    // out of 800 leaves 300. The min guards against pending_ having been cleared
                    // by goDown or a stall in the meantime.
                    size_t done = std::min(size_t(e.res), pending_.size());
                    pending_.erase(pending_.begin(), pending_.begin() + long(done));
                } else {
                    writeRetryAt_ = now + kRetryAfterError;
                }
            }
        }
    }
}

void FfsEndpoint::flush(Clock::time_point now) {
    if (!session_) return;
    std::vector<uint8_t> more = session_->takeOutput(now);
    if (pending_.size() + more.size() <= kMaxPending)  // nobody reads: drop
        pending_.insert(pending_.end(), more.begin(), more.end());
    // The retry times start at the clock's epoch, so the first write is never held back.
    if (now >= writeRetryAt_) submitWrite(now);
}

void FfsEndpoint::tick(Clock::time_point now) {
    // While down, nothing happens until upAt_. A failed bind is logged and retried every 100 ms,
    // and a successful one starts a fresh session.
    if (down_) {
        if (now < upAt_) return;
        std::string error;
        if (!bind(error)) {
            log_.write("error",
                       JsonObject().str("serial", module_.serialText()).str("text", error));
            upAt_ = now + std::chrono::milliseconds(100);
            return;
        }
        session_ = std::make_unique<Session>(module_, Framing::Raw, "usb", log_, faults_.get(),
                                             false, now);
        down_ = false;
        logLink("up", "usb", udc_);
        return;
    }
    if (!session_) return;
    // Order: restart a read whose retry time has passed, apply the ffs-stall, advance the session,
    // send its output, then act on any disconnect the session asks for.
    if (!readBusy_ && now >= readRetryAt_) submitRead(now);
    haltForGood(now);
    session_->tick(now);
    flush(now);
    // A negative value means no disconnect was requested; otherwise it is the down time in
    // milliseconds.
    int d = session_->takeDisconnect();
    if (d >= 0) goDown(unsigned(d), now);
}

Clock::time_point FfsEndpoint::nextWake() const {
    if (down_) return upAt_;
    // The retry times count only when the matching transfer could actually be submitted.
    Clock::time_point t = session_ ? session_->nextWake() : Clock::time_point::max();
    if (enabled_ && !readBusy_) t = std::min(t, readRetryAt_);
    if (enabled_ && !writeBusy_ && !pending_.empty()) t = std::min(t, writeRetryAt_);
    // A negative ffsStallMs turns the stall off; otherwise the next wake is the stall's start or,
    // once stalled, the next time to halt again.
    int stallMs = module_.config().ffsStallMs;
    if (enabled_ && heard_ && stallMs >= 0)
        t = std::min(t, stalled_ ? haltAt_ : firstRx_ + std::chrono::milliseconds(stallMs));
    return t;
}

void FfsEndpoint::haltForGood(Clock::time_point now) {
    int stallMs = module_.config().ffsStallMs;
    if (stallMs < 0 || !enabled_ || !heard_ || !epIn_) return;
    // For example, with ffsStallMs 300 the stall begins 300 ms after the host's first data and
    // lasts from then on.
    if (!stalled_ && now < firstRx_ + std::chrono::milliseconds(stallMs)) return;
    if (!stalled_) {
        stalled_ = true;
        pending_.clear();  // nothing reaches the host any more
        log_.write("fault", JsonObject().str("serial", module_.serialText()).str("kind", "stall"));
    }
    // haltAt_ starts at the epoch, so the first halt happens as soon as the stall begins, and
    // every 2 ms after that.
    if (now < haltAt_) return;
    // A read on an IN endpoint file halts the endpoint (FunctionFS); it
    // fails while a write is still queued, and is tried again shortly.
    uint8_t none = 0;
    (void)!::read(epIn_.get(), &none, 1);
    haltAt_ = now + kHaltAgain;
}

void FfsEndpoint::goDown(unsigned ms, Clock::time_point now) {
    // The device leaves the bus: what it had not yet handed to the host is
    // lost with it, and it enumerates anew after the down time.
    unbind();
    session_.reset();
    pending_.clear();
    down_ = true;
    // With ms 1500, tick binds again 1.5 s from now.
    upAt_ = now + std::chrono::milliseconds(ms);
    log_.write("down", JsonObject()
                           .str("serial", module_.serialText())
                           .str("transport", "usb")
                           .num("down_ms", ms));
}

}  // namespace sim
