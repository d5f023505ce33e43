// A raw network client for the end-to-end tests: one or more DEALER sockets
// connected to a network server's frontend, driven by a small script, written
// against libzmq alone so that it shares nothing with the client under test.
//
// Usage:
//   zmq_raw_client --port P [--host A.B.C.D] [--clients K] [--max-seconds S]
//                  [--flood N [--flood-seconds S]]
//                  [--curve-server KEY --curve-public KEY --curve-secret KEY]
//                  [COMMAND ...]
//
// With the --curve options (Z85 keys of 40 characters) every socket is a
// CURVE client with that pair that expects that server key; without them the
// sockets speak the plain protocol.
//
// Commands come from the arguments after the options or, when there are none,
// one per line from stdin ('#' starts a comment). C is a client number (0 to
// K - 1); frames are hex pairs, spaces allowed ("AD 00" or "ad00").
//   send C HEX       send one frame
//   recv C N MS      wait up to MS ms until N frames arrived on client C;
//                    N = 0 collects whatever arrives in the MS ms
//   flood C N        send N malformed frames
//   sleep MS
// --flood N alone (no commands) floods from client 0 for at most
// --flood-seconds (default 5) and exits.
//
// Output, one line each, times in seconds of CLOCK_MONOTONIC (the clock of
// Python's time.monotonic(), so a driving test can compare them with its own):
//   ready T
//   tx C T HEX
//   rx C T HEX
//   timeout C T GOT WANT
//   flood C T0 T1 SENT
//   error TEXT          (bad command; exit code 2)
// Every wait is bounded; the whole run ends after --max-seconds (default 30).
#include <zmq.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string toHex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

