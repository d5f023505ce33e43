// The handshake of a client socket with a server, watched through the
// socket's monitor, so that a refused connection is told apart from a server
// that is not there: the server does not know the client's key, the server
// does not prove the key the client expects, or one side uses the open
// protocol while the other uses CURVE. The last refusal is kept for the
// program to explain.
#pragma once

#include <string>

enum aHandshakeOutcome : int {
    aHANDSHAKE_DONE = 0,
    aHANDSHAKE_NO_ANSWER = 1,      // nothing finished a handshake in time
    aHANDSHAKE_KEY_UNKNOWN = 2,    // the server does not admit the client's key
    aHANDSHAKE_SERVER_KEY = 3,     // the server did not prove the expected key
    aHANDSHAKE_OPEN_MISMATCH = 4,  // open protocol on one side, CURVE on the other
    aHANDSHAKE_NO_KEYS = 5,        // the client's keys or the server's certificate are missing
};

// Connects `socket` (a libzmq socket of CZMQ's context, prepared, not yet
// connected, used by no other thread) to `endpoint` and waits at most waitMs
// for the handshake. DONE once it is through and the socket takes a frame;
// a refusal as soon as the server has told it (a server that drops the
// handshake is given one retry); NO_ANSWER when the time is up without one.
// The socket stays connected in every case.
aHandshakeOutcome aHandshake_Connect(void* socket, const std::string& endpoint, int waitMs,
                                     bool curve);

// The refusal of the latest connection attempt of this process that was
// refused (outcome other than DONE and NO_ANSWER), with where it happened
// ("ADDRESS:PORT") and, for NO_KEYS, the reason; aHANDSHAKE_DONE when none
// since the last clear.
void aHandshake_NoteRefusal(aHandshakeOutcome outcome, const std::string& where,
                            const std::string& detail = std::string());
aHandshakeOutcome aHandshake_LastRefusal(std::string* where, std::string* detail = nullptr);
void aHandshake_ClearRefusal();

// The cause in words: "the server does not know your key", ...
const char* aHandshake_Cause(aHandshakeOutcome outcome);
