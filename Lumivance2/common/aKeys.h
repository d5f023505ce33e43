// The user's CURVE keys for serving devices and reaching served devices.
//
// Everything lives in <home>/.morvanex/keys (folder 0700), where <home> is the
// HOME variable, or the user database's home only when HOME is unset:
//   local.cert, local.cert_secret  the user's certificate pair (secret 0600),
//                                  made on first use
//   authorized/                    public certificates of clients that the
//                                  user's servers admit (besides the user's own)
//   servers/<address>.cert         the public certificate of the server at that
//                                  dotted IPv4 address, for a client
// The files are in CZMQ's certificate format (zcert_save), which other
// ZeroMQ bindings read too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aError.h"

// Z85 texts of 40 characters.
struct aKeyPair {
    std::string publicKey;
    std::string secretKey;
};

// The keys folder of the current home ("" when no home is known).
std::string aKeys_Folder();

// The user's pair, made and saved on first use. false with a one-line reason
// when the pair can neither be read nor made (no home, a read-only home,
// unreadable files). The pair is read once per process and folder.
bool aKeys_Local(aKeyPair* out, std::string* reason);

// Public keys that a server admits: the user's own and those of the public
// certificates in authorized/ (files ending in "_secret" and files that are
// no certificate are passed over).
std::vector<std::string> aKeys_Authorized();

// The public key that a client expects from the server at address (IPv4,
// network byte order): the user's own for a loopback address (a server of
// another user is refused); otherwise the certificate given with
// aKeys_SetServerCertificate, else servers/<dotted address>.cert. false with
// a one-line reason when there is none: a server is never trusted on first
// contact.
bool aKeys_ServerKey(uint32_t address, std::string* publicKey, std::string* reason);

// A certificate file (public or secret, CZMQ format) that vouches for every
// non-loopback server this process reaches; nullptr or "" forgets it.
// aErrNotFound when the file holds no certificate (nothing changes then).
aErr aKeys_SetServerCertificate(const char* path);

// Loads the public key of a certificate file; false when it holds none.
bool aKeys_LoadPublic(const std::string& path, std::string* publicKey);

// Writes "warning: <text>" to standard error, once per process for each text.
void aKeys_WarnOnce(const std::string& text);