bool fromHex(const std::string& text, std::vector<uint8_t>& out) {
    std::string digits;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(uint8_t(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return true;
}

// The malformed frames of a flood, in turn: too short, too long, a data
// length above 28, and a length byte promising more bytes than the frame has.
std::vector<std::vector<uint8_t>> badFrames() {
    return {
        {0x02},
        std::vector<uint8_t>(31, 0x02),
        {0x02, 0x40, 0x03, 0x48, 0x20},
        {0x02, 0x05, 0x03, 0x48, 0x20},
    };
}

struct Curve {
    std::string server, publicKey, secretKey;
};

class Client {
  public:
    Client(const std::string& host, int port, int clients, double deadline, const Curve& curve)
        : deadline_(deadline) {
        context_ = zmq_ctx_new();
        const std::string endpoint = "tcp://" + host + ":" + std::to_string(port);
        for (int i = 0; i < clients && context_; ++i) {
            void* s = zmq_socket(context_, ZMQ_DEALER);
            if (!s) break;
            int linger = 0, sendTimeout = 100;
            zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
            zmq_setsockopt(s, ZMQ_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
            if (!curve.server.empty()) {
                zmq_setsockopt(s, ZMQ_CURVE_SERVERKEY, curve.server.c_str(), curve.server.size());
                zmq_setsockopt(s, ZMQ_CURVE_PUBLICKEY, curve.publicKey.c_str(),
                               curve.publicKey.size());
                zmq_setsockopt(s, ZMQ_CURVE_SECRETKEY, curve.secretKey.c_str(),
                               curve.secretKey.size());
            }
            sockets_.push_back(s);
            if (zmq_connect(s, endpoint.c_str()) != 0) break;
            connected_++;
        }
    }
    ~Client() {
        for (void* s : sockets_) zmq_close(s);
        if (context_) zmq_ctx_term(context_);
    }
    bool ok(int clients) const { return context_ && connected_ == clients; }

    bool valid(int c) const { return c >= 0 && c < int(sockets_.size()); }

    // Sends one frame, retrying a full queue until the run's deadline.
    bool send(int c, const std::vector<uint8_t>& frame) {
        for (;;) {
            const double t = now();
            if (zmq_send(sockets_[c], frame.data(), frame.size(), 0) >= 0) {
                std::printf("tx %d %.6f %s\n", c, t, toHex(frame.data(), frame.size()).c_str());
                return true;
            }
            if (zmq_errno() != EAGAIN || now() >= deadline_) return false;
        }
    }

    // Waits until `want` frames arrived on client c or ms passed (want 0:
    // everything within ms). Prints every frame and a time-out line.
    void recv(int c, int want, int ms) {
        const double end = std::min(deadline_, now() + ms / 1000.0);
        int got = 0;
        while (want == 0 || got < want) {
            const double left = end - now();
            if (left <= 0) break;
            zmq_pollitem_t item = {sockets_[c], 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, long(left * 1000) + 1) <= 0) continue;
            uint8_t buffer[8192];
            const int n = zmq_recv(sockets_[c], buffer, sizeof buffer, ZMQ_DONTWAIT);
            if (n < 0) continue;
            const double t = now();
            std::printf("rx %d %.6f %s\n", c, t,
                        toHex(buffer, std::min<size_t>(size_t(n), sizeof buffer)).c_str());
            ++got;
        }
        if (want > 0 && got < want) std::printf("timeout %d %.6f %d %d\n", c, now(), got, want);
        std::fflush(stdout);
    }

    // Sends up to count malformed frames, for at most seconds.
    void flood(int c, long count, double seconds) {
        const std::vector<std::vector<uint8_t>> frames = badFrames();
        const double t0 = now();
        const double end = std::min(deadline_, t0 + seconds);
        long sent = 0;
        while (sent < count && now() < end) {
            const std::vector<uint8_t>& f = frames[size_t(sent) % frames.size()];
            if (zmq_send(sockets_[c], f.data(), f.size(), 0) >= 0) ++sent;
        }
        std::printf("flood %d %.6f %.6f %ld\n", c, t0, now(), sent);
        std::fflush(stdout);
    }

  private:
    void* context_ = nullptr;
    std::vector<void*> sockets_;
    int connected_ = 0;
    double deadline_;
};

// Runs one command line; false (after an "error" line) for a bad one.
bool runCommand(Client& client, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    if (!(in >> verb) || verb[0] == '#') return true;
    auto fail = [&] {
        std::printf("error %s\n", line.c_str());
        std::fflush(stdout);
        return false;
    };
    if (verb == "sleep") {
        int ms = 0;
        if (!(in >> ms) || ms < 0 || ms > 60000) return fail();
        timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
        return true;
    }
    int c = -1;
    if (!(in >> c) || !client.valid(c)) return fail();
    if (verb == "send") {
        std::string rest;
        std::getline(in, rest);
        std::vector<uint8_t> frame;
        if (!fromHex(rest, frame)) return fail();
        if (!client.send(c, frame)) std::printf("sendfail %d %.6f\n", c, now());
        std::fflush(stdout);
        return true;
    }
    if (verb == "recv") {
        int want = 0, ms = 0;
        if (!(in >> want >> ms) || want < 0 || ms < 0 || ms > 60000) return fail();
        client.recv(c, want, ms);
        return true;
    }
    if (verb == "flood") {
        long count = 0;
        if (!(in >> count) || count < 0) return fail();
        client.flood(c, count, 60);
        return true;
    }
    return fail();
}

int usage() {
    std::fprintf(stderr,
                 "usage: zmq_raw_client --port P [--host A.B.C.D] [--clients K] "
                 "[--max-seconds S] [--flood N [--flood-seconds S]] [--curve-server KEY "
                 "--curve-public KEY --curve-secret KEY] [COMMAND ...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0, clients = 1;
    double maxSeconds = 30, floodSeconds = 5;
    long flood = -1;
    Curve curve;
    std::vector<std::string> commands;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--port" && hasValue)
            port = std::atoi(argv[++i]);
        else if (a == "--host" && hasValue)
            host = argv[++i];
        else if (a == "--clients" && hasValue)
            clients = std::atoi(argv[++i]);
        else if (a == "--max-seconds" && hasValue)
            maxSeconds = std::atof(argv[++i]);
        else if (a == "--flood" && hasValue)
            flood = std::atol(argv[++i]);
        else if (a == "--flood-seconds" && hasValue)
            floodSeconds = std::atof(argv[++i]);
        else if (a == "--curve-server" && hasValue)
            curve.server = argv[++i];
        else if (a == "--curve-public" && hasValue)
            curve.publicKey = argv[++i];
        else if (a == "--curve-secret" && hasValue)
            curve.secretKey = argv[++i];
        else if (a.rfind("--", 0) == 0)
            return usage();
        else
            commands.push_back(a);
    }
    if (port <= 0 || port > 65535 || clients < 1 || clients > 64 || maxSeconds <= 0) return usage();

    const double deadline = now() + maxSeconds;
    if (!curve.server.empty() && (curve.publicKey.size() != 40 || curve.secretKey.size() != 40))
        return usage();
    Client client(host, port, clients, deadline, curve);
    if (!client.ok(clients)) {
        std::fprintf(stderr, "zmq_raw_client: cannot connect to %s:%d: %s\n", host.c_str(), port,
                     zmq_strerror(zmq_errno()));
        return 1;
    }
    std::printf("ready %.6f\n", now());
    std::fflush(stdout);

    if (flood >= 0 && commands.empty()) {
        client.flood(0, flood, floodSeconds);
        return 0;
    }
    if (commands.empty()) {
        std::string line;
        while (now() < deadline && std::getline(std::cin, line)) {
            if (!runCommand(client, line)) return 2;
        }
    } else {
        for (const std::string& line : commands) {
            if (now() >= deadline) break;
            if (!runCommand(client, line)) return 2;
        }
    }
    std::fflush(stdout);
    return 0;
}
