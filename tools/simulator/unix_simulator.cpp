/*
 * Runs the simulator. start opens the log, routes SIGTERM and SIGINT through a signalfd, builds
 * the modules and attaches modules to their routers, then creates and opens one endpoint per
 * configured transport and logs a ready record that describes them. run is a single-threaded loop
 * that turns reboot requests into delayed link drops, ticks every endpoint, and sleeps in ppoll
 * until the earliest wake time or a ready descriptor. Each ready descriptor is then handed to the
 * endpoint that registered it. run works on the modules, endpoints and signal descriptor that
 * start set up.
 */
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "Simulator.h"
#include "unix_endpoints.h"
#include "unix_ffs_endpoint.h"

namespace sim {

Simulator::Simulator(Options options) : options_(std::move(options)) {}

Simulator::~Simulator() {
    endpoints_.clear();  // removes device-node links
    if (signalFd_ >= 0) ::close(signalFd_);
}

namespace {
// Time the host has to read a reply before the link it came on drops.
constexpr auto kRebootGrace = std::chrono::milliseconds(100);

std::unique_ptr<FaultInjector> faultFor(const Options& o, const ModuleConfig& m,
                                        const char* transport) {
    for (const FaultConfig& f : o.faults) {
        if (f.serial && f.serial != m.serial) continue;
        if (!f.transport.empty() && f.transport != transport) continue;
        return std::make_unique<FaultInjector>(f);
    }
    return nullptr;
}
}  // namespace

bool Simulator::start(std::string& error) {
    // The log file is optional; the environment variable below only fills a device directory left
    // empty by the options.
    if (!options_.logPath.empty() && !log_.open(options_.logPath)) {
        error = "cannot write log file " + options_.logPath;
        return false;
    }
    if (options_.deviceDir.empty()) {
        const char* env = std::getenv("LUMIVANCE_DEVICE_DIR");
        if (env) options_.deviceDir = env;
    }
    // Stop signals arrive through a descriptor, so the loop sees them in poll.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked signals stay pending for the signalfd instead of ending the process. SIGPIPE is
    // ignored so writing to a closed peer fails with an error rather than killing the process.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);

    for (const ModuleConfig& c : options_.modules)
        modules_.push_back(std::make_unique<Module>(c, log_));
    for (const UpgradeConfig& u : options_.upgrades)
        for (auto& m : modules_)
            if (!u.serial || u.serial == m->config().serial)
                if (auto* e = dynamic_cast<UpgradeEntity*>(m->entity(UpgradeEntity::kCommand)))
                    e->configure(u);
    for (auto& m : modules_) {
        // Each module naming a router is attached to every module whose serial matches that router
        // serial.
        if (!m->config().routerSerial) continue;
        for (auto& r : modules_)
            if (r->config().serial == m->config().routerSerial) r->attach(m.get());
    }
    // Non-owning pointers for the discovery responder; the endpoints stay owned by endpoints_.
    std::vector<TcpEndpoint*> tcp;
    for (auto& m : modules_) {
        const ModuleConfig& c = m->config();
        if (!c.tcp.empty()) {
            auto e = std::make_unique<TcpEndpoint>(*m, log_, faultFor(options_, c, "tcp"), c.tcp);
            tcp.push_back(e.get());
            endpoints_.push_back(std::move(e));
        }
        if (c.serialPty)
            endpoints_.push_back(std::make_unique<PtyEndpoint>(
                *m, log_, faultFor(options_, c, "serial"), PtyEndpoint::Mode::Serial, ""));
        // A pty-backed USB node and a FunctionFS device both use the fault rule for the "usb"
        // transport.
        if (c.usbNode)
            endpoints_.push_back(
                std::make_unique<PtyEndpoint>(*m, log_, faultFor(options_, c, "usb"),
                                              PtyEndpoint::Mode::Usb, options_.deviceDir));
        if (c.ffs)
            endpoints_.push_back(
                std::make_unique<FfsEndpoint>(*m, log_, faultFor(options_, c, "usb")));
    }
    // The first open that fails aborts start with its error; endpoints built so far stay in
    // endpoints_ until the destructor clears them.
    for (auto& e : endpoints_)
        if (!e->open(error)) return false;
    if (!options_.discoveryAddress.empty()) {
        discovery_ = std::make_unique<DiscoveryResponder>(log_, options_.discoveryAddress, tcp);
        if (!discovery_->open(error)) return false;
    }
    JsonObject o;
    o.raw("ready", readyJson());
    log_.write("start", o);
    return true;
}

std::string Simulator::readyJson() const {
    // The array is built by hand: a comma goes before every element once anything follows the
    // opening bracket.
    std::string mods = "[";
    for (const auto& m : modules_) {
        const ModuleConfig& c = m->config();
        JsonObject o;
        o.str("serial", m->serialText())
            .num("address", m->address())
            .num("model", c.model)
            .num("build", c.build)
            .num("version", m->packedVersion())
            .str("version_text", std::to_string(c.versionMajor) + "." +
                                     std::to_string(c.versionMinor) + "." +
                                     std::to_string(c.versionPatch))
            .str("name", c.name);
        if (c.routerSerial) {
            char b[16];
            std::snprintf(b, sizeof b, "%08X", c.routerSerial);
            o.str("router", b);
        }
        // Each endpoint belonging to this module adds its own fields; a pty without a device node
        // is the serial line.
        for (const auto& e : endpoints_) {
            if (&e->module() != m.get()) continue;
            if (auto* t = dynamic_cast<TcpEndpoint*>(e.get())) {
                o.str("tcp", t->where());
                o.str("host", t->host()).num("port", t->port());
            } else if (auto* f = dynamic_cast<FfsEndpoint*>(e.get())) {
                f->describe(o);
            } else if (auto* p = dynamic_cast<PtyEndpoint*>(e.get())) {
                if (p->nodePath().empty())
                    o.str("pty", p->path());
                else
                    o.str("usb_pty", p->path()).str("usb_node", p->nodePath());
            }
        }
        if (mods.size() > 1) mods += ",";
        mods += o.text();
    }
    mods += "]";
    JsonObject r;
    // The process ID lets a caller send the stop signals handled in run.
    r.num("pid", getpid()).raw("modules", mods);
    if (!options_.discoveryAddress.empty()) r.str("discovery", options_.discoveryAddress);
    return r.text();
}

int Simulator::run() {
    // Timers fire within a microsecond rather than the default 50 us, so
    // that a paced line keeps its byte times.
    prctl(PR_SET_TIMERSLACK, 1000UL);
    // For example, maxSeconds 2.5 gives a deadline 2500 ms from now.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(int64_t(options_.maxSeconds * 1000));
    const char* why = "max-seconds";
    std::vector<pollfd> fds;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        // Resets and reboots asked for by a module's handlers drop its links
        // shortly after the reply has gone out; a module behind a router has
        // no link of its own.
        for (auto& m : modules_) {
            int ms = m->takeRebootRequest();
            // A negative value means no request. The drop is delayed by kRebootGrace so the reply
            // can go out first.
            if (ms >= 0 && !m->router())
                reboots_.push_back({m.get(), now + kRebootGrace, unsigned(ms)});
        }
        // The index advances only past entries not yet due, because erase shifts the next entry
        // into slot i.
        for (size_t i = 0; i < reboots_.size();) {
            if (reboots_[i].at > now) {
                ++i;
                continue;
            }
            for (auto& e : endpoints_)
                if (&e->module() == reboots_[i].module && e->up())
                    e->goDown(reboots_[i].downMs, now);
            reboots_.erase(reboots_.begin() + long(i));
        }
        for (auto& e : endpoints_) e->tick(now);

        Clock::time_point wake = deadline;
        for (auto& e : endpoints_) wake = std::min(wake, e->nextWake());
        for (const PendingReboot& r : reboots_) wake = std::min(wake, r.at);
        // Sub-millisecond waits: a paced serial line hands on frames at
        // their byte times.
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now());
        // Clamped to between zero and one second, so a wake time in the past polls without waiting
        // and the loop runs at least once a second. For example, a wake 2.5 ms ahead gives the
        // timeout {0, 2500000}.
        wait = std::clamp(wait, std::chrono::nanoseconds(0),
                          std::chrono::nanoseconds(std::chrono::seconds(1)));
        const timespec timeout{time_t(wait.count() / 1000000000),
                               long(wait.count() % 1000000000)};

