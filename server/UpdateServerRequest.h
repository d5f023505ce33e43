// Client side of the update server's query protocol. Every request is one GET
// on the base URL with an "op" parameter; every answer is text whose first
// line begins with "ok" on success. No operation throws: a failure is a false
// result and one line in the debug log (DEBUG_ServerComm).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "recovery/Fingerprint.h"

// Takes the decoded bytes of a BIRD file as its download arrives.
class BuildSink {
  public:
    virtual ~BuildSink() = default;
    // About how many bytes will come (from the announced answer length).
    virtual void Expect(size_t bytes) {}
    virtual void Write(const uint8_t* bytes, size_t count) = 0;
};

class UpdateServerRequest {
  public:
    // Build-number text to version text.
    typedef std::map<std::string, std::string> BuildList;

    // Used when a request is given no base URL.
    static const char* const default_url;

    static bool ping(const std::string& url = default_url);
    // Sets `build` from answer line 2 and `firmwareName` from line 3 (each
    // only when that line is there).
    static bool QueryBuild(unsigned serial, std::string& build, std::string& firmwareName,
                           const std::string& url = default_url);
    // Sets `content` to the base64 text of the BIRD file (answer line 2).
    static bool GetBuild(unsigned serial, const std::string& firmwareName, const std::string& build,
                         std::string& content, const std::string& url = default_url,
                         bool noCal = false);
    // GetBuild for large files: the base64 text of answer line 2 is decoded
    // while it arrives and the bytes go to `sink`; nothing is kept twice.
    // True for an "ok" answer, as GetBuild. `present` tells whether line 2
    // was there, `decoded` whether it was complete, well-formed base64 (else
    // `error` says why). After a false result the bytes given to `sink` are
    // to be discarded.
    struct StreamedBuild {
        bool present = false;
        bool decoded = false;
        std::string error;
        // Line 3, when the server sends one: the build's signature file
        // (decoded). `signatureTooLarge` when the line is longer than any
        // signature file; `signature` then stays empty.
        bool signaturePresent = false;
        bool signatureTooLarge = false;
        std::string signature;
    };
    static bool GetBuildStreamed(unsigned serial, const std::string& firmwareName,
                                 const std::string& build, BuildSink& sink, StreamedBuild& result,
                                 const std::string& url = default_url, bool noCal = false);
    // Clears `list`, then fills it from the "build;version" lines.
    static bool GetBuildList(unsigned serial, BuildList& list,
                             const std::string& url = default_url);
    // Sets `serial` (line 2, hexadecimal) and `build` (line 3, decimal, 0x hex
    // or 0 octal) for a device known only by its processor fingerprint.
    static bool GetRecoveryInfo(const Fingerprint& fingerprint, uint32_t& serial, uint32_t& build,
                                const std::string& url = default_url);

    // Signed data and its signature file: answer lines 2 and 3, both base64.
    struct SignedAnswer {
        std::string data;
        std::string signature;
        bool signatureTooLarge = false;
    };
    // op=slist: the device's signed build list. False when the server has
    // none (an older server) or the answer is not one.
    static bool GetSignedList(unsigned serial, SignedAnswer& answer,
                              const std::string& url = default_url);
    // op=keys: keyring `version`. False when the server has no such keyring.
    static bool GetKeyring(uint32_t version, SignedAnswer& answer,
                           const std::string& url = default_url);
    // GetRecoveryInfo that also hands back what its signature covers (lines 2
    // and 3, each followed by "\n") and the signature file from line 4
    // (empty when there is none).
    static bool GetRecoveryInfoSigned(const Fingerprint& fingerprint, uint32_t& serial,
                                      uint32_t& build, SignedAnswer& signedPart,
                                      const std::string& url = default_url);

    // Largest signature file taken from an answer, and the bounds on the
    // signed answers; longer answers are cut off with an error.
    static constexpr size_t kMaxSignatureFile = 4096;
    static constexpr size_t kMaxSignedListBytes = 1024 * 1024;
    static constexpr size_t kMaxKeyringBytes = 64 * 1024;

    // Why the last request on this thread failed, as a short text for a
    // person ("HTTP status 500", "the server answered: error no builds",
    // "Couldn't connect to server", ...); empty after a request that worked.
    static std::string LastFailure();
    // Whether the last request of this thread reached the server (it
    // answered, even if with an error or an HTTP status other than 200).
    static bool LastReached();

    // Newest version first; entries whose version is not three numbers come
    // last, in build-list order.
    static std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(
        const BuildList& list);
    // The three parts of "major.minor.patch", or an empty vector.
    static std::vector<std::string> SplitLumivanceVersion(const std::string& version);

    // Answer parsers, apart from the transport so that they can be tested and
    // fuzzed on their own. `body` is the complete answer text; each returns
    // false when the answer is not a usable "ok" answer for its request.
    static bool ParseOk(const std::string& body);
    static bool ParseQueryBuild(const std::string& body, std::string& build,
                                std::string& firmwareName);
    // Takes the body apart: on success `content` holds line 2 and `body` is
    // consumed (a BIRD file is large; it is moved, not copied).
    static bool ParseGetBuild(std::string& body, std::string& content);
    static bool ParseBuildList(const std::string& body, BuildList& list);
    static bool ParseRecoveryInfo(const std::string& body, uint32_t& serial, uint32_t& build);
    // "ok", base64 data (at most `maxData` bytes decoded), base64 signature.
    static bool ParseSignedAnswer(const std::string& body, size_t maxData, SignedAnswer& answer);
    // Line 4 of a recovery answer and the signed lines 2 and 3.
    static bool ParseRecoverySignature(const std::string& body, SignedAnswer& answer);
};
