/*
 * Speaks the update server's line-based protocol on top of HTTPRequest::GET. Each public call
 * builds a query whose "op" selects the request, and perform sends it, requires status 200 and
 * hands the body to a parser. An accepted answer starts with a line beginning "ok", and the
 * parsers fill their outputs only when they accept. The outcome of the latest request is kept per
 * thread for LastFailure and LastReached. BuildAnswerStream follows a streamed build download as
 * it arrives and decodes its base64 line straight into a BuildSink. Signed answers pair data with
 * a base64 signature line, and build lists can be ordered by their three-part versions.
 */
#include "UpdateServerRequest.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "Base64.h"
#include "HTTPRequest.h"
#include "app/Log.h"

// The same host as the command line's default HTTP server.
const char* const UpdateServerRequest::default_url = "http://updates.lumivance.example/cgi/u";

namespace {

// Longest firmware name that is passed back to the server in a request.
constexpr size_t kMaxFirmwareName = 256;

// The non-empty lines of an answer, split at "\n"; a "\r" stays in its line.
std::vector<std::string_view> splitLines(std::string_view body, size_t maxLines = SIZE_MAX) {
    // Stops once maxLines lines are taken, so a parser that needs only the first lines does not
    // scan a large body. Empty lines are skipped, so "ok\n\nX" gives "ok" and "X" and line indices
    // count only non-empty lines. Text after the last "\n" is a line too.
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < body.size() && lines.size() < maxLines) {
        size_t end = body.find('\n', pos);
        if (end == std::string_view::npos) end = body.size();
        if (end > pos) lines.push_back(body.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

bool beginsWithOk(const std::vector<std::string_view>& lines) {
    // Only the first two characters count, so "ok\r" and "okay" are accepted alike.
    return !lines.empty() && lines[0].size() >= 2 && lines[0][0] == 'o' && lines[0][1] == 'k';
}

// A firmware name goes back into a request unencoded, so it must not carry
// characters that would change that request.
bool usableFirmwareName(std::string_view name) {
    // Besides the length cap, this refuses control characters, space, bytes above 0x7E, and the
    // three characters that would start a new parameter, a fragment or a query. '=' and '%' pass.
    if (name.size() > kMaxFirmwareName) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7F || c == '&' || c == '#' || c == '?') return false;
    return true;
}

// Unsigned conversion that stops at the first character that does not fit
// the base; a value that does not fit in 32 bits is refused.
bool toUint32(std::string_view text, int base, uint32_t& value) {
    // strtoull needs a terminated string and a string_view need not end in one, hence the copy.
    // Conversion stops at the first character that does not fit, so a trailing "\r" is ignored and
    // text with no digits converts to 0. In base 16, "100000000" is 2^32 and is refused.
    const std::string copy(text);
    errno = 0;
    const unsigned long long v = std::strtoull(copy.c_str(), nullptr, base);
    // A minus sign makes strtoull negate, which also lands above 32 bits.
    if (errno == ERANGE || v > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Pieces of `line` between the separators, empty pieces dropped.
std::vector<std::string_view> tokens(std::string_view line, const char* separators, size_t max) {
    // At most max pieces are taken and the rest of the line is ignored: "b1;1.2.3;x" with max 2
    // gives "b1" and "1.2.3".
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (out.size() < max) {
        pos = line.find_first_not_of(separators, pos);
        if (pos == std::string_view::npos) break;
        size_t end = line.find_first_of(separators, pos);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// Kept per thread, so LastFailure and LastReached report the latest request made on the calling
// thread, and requests on other threads do not overwrite them.
thread_local std::string lastFailure;
thread_local bool lastReached = false;

// The first line of an answer, cut short, for a failure text.
std::string firstLine(const std::string& body) {
    // Without a "\n", find gives npos and the min keeps 80 characters; substr stops at the end of
    // a shorter body. Control and non-ASCII bytes become '?', so a line's "\r" shows as '?'.
    std::string line = body.substr(0, std::min(body.find('\n'), size_t(80)));
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    return line;
}

// One request of the protocol: GET, status check, then the answer parser.
template <typename Parser>
bool perform(const char* name, const std::string& url, const HTTPRequest::Query& query,
             Parser parse, BodySink* sink = nullptr, size_t maxBodyBytes = 0) {
    // Cleared first so that both values always belong to this request.
    lastFailure.clear();
    lastReached = false;
    try {
        HTTPResponse response = HTTPRequest::GET(url, query, sink, maxBodyBytes);
        // Reached means GET returned with some HTTP status. A transport failure, a stop or a
        // too-large answer throws before this line and leaves it false.
        lastReached = true;
        // With a sink, the body has already been handed to it by the time the status is checked,
        // and that holds for a non-200 answer too.
        if (response.get_status() != 200) {
            lastFailure = "HTTP status " + std::to_string(response.get_status());
            if (std::strcmp(name, "ping") == 0)
                Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n",
                         static_cast<int>(response.get_status()), response.get_response().c_str());
            else
                Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name,
                         static_cast<int>(response.get_status()), response.get_response().c_str());
            return false;
        }
        // Taken before parsing, because a parser may move the body away, as ParseGetBuild does.
        const std::string head = firstLine(response.get_response());
        if (!parse(response.get_response())) {
            Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
                     response.get_request().c_str());
            lastFailure = head.empty() ? std::string("the server answered nothing")
                                       : "the server answered: " + head;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        lastFailure = e.what();
        return false;
    }
}

// Follows a download answer as it arrives: the "ok" line, then line 2
// decoded from base64 straight into the sink.
class BuildAnswerStream : public BodySink {
  public:
    explicit BuildAnswerStream(BuildSink& sink) : sink_(sink) {}

    // The announced length covers the whole answer, not only the base64 line, so length/4*3 is an
    // upper bound on the decoded size: an announced 4000 bytes gives at most 3000.
    void Expect(uint64_t length) override { sink_.Expect(static_cast<size_t>(length / 4 * 3)); }

    void Write(const char* bytes, size_t count) override {
        size_t i = 0;
        // Once the state is kDone, the rest of this write and all later writes are ignored.
        while (i < count && state_ != kDone) {
            const char c = bytes[i];
            switch (state_) {
                case kFirstLine:
                    if (c == '\n') {
                        // A "\n" with nothing before it keeps the state, so leading empty lines
                        // are skipped, as splitLines does. A first line that is not "ok" ends the
                        // stream at once, and the parser in GetBuildStreamed then refuses the
                        // answer.
                        if (lineLength_ > 0) state_ = ok() ? kGap : kDone;
                    } else if (lineLength_++ < 2) {
                        head_[lineLength_ - 1] = c;
                    }
                    ++i;
                    break;
                case kGap:
                    // Empty lines are consumed here. The first other character is left unconsumed,
                    // so the next round hands it to kContent.
                    if (c == '\n') {
                        ++i;
                    } else {
                        state_ = kContent;
                        present_ = true;
                    }
                    break;
                case kContent: {
                    // The line may end in a later write: when this piece has no "\n", all of the
                    // rest is decoded now. The "\n" itself is left for kSignatureGap, which
                    // consumes it.
                    const char* end = static_cast<const char*>(memchr(bytes + i, '\n', count - i));
                    const size_t n = end ? static_cast<size_t>(end - (bytes + i)) : count - i;
                    decode(bytes + i, n);
                    i += n;
                    if (end) state_ = kSignatureGap;
                    break;
                }
                case kSignatureGap:
                    if (c == '\n') {
                        ++i;
                    } else {
                        state_ = kSignature;
                        signaturePresent_ = true;
                    }
                    break;
                case kSignature: {
                    // Kept only up to the longest text a signature file can
                    // have; the rest of an endless line is counted, not kept.
                    const char* end = static_cast<const char*>(memchr(bytes + i, '\n', count - i));
                    const size_t n = end ? static_cast<size_t>(end - (bytes + i)) : count - i;
                    // Once the signature is too large it stays so and nothing more is appended,
                    // though the text already kept stays in signature_.
                    const size_t room = kMaxSignatureText > signature_.size()
                                            ? kMaxSignatureText - signature_.size()
                                            : 0;
                    if (n > room) signatureTooLarge_ = true;
                    if (!signatureTooLarge_) signature_.append(bytes + i, n);
                    i += n;
                    // Anything after the signature line is ignored.
                    if (end) state_ = kDone;
                    break;
                }
                case kDone:
                    break;
            }
        }
    }

    bool ok() const { return lineLength_ >= 2 && head_[0] == 'o' && head_[1] == 'k'; }
    bool present() const { return present_; }
    Base64::StreamDecoder& decoder() { return decoder_; }
    bool signaturePresent() const { return signaturePresent_; }
    bool signatureTooLarge() const { return signatureTooLarge_; }
    // The decoded signature file; empty when line 3 was not base64.
    std::string signature() const {
        std::string text = signature_;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        // An over-long line and a line that is not base64 both give ""; GetBuildStreamed tells
        // them apart through signatureTooLarge().
        if (signatureTooLarge_ || !Base64::DecodeInPlace(text)) return "";
        return text;
    }

  private:
    // Bytes reach the sink as each piece decodes, so the sink may already hold part of the content
    // when a later piece fails. After a failure, later pieces are dropped.
    void decode(const char* text, size_t n) {
        if (decoder_.Failed() || n == 0) return;
        scratch_.resize(Base64::StreamDecoder::MaxOutput(n));
        const size_t produced = decoder_.Feed(text, n, scratch_.data());
        if (produced) sink_.Write(scratch_.data(), produced);
    }

    // The base64 length of the largest signature file, rounded up to whole groups, plus one for a
    // "\r" that signature() strips. Example: a 1000-byte limit allows 1336 + 1 characters.
    static constexpr size_t kMaxSignatureText =
        (UpdateServerRequest::kMaxSignatureFile + 2) / 3 * 4 + 1;
    // The answer's lines in order: the ok line, empty lines, the content line, empty lines, then
    // the signature line. kDone ignores everything after.
    enum State { kFirstLine, kGap, kContent, kSignatureGap, kSignature, kDone };
    BuildSink& sink_;
    bool signaturePresent_ = false;
    bool signatureTooLarge_ = false;
    std::string signature_;
    State state_ = kFirstLine;
    size_t lineLength_ = 0;
    char head_[2] = {0, 0};
    bool present_ = false;
    Base64::StreamDecoder decoder_;
    std::vector<uint8_t> scratch_;
};

}  // namespace

// Only the first non-empty line is split off and examined.
bool UpdateServerRequest::ParseOk(const std::string& body) {
    return beginsWithOk(splitLines(body, 1));
}

bool UpdateServerRequest::ParseQueryBuild(const std::string& body, std::string& build,
                                          std::string& firmwareName) {
    const auto lines = splitLines(body, 3);
    if (!beginsWithOk(lines)) return false;
    std::string_view name;
    if (lines.size() > 2) {
        name = lines[2].substr(0, lines[2].find('\r'));
        // The name is checked before either output is assigned, so a refused name leaves build and
        // firmwareName as they were.
        if (!usableFirmwareName(name)) {
            Log::log(DEBUG_ServerComm, "QueryBuild: unusable firmware name [%.40s]\n",
                     std::string(name).c_str());
            return false;
        }
    }
    if (lines.size() > 1) build.assign(lines[1]);
    if (lines.size() > 2) firmwareName.assign(name);
    return true;
}

bool UpdateServerRequest::ParseGetBuild(std::string& body, std::string& content) {
    const auto lines = splitLines(body, 2);
    if (!beginsWithOk(lines)) return false;
    // content is emptied first, so an answer of only "ok" yields empty content.
    content.clear();
    if (lines.size() > 1) {
        // Cut the body down to line 2 in place and hand the buffer over.
        const size_t start = static_cast<size_t>(lines[1].data() - body.data());
        const size_t length = lines[1].size();
        // Cutting the tail first leaves erase fewer bytes to move. The buffer then moves into
        // content without copying the text.
        body.resize(start + length);
        body.erase(0, start);
        content = std::move(body);
        // Leaves body empty instead of in the unspecified moved-from state.
        body.clear();
    }
    return true;
}

bool UpdateServerRequest::ParseBuildList(const std::string& body, BuildList& list) {
    // The list is cleared before the ok check, so a refused answer also leaves an empty list.
    list.clear();
    const auto lines = splitLines(body);
    if (!beginsWithOk(lines)) return false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string line(lines[i]);
        // Lines shorter than 3 characters, such as a lone "\r", are skipped.
        if (line.size() < 3) continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
        // "\r" is a separator, so a line end's "\r" never reaches build or version. A line without
        // ';' gives an empty version.
        const auto pieces = tokens(line, ";\r\n", 2);
        if (pieces.empty()) continue;
        const std::string build(pieces[0]);
        const std::string version = pieces.size() > 1 ? std::string(pieces[1]) : std::string();
        list.emplace(build, version);  // an existing key keeps its first value
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build.c_str(),
                 version.c_str());
    }
    return true;
}

bool UpdateServerRequest::ParseRecoveryInfo(const std::string& body, uint32_t& serial,
                                            uint32_t& build) {
    const auto lines = splitLines(body, 3);
    if (!beginsWithOk(lines)) return false;
    // Starting from the callers' values lets a missing line keep its value. Both lines are
    // converted before either output is assigned, so a refused answer changes neither. Example:
    // "ok\n1A2B\n0x2A" gives serial 0x1A2B and build 42, since base 0 takes the "0x" prefix.
    uint32_t s = serial, b = build;
    if (lines.size() > 1 && !toUint32(lines[1], 16, s)) {
        Log::log(DEBUG_ServerComm, "GetRecoveryInfo: serial number out of range [%.20s]\n",
                 std::string(lines[1]).c_str());
        return false;
    }
    if (lines.size() > 2 && !toUint32(lines[2], 0, b)) {
        Log::log(DEBUG_ServerComm, "GetRecoveryInfo: build number out of range [%.20s]\n",
                 std::string(lines[2]).c_str());
        return false;
    }
    serial = s;
    build = b;
    const std::string l1(lines[0]), l2(lines.size() > 1 ? lines[1] : ""),
        l3(lines.size() > 2 ? lines[2] : "");
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", l1.c_str(),
             l2.c_str(), l3.c_str());
    return true;
}

