// The process's authenticator for CURVE servers (a ZAP handler, one per
// messaging context): admits the user's own key and the keys of the
// certificates in authorized/ (aKeys_Authorized), read again whenever that
// folder changes, so a certificate added while a server runs admits its
// client from the next connection on. Every other key is refused; each
// refused key is reported once.
#pragma once

#include <cstdint>
#include <string>

// Starts the handler, or counts one more user of the running one. false with
// a one-line reason when it cannot run (a CURVE server must not start then:
// without a handler it would admit every key).
bool aZap_Hold(std::string* reason);
// One user less; the last stops the handler.
void aZap_Release();

// Who hears of refused clients: called with one line (no newline) on the
// handler's thread, once per refused key and address (the first 32 of them,
// then once more to say that no more are reported). nullptr: nobody.
void aZap_SetRefusalReporter(void (*report)(const std::string& line));

// Reports a server handshake that failed for its protocol (the value of a
// monitor's ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL), once per cause: a plain peer
// at a secured server, a peer that sealed its hello for another server key.
void aZap_ReportFailedHandshake(uint32_t protocolError);