        fds.clear();
        fds.push_back({signalFd_, POLLIN, 0});
        if (discovery_) fds.push_back({discovery_->fd(), POLLIN, 0});
        // fds[0] is always the signalfd and fds[1] the discovery socket when there is one; from
        // first on, owner[i - first] is the endpoint that added fds[i].
        size_t first = fds.size();
        std::vector<Endpoint*> owner;
        for (auto& e : endpoints_) {
            size_t before = fds.size();
            e->pollFds(fds);
            owner.insert(owner.end(), fds.size() - before, e.get());
        }
        int n = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
        if (n < 0) {
            // An interrupted poll restarts the loop; any other error ends the run.
            if (errno == EINTR) continue;
            why = "poll failed";
            break;
        }
        // On timeout the loop returns to the top, where due reboots and ticks run.
        if (n == 0) continue;
        if (fds[0].revents) {
            signalfd_siginfo si;
            if (::read(signalFd_, &si, sizeof si) > 0) {
                why = si.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT";
                break;
            }
        }
        if (discovery_ && fds[1].revents) discovery_->onReadable();
        // Time is read again because ppoll may have slept up to a second.
        now = Clock::now();
        for (size_t i = first; i < fds.size(); ++i)
            if (fds[i].revents) owner[i - first]->onEvent(fds[i], now);
    }
    log_.write("stop", JsonObject().str("reason", why));
    return 0;
}

}  // namespace sim