// Gives eight upper-case hex digits, zero-filled: 26 gives "0000001A".
static std::string hex8(unsigned value) {
    char text[16];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

std::string UpdateServerRequest::LastFailure() {
    return lastFailure;
}

bool UpdateServerRequest::LastReached() {
    return lastReached;
}

bool UpdateServerRequest::ping(const std::string& url) {
    return perform("ping", url, {{"op", "hi"}, {"rv", "2"}},
                   [](std::string& body) { return ParseOk(body); });
}

bool UpdateServerRequest::QueryBuild(unsigned serial, std::string& build, std::string& firmwareName,
                                     const std::string& url) {
    return perform("QueryBuild", url, {{"op", "qu"}, {"sn", hex8(serial)}},
                   [&](std::string& body) { return ParseQueryBuild(body, build, firmwareName); });
}

bool UpdateServerRequest::GetBuild(unsigned serial, const std::string& firmwareName,
                                   const std::string& build, std::string& content,
                                   const std::string& url, bool noCal) {
    // The map orders the parameters by key on the wire, whatever order they are written in here.
    const HTTPRequest::Query query = {{"bld", build},
                                      {"fw", firmwareName},
                                      {"no_cal", noCal ? "true" : "false"},
                                      {"op", "bird"},
                                      {"sn", hex8(serial)}};
    return perform("GetBuild", url, query,
                   [&](std::string& body) { return ParseGetBuild(body, content); });
}

bool UpdateServerRequest::GetBuildStreamed(unsigned serial, const std::string& firmwareName,
                                           const std::string& build, BuildSink& sink,
                                           StreamedBuild& result, const std::string& url,
                                           bool noCal) {
    const HTTPRequest::Query query = {{"bld", build},
                                      {"fw", firmwareName},
                                      {"no_cal", noCal ? "true" : "false"},
                                      {"op", "bird"},
                                      {"sn", hex8(serial)}};
    // The stream lives outside perform so its state can be read after the transfer. With a sink
    // the body keeps only its first kSinkHeadBytes, so the parser ignores the body and asks the
    // stream instead.
    BuildAnswerStream stream(sink);
    result = StreamedBuild();
    const bool ok = perform(
        "GetBuild", url, query, [&](std::string&) { return stream.ok(); }, &stream);
    // On failure, result stays as it was just reset, though the sink may already have received
    // bytes.
    if (!ok) return false;
    result.present = stream.present();
    // Finish runs only when a content line came; a missing line leaves decoded false with no error
    // text.
    result.decoded = result.present && stream.decoder().Finish();
    if (result.present && !result.decoded) result.error = stream.decoder().Error();
    result.signaturePresent = stream.signaturePresent();
    result.signatureTooLarge = stream.signatureTooLarge();
    if (result.signaturePresent) {
        result.signature = stream.signature();
        // Line 3 that is no base64 is a signature that cannot be read: it is
        // kept as the text that came, which no signature check accepts.
        if (result.signature.empty() && !result.signatureTooLarge)
            result.signature = "(not base64)";
    }
    return true;
}

namespace {

// A signature line of an answer into `out`: decoded, too large (past the
// largest signature file), or kept as a text that no signature check
// accepts when it is no base64.
void takeSignatureLine(std::string signature, UpdateServerRequest::SignedAnswer& out) {
    // DecodedLength gives 0 for a length that is not a multiple of 4, so such a line passes the
    // size check and ends up as "(not base64)". A signature that is too large leaves out.signature
    // empty.
    if (!signature.empty() && signature.back() == '\r') signature.pop_back();
    if (Base64::DecodedLength(signature.data(), signature.size()) >
        UpdateServerRequest::kMaxSignatureFile)
        out.signatureTooLarge = true;
    else if (Base64::DecodeInPlace(signature))
        out.signature = std::move(signature);
    else
        out.signature = "(not base64)";
}

}  // namespace

bool UpdateServerRequest::ParseSignedAnswer(const std::string& body, size_t maxData,
                                            SignedAnswer& answer) {
    // Exactly three lines: an empty list is an empty line 2, so empty lines
    // count here.
    std::string_view rest(body);
    std::string_view lines[3];
    for (int i = 0; i < 3; ++i) {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos && i < 2) return false;
        lines[i] = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // Unlike beginsWithOk, this looks at the very first line, so a leading empty line refuses the
    // answer.
    if (lines[0].size() < 2 || lines[0][0] != 'o' || lines[0][1] != 'k') return false;
    std::string data(lines[1]);
    if (!data.empty() && data.back() == '\r') data.pop_back();
    if (Base64::DecodedLength(data.data(), data.size()) > maxData ||
        !Base64::DecodeInPlace(data))
        return false;
    // out is built apart and moved in only on success, so a refused answer leaves answer
    // unchanged. A bad signature line does not refuse the answer.
    SignedAnswer out;
    out.data = std::move(data);
    takeSignatureLine(std::string(lines[2]), out);
    answer = std::move(out);
    return true;
}

bool UpdateServerRequest::ParseRecoverySignature(const std::string& body, SignedAnswer& answer) {
    // The signature covers lines 2 and 3 exactly as received (a "\r" stays).
    const auto lines = splitLines(body, 4);
    if (!beginsWithOk(lines)) return false;
    SignedAnswer out;
    // Each data line gets its "\n" back, so for "ok\nA\r\nB\r\nS" the data is "A\r\nB\r\n".
    for (size_t i = 1; i < 3 && i < lines.size(); ++i) out.data += std::string(lines[i]) + "\n";
    // Without a fourth line, the signature stays empty and signatureTooLarge stays false.
    if (lines.size() > 3) takeSignatureLine(std::string(lines[3]), out);
    answer = std::move(out);
    return true;
}

bool UpdateServerRequest::GetSignedList(unsigned serial, SignedAnswer& answer,
                                        const std::string& url) {
    // Base64 text of the largest list, its signature and the line ends.
    const size_t bound = kMaxSignedListBytes / 3 * 4 + 16 * 1024;
    // The bound caps the raw answer at n/3*4 base64 characters for n data bytes, plus 16 KiB for
    // the ok line, the signature line and the line ends. A 3 MiB list allows 4 MiB + 16 KiB.
    return perform(
        "GetSignedList", url, {{"op", "slist"}, {"sn", hex8(serial)}},
        [&](std::string& body) { return ParseSignedAnswer(body, kMaxSignedListBytes, answer); },
        nullptr, bound);
}

bool UpdateServerRequest::GetKeyring(uint32_t version, SignedAnswer& answer,
                                     const std::string& url) {
    // Applies the same bound rule as GetSignedList, sized for the keyring.
    const size_t bound = kMaxKeyringBytes / 3 * 4 + 16 * 1024;
    return perform(
        "GetKeyring", url, {{"op", "keys"}, {"v", std::to_string(version)}},
        [&](std::string& body) { return ParseSignedAnswer(body, kMaxKeyringBytes, answer); },
        nullptr, bound);
}

bool UpdateServerRequest::GetBuildList(unsigned serial, BuildList& list, const std::string& url) {
    // Cleared here as well as in the parser, so a transport failure also leaves an empty list.
    list.clear();
    return perform("GetBuildList", url, {{"op", "builds"}, {"sn", hex8(serial)}},
                   [&](std::string& body) { return ParseBuildList(body, list); });
}

bool UpdateServerRequest::GetRecoveryInfo(const Fingerprint& fingerprint, uint32_t& serial,
                                          uint32_t& build, const std::string& url) {
    // Writes four words as eight hex digits each, joined by an already-encoded space ("%%20"
    // prints "%20"), because BuildRequest encodes nothing. The result is 41 characters, well
    // within the buffer.
    char fp[64];
    snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint.words[0],
             fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]);
    return perform("GetRecoveryInfo", url, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}},
                   [&](std::string& body) { return ParseRecoveryInfo(body, serial, build); });
}

