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
//
// Only their owner controls them: ~/.morvanex, the keys folder, its sub-folders
// and every file read from them must belong to the user (or root) and must not
// be writable by group or others. Anything else is refused with a reason that
// names it. Files that are no certificate are passed over with one warning
// line each; the messaging library never prints about them.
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
// unreadable files) or a folder or file of it is refused (another owner,
// writable by others). The pair is read once per process and folder.
bool aKeys_Local(aKeyPair* out, std::string* reason);

// Public keys that a server admits: the user's own and those of the public
// certificates in authorized/ (files ending in "_secret" are passed over;
// a file that is no certificate gives one warning line). Refused files (and
// a refused pair) are listed in *refused when it is given, else each gives
// one warning line; a refused authorized/ folder admits nobody but the user.
std::vector<std::string> aKeys_Authorized(std::vector<std::string>* refused = nullptr);

// The public keys that a client accepts from the server at address (IPv4,
// network byte order), in the order to try them: the certificate given with
// aKeys_SetServerCertificate alone when there is one; else for a loopback
// address the user's own, then servers/<dotted address>.cert when saved (a
// server of another local user whose certificate the user trusts); else
// servers/<dotted address>.cert. false with a one-line reason when there is
// none: a server is never trusted on first contact.
bool aKeys_ServerKeys(uint32_t address, std::vector<std::string>* keys, std::string* reason);
// The first of aKeys_ServerKeys.
bool aKeys_ServerKey(uint32_t address, std::string* publicKey, std::string* reason);

// A certificate file (public or secret, CZMQ format) that vouches for every
// server this process reaches, loopback included; nullptr or "" forgets it.
// aErrNotFound when the file holds no certificate (nothing changes then).
aErr aKeys_SetServerCertificate(const char* path);

// Loads the public key of a certificate file (of any owner); false when it
// holds none.
bool aKeys_LoadPublic(const std::string& path, std::string* publicKey);

// Copies the public key of the certificate `path` into authorized/ (made
// 0700 when missing) as <name>-<key digits>.cert, written atomically. *saved
// is the file that holds it (an existing one when the key was there already,
// then *already is true). false with a one-line reason.
bool aKeys_Authorize(const std::string& path, std::string* saved, bool* already,
                     std::string* reason);
// Saves the public key of the certificate `path` as the certificate of the
// server at `address` (network byte order): servers/<dotted>.cert (servers/
// made 0700 when missing), written atomically. *replaced is true when another
// key was saved for that address before.
bool aKeys_Trust(uint32_t address, const std::string& path, std::string* saved, bool* replaced,
                 std::string* reason);

// Makes authorized/ and servers/ when missing (0700). false with a reason.
bool aKeys_MakeFolders(std::string* reason);

// Writes "warning: <text>" to standard error, once per process for each text.
void aKeys_WarnOnce(const std::string& text);
