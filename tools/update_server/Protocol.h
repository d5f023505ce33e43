// The query protocol on /cgi/u: one answer per request, computed from the
// query parameters and the catalog, with optional injected faults.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Catalog.h"
#include "Signer.h"

// A fault applies to one operation, or to every operation when `op` is empty.
struct Fault {
    std::string mode;
    std::string op;
};

// Modes: stall, slow (answers after 1.5 s), not-ok, http-500, empty, truncated, absurd (every
// operation by default); bad-base64, bad-length, not-bird, and with signing
// unsigned (no signature line), altered (bytes changed after signing),
// other-build (a genuine signature of another build), huge-signature (the
// download only; unsigned also for fix); replayed-list (an older list,
// sequence one lower) and expired-list (slist only).
bool ParseFault(const std::string& text, Fault& fault, std::string& error);

struct Answer {
    explicit Answer(int status_ = 200, std::string body_ = "", bool stall_ = false)
        : status(status_), body(std::move(body_)), stall(stall_) {}
    int status = 200;
    std::string body;
    bool stall = false;  // hold the connection and never answer
    // Announce the whole body, send its first half and close the connection.
    bool cutShort = false;
    // A large middle that the server keeps (a build's base64 text), sent
    // between `body` and `tail` without being copied.
    std::shared_ptr<const std::string> kept;
    std::string tail;
    size_t Size() const { return body.size() + (kept ? kept->size() : 0) + tail.size(); }
    // First line of the body, or a word for the log.
    std::string Summary() const;
};

// Decoded query parameters; a repeated key counts as a bad parameter.
typedef std::multimap<std::string, std::string> Params;

// `signer` (may be none) signs what is served; without it the server knows
// nothing of signatures (no slist, no keys, no signature lines).
Answer Respond(const Params& params, const Catalog& catalog, const std::vector<Fault>& faults,
               const Signer* signer = nullptr);
