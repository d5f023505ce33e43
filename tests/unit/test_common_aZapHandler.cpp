// The process's authenticator and the client's reading of a handshake: a
// CURVE server admits the user's own key and the authorized ones (a
// certificate added while it runs included) and reports each refused key
// once; a client tells each refusal's cause apart from no server at all.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Lumivance2/common/aHandshake.h"
#include "Lumivance2/common/aKeys.h"
#include "Lumivance2/common/aZapHandler.h"
#include "Lumivance2/common/aZeroMQ.h"

namespace {

std::mutex sReportsLock;
std::vector<std::string> sReports;

void collect(const std::string& line) {
    std::lock_guard<std::mutex> hold(sReportsLock);
    sReports.push_back(line);
}

size_t reportsAbout(const std::string& key) {
    std::lock_guard<std::mutex> hold(sReportsLock);
    size_t n = 0;
    for (const std::string& line : sReports) n += line.find(key) != std::string::npos;
    return n;
}

aKeyPair freshPair() {
    char publicKey[41], secretKey[41];
    EXPECT_EQ(0, zmq_curve_keypair(publicKey, secretKey));
    return {publicKey, secretKey};
}

// How a client of that kind fares at the server on port: with pair (nullptr:
// the plain protocol) expecting serverKey.
aHandshakeOutcome handshake(uint16_t port, const aKeyPair* pair, const std::string& serverKey) {
    zsock_t* client = zsock_new(ZMQ_DEALER);
    void* socket = zsock_resolve(client);
    zsock_set_linger(client, 0);
    zsock_set_immediate(client, 1);
    if (pair) {
        zmq_setsockopt(socket, ZMQ_CURVE_SERVERKEY, serverKey.c_str(), 40);
        zmq_setsockopt(socket, ZMQ_CURVE_PUBLICKEY, pair->publicKey.c_str(), 40);
        zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, pair->secretKey.c_str(), 40);
    }
    const aHandshakeOutcome outcome = aHandshake_Connect(
        socket, "tcp://127.0.0.1:" + std::to_string(port), 1500, pair != nullptr);
    zsock_destroy(&client);
    return outcome;
}

TEST(ZapHandler, AdmitsAuthorizedKeysAndTellsEachRefusal) {
    char pattern[] = "/tmp/lvzap-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string home = pattern;
    const char* saved = std::getenv("HOME");
    const std::string savedHome = saved ? saved : "";
    setenv("HOME", home.c_str(), 1);
    aZap_SetRefusalReporter(collect);

    aKeyPair own;
    ASSERT_TRUE(aKeys_Local(&own, nullptr));
    zsock_t* server = zsock_new(ZMQ_ROUTER);
    ASSERT_TRUE(aZeroMQ_PrepareServer(zsock_resolve(server), false, nullptr));
    const int port = zsock_bind(server, "tcp://127.0.0.1:*");
    ASSERT_GT(port, 0);

    const aKeyPair guest = freshPair();
    const aKeyPair wrongServer = freshPair();
    struct Step {
        const char* name;
        const aKeyPair* pair;
        std::string serverKey;
        aHandshakeOutcome expected;
    };
    const std::vector<Step> before = {
        {"own key", &own, own.publicKey, aHANDSHAKE_DONE},
        {"unknown key", &guest, own.publicKey, aHANDSHAKE_KEY_UNKNOWN},
        {"unknown key again", &guest, own.publicKey, aHANDSHAKE_KEY_UNKNOWN},
        {"another server key expected", &own, wrongServer.publicKey, aHANDSHAKE_SERVER_KEY},
        {"plain client", nullptr, "", aHANDSHAKE_OPEN_MISMATCH},
    };
    for (const Step& step : before) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(step.expected, handshake(uint16_t(port), step.pair, step.serverKey));
    }
    EXPECT_EQ(1u, reportsAbout(guest.publicKey));
    EXPECT_EQ(0u, reportsAbout(own.publicKey));

    // Authorized while the server runs: admitted from the next connection on.
    const std::string file = home + "/guest.cert";
    {
        uint8_t publicKey[32], noSecret[32] = {};
        ASSERT_NE(nullptr, zmq_z85_decode(publicKey, guest.publicKey.c_str()));
        zcert_t* cert = zcert_new_from(publicKey, noSecret);
        ASSERT_EQ(0, zcert_save_public(cert, file.c_str()));
        zcert_destroy(&cert);
    }
    std::string where, reason;
    bool already = false;
    ASSERT_TRUE(aKeys_Authorize(file, &where, &already, &reason)) << reason;
    EXPECT_EQ(aHANDSHAKE_DONE, handshake(uint16_t(port), &guest, own.publicKey));

    // A plain server: a CURVE client is told the mismatch too.
    zsock_t* plain = zsock_new(ZMQ_ROUTER);
    const int plainPort = zsock_bind(plain, "tcp://127.0.0.1:*");
    ASSERT_GT(plainPort, 0);
    EXPECT_EQ(aHANDSHAKE_OPEN_MISMATCH, handshake(uint16_t(plainPort), &own, own.publicKey));
    EXPECT_EQ(aHANDSHAKE_DONE, handshake(uint16_t(plainPort), nullptr, ""));
    zsock_destroy(&plain);
    // Nobody there (a port held but not listening): no answer, which is no
    // refusal.
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof any;
    ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr*>(&any), sizeof any));
    ASSERT_EQ(0, getsockname(held, reinterpret_cast<sockaddr*>(&any), &size));
    EXPECT_EQ(aHANDSHAKE_NO_ANSWER, handshake(ntohs(any.sin_port), &own, own.publicKey));
    close(held);

    zsock_destroy(&server);
    aZeroMQ_ReleaseServer();
    aZap_SetRefusalReporter(nullptr);
    setenv("HOME", savedHome.c_str(), 1);
    std::system(("rm -rf '" + home + "'").c_str());
}

}  // namespace
