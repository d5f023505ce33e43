// Reading a server's mechanism from its greeting: CURVE and NULL servers are
// told apart, nothing listening gives "", and the server sees no handshake
// start (no failed handshake is reported on its monitor).
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Lumivance2/common/aZmtpGreeting.h"

namespace {

uint32_t loopback() {
    return htonl(INADDR_LOOPBACK);
}

TEST(ZmtpGreeting, TellsTheMechanismWithoutAHandshake) {
    zsock_t* curve = zsock_new(ZMQ_ROUTER);
    zsock_t* plain = zsock_new(ZMQ_ROUTER);
    ASSERT_TRUE(curve && plain);
    zcert_t* cert = zcert_new();
    zsock_set_curve_server(curve, 1);
    zcert_apply(cert, curve);
    // Failed handshakes on the CURVE server, as its monitor reports them.
    ASSERT_EQ(0, zmq_socket_monitor(
                     zsock_resolve(curve), "inproc://greeting-test",
                     ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH));
    zsock_t* events = zsock_new_pair(">inproc://greeting-test");
    ASSERT_NE(nullptr, events);
    const int curvePort = zsock_bind(curve, "tcp://127.0.0.1:*");
    const int plainPort = zsock_bind(plain, "tcp://127.0.0.1:*");
    ASSERT_GT(curvePort, 0);
    ASSERT_GT(plainPort, 0);

    EXPECT_EQ("CURVE", aZmtpGreeting_Mechanism(loopback(), uint16_t(curvePort), 1000));
    EXPECT_EQ("NULL", aZmtpGreeting_Mechanism(loopback(), uint16_t(plainPort), 1000));
    zsock_set_rcvtimeo(events, 300);
    zmsg_t* event = zmsg_recv(events);
    EXPECT_EQ(nullptr, event) << "the server saw a handshake fail";
    zmsg_destroy(&event);

    zmq_socket_monitor(zsock_resolve(curve), nullptr, 0);
    zsock_destroy(&events);
    zsock_destroy(&curve);
    zsock_destroy(&plain);
    zcert_destroy(&cert);
    // A port held but not listening: nobody answers.
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = loopback();
    socklen_t size = sizeof any;
    ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr*>(&any), sizeof any));
    ASSERT_EQ(0, getsockname(held, reinterpret_cast<sockaddr*>(&any), &size));
    EXPECT_EQ("", aZmtpGreeting_Mechanism(loopback(), ntohs(any.sin_port), 300));
    close(held);
}

}  // namespace
