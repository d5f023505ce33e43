#include "aZapHandler.h"

#include <czmq.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "aKeys.h"
#include "aTime.h"
#include "aZeroMQ.h"

namespace {

constexpr const char* kEndpoint = "inproc://zeromq.zap.01";
constexpr int kPollMs = 1000;
// The admitted keys are read again at least this often, besides whenever
// the folder itself changes (a file edited in place does not change it).
constexpr uint64_t kReloadMs = 1000;
// Refused keys reported, each once; a peer that makes a new key for every
// try would otherwise fill the log: beyond this many, one line says so.
constexpr size_t kReportedMax = 32;

std::mutex sLock;  // sActor and sUsers
zactor_t* sActor = nullptr;
int sUsers = 0;
std::atomic<void (*)(const std::string&)> sReporter{nullptr};

// The admitted keys, read again when the authorized folder changed.
class Admitted {
  public:
    bool admits(const std::string& key) {
        refresh();
        return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
    }

  private:
    void refresh() {
        struct stat st {};
        const std::string folder = aKeys_Folder() + "/authorized";
        const bool present = stat(folder.c_str(), &st) == 0;
        const long long stamp =
            present ? (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec : -1;
        const uint64_t now = aTime_GetMSTicks();
        if (loaded_ && stamp == stamp_ && now - loadedAt_ < kReloadMs) return;
        keys_ = aKeys_Authorized();
        loaded_ = true;
        stamp_ = stamp;
        loadedAt_ = now;
    }

    std::vector<std::string> keys_;
    bool loaded_ = false;
    long long stamp_ = -1;
    uint64_t loadedAt_ = 0;
};

void sReport(std::set<std::string>& reported, const std::string& key, const std::string& address) {
    auto report = sReporter.load();
    if (!report) return;
    if (reported.size() > kReportedMax || !reported.insert(key + " " + address).second) return;
    if (reported.size() > kReportedMax) {
        report("more clients refused: no more are reported");
        return;
    }
    report("refused a client at " + address + ": its key " + key +
           " is not authorized (lvctl keys --authorize ITS_CERTIFICATE admits it)");
}

// One ZAP request: version, request id, domain, address, identity, mechanism,
// credentials. Answers 200 for an admitted CURVE key, 400 for anything else.
void sAnswer(zsock_t* handler, Admitted& admitted, std::set<std::string>& reported) {
    zmsg_t* request = zmsg_recv(handler);
    if (!request) return;
    char* version = zmsg_popstr(request);
    char* id = zmsg_popstr(request);
    char* domain = zmsg_popstr(request);
    char* address = zmsg_popstr(request);
    char* identity = zmsg_popstr(request);
    char* mechanism = zmsg_popstr(request);
    zframe_t* credentials = zmsg_pop(request);
    bool ok = false;
    if (version && std::string(version) == "1.0" && mechanism &&
        std::string(mechanism) == "CURVE" && credentials && zframe_size(credentials) == 32) {
        char key[41] = {};
        zmq_z85_encode(key, zframe_data(credentials), 32);
        ok = admitted.admits(key);
        if (!ok) sReport(reported, key, address ? address : "?");
    }
    if (version && id) {
        zmsg_t* reply = zmsg_new();
        zmsg_addstr(reply, "1.0");
        zmsg_addstr(reply, id);
        zmsg_addstr(reply, ok ? "200" : "400");
        zmsg_addstr(reply, ok ? "OK" : "No access");
        zmsg_addstr(reply, "");
        zmsg_addmem(reply, nullptr, 0);
        zmsg_send(&reply, handler);
    }
    zframe_destroy(&credentials);
    for (char* text : {version, id, domain, address, identity, mechanism}) zstr_free(&text);
    zmsg_destroy(&request);
}

// started: set to whether the handler runs, before the start signal
// (zactor_new returns on that signal).
void sHandlerTask(zsock_t* pipe, void* started) {
    auto* running = static_cast<std::atomic<bool>*>(started);
    zsock_t* handler = zsock_new(ZMQ_REP);
    zpoller_t* poller = nullptr;
    if (handler && zsock_bind(handler, "%s", kEndpoint) == 0)
        poller = zpoller_new(pipe, handler, nullptr);
    running->store(poller != nullptr);
    zsock_signal(pipe, 0);
    if (!poller) {
        zsock_destroy(&handler);
        return;
    }
    zpoller_set_nonstop(poller, true);
    Admitted admitted;
    std::set<std::string> reported;
    for (;;) {
        void* which = zpoller_wait(poller, kPollMs);
        if (which == pipe || zpoller_terminated(poller)) break;
        if (which == handler) sAnswer(handler, admitted, reported);
    }
    zpoller_destroy(&poller);
    zsock_destroy(&handler);
}

}  // namespace

bool aZap_Hold(std::string* reason) {
    std::lock_guard<std::mutex> hold(sLock);
    if (sUsers > 0) {
        ++sUsers;
        return true;
    }
    aZeroMQ_Init();
    std::atomic<bool> running{false};
    sActor = zactor_new(sHandlerTask, &running);
    // When the task could not bind, the actor is there but no handler runs.
    if (sActor && !running.load()) zactor_destroy(&sActor);
    if (!sActor) {
        *reason = "cannot start the authenticator";
        return false;
    }
    sUsers = 1;
    return true;
}

void aZap_Release() {
    std::lock_guard<std::mutex> hold(sLock);
    if (sUsers == 0 || --sUsers > 0) return;
    zactor_destroy(&sActor);
}

void aZap_SetRefusalReporter(void (*report)(const std::string& line)) {
    sReporter.store(report);
}

void aZap_ReportFailedHandshake(uint32_t protocolError) {
    auto report = sReporter.load();
    if (!report) return;
    static std::mutex onceLock;
    static std::set<uint32_t> reported;
    {
        std::lock_guard<std::mutex> hold(onceLock);
        if (!reported.insert(protocolError).second) return;
    }
    if (protocolError == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH)
        report("refused a client that uses the open protocol (--insecure): this server is secured");
    else if (protocolError == ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC)
        report(
            "refused a client that expects another server key (it needs your local.cert: "
            "lvctl keys --trust ADDRESS FILE, or --server-key FILE)");
    else
        report("refused a client whose handshake broke the protocol (error " +
               std::to_string(protocolError) + ")");
}