bool UpdateServerRequest::GetRecoveryInfoSigned(const Fingerprint& fingerprint, uint32_t& serial,
                                                uint32_t& build, SignedAnswer& signedPart,
                                                const std::string& url) {
    char fp[64];
    snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint.words[0],
             fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]);
    return perform("GetRecoveryInfo", url, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}},
                   [&](std::string& body) {
                       // The signed part is parsed first, so when the serial or build line is then
                       // refused, signedPart has already been assigned.
                       return ParseRecoverySignature(body, signedPart) &&
                              ParseRecoveryInfo(body, serial, build);
                   });
}

std::vector<std::string> UpdateServerRequest::SplitLumivanceVersion(const std::string& version) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (true) {
        const size_t dot = version.find('.', pos);
        parts.push_back(
            version.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    if (parts.size() != 3) parts.clear();
    return parts;
}

namespace {

// The version as three 8-bit numbers; false when it is not three numbers.
bool parseVersion(const std::string& version, uint8_t out[3]) {
    const auto parts = UpdateServerRequest::SplitLumivanceVersion(version);
    if (parts.size() != 3) return false;
    try {
        // stoi skips leading spaces and stops at the first non-digit, so "3rc" reads as 3. A piece
        // with no digits, such as an empty one, throws and the version is refused.
        for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(std::stoi(parts[i]));
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
                 e.what());
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const BuildList& list) {
    // Each entry is parsed once; entries without a usable version are kept
    // behind the others in build-list order, so the order is a consistent one.
    struct Entry {
        std::pair<std::string, std::string> build;
        bool valid;
        uint8_t version[3];
    };
    std::vector<Entry> entries;
    entries.reserve(list.size());
    for (const auto& item : list) {
        Entry e{item, false, {0, 0, 0}};
        e.valid = parseVersion(item.second, e.version);
        entries.push_back(std::move(e));
    }
    // Usable versions come first, newest first, because the comparison is reversed; 1.10.0
    // precedes 1.9.3 since 10 > 9 as numbers. Unusable entries compare equal, and stable_sort
    // keeps them, like equal versions, in the order the list yields them.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.valid != b.valid) return a.valid;
        if (!a.valid) return false;
        return std::lexicographical_compare(b.version, b.version + 3, a.version, a.version + 3);
    });
    std::vector<std::pair<std::string, std::string>> sorted;
    sorted.reserve(entries.size());
    // The builds are moved out and the parsed versions are dropped.
    for (auto& e : entries) sorted.push_back(std::move(e.build));
    return sorted;
}
