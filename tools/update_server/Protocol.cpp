/*
 * Turns one decoded query on /cgi/u into an Answer. Respond checks the op, picks the fault mode
 * that applies to it and handles the faults that replace any answer. It then calls answer, which
 * either produces the reply itself (hi, fix, qu, builds) or passes it to download, signedList or
 * keyring. Each of these reads the Catalog afresh and adds signatures when a Signer is given. The
 * mode string travels down so each operation can bend its own output, and ParseFault checks
 * --fault texts against the same mode sets at startup.
 */
#include "Protocol.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "server/Base64.h"
#include "signing/Comments.h"
#include "signing/Minisign.h"
#include "signing/Trust.h"

namespace {

// The operations Respond accepts; ParseFault also checks a fault's op against this set.
const std::set<std::string> kOps = {"hi", "qu", "bird", "builds", "fix", "slist", "keys"};
// Modes Respond handles for any operation: stall, slow, not-ok, http-500 and empty act before the
// operation runs, while truncated and absurd reach the operations themselves.
const std::set<std::string> kEveryOpModes = {"stall", "slow",      "not-ok", "http-500",
                                             "empty", "truncated", "absurd"};
const std::set<std::string> kDownloadModes = {"bad-base64", "bad-length", "not-bird",
                                              "altered",    "other-build", "huge-signature"};
const std::set<std::string> kListModes = {"replayed-list", "expired-list"};

// Protocol errors still go out with HTTP 200; the client tells them apart by the first line,
// "error ..." instead of "ok".
Answer error(const std::string& text) {
    return Answer{200, "error " + text + "\n", false};
}

// The single value of `key`; false when missing or given twice.
bool single(const Params& params, const std::string& key, std::string& value) {
    // Params is a multimap, so a key given twice counts 2 and is rejected like a missing one.
    if (params.count(key) != 1) return false;
    value = params.find(key)->second;
    return true;
}

// The length is checked before scanning; the cast to unsigned char keeps isxdigit defined for
// bytes above 127.
bool hexDigits(const std::string& text, size_t count) {
    if (text.size() != count) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Exactly 8 hex digits.
bool parseSerial(const std::string& text, uint32_t& serial) {
    if (!hexDigits(text, 8)) return false;
    // Eight hex digits always fit in 32 bits, so strtoul cannot overflow; e.g. "0000ABCD" gives
    // 0xABCD.
    serial = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

// 1 to 10 decimal digits that fit in 32 bits.
bool parseBuild(const std::string& text, uint32_t& build) {
    // Ten digits can exceed 32 bits (up to 9999999999), so the value is summed in 64 bits and
    // checked afterwards: "4294967296" fails, "4294967295" passes. Leading zeros are allowed, so
    // "007" gives 7.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    build = static_cast<uint32_t>(v);
    return true;
}

// Four groups of 8 hex digits separated by single spaces.
bool parseFingerprint(const std::string& text, uint32_t words[4]) {
    // 35 = 4 groups of 8 plus 3 spaces; group i starts at i*9 and its separator sits at i*9+8,
    // e.g. the second group spans 9..16 with a space at 17.
    if (text.size() != 35) return false;
    for (int i = 0; i < 4; ++i) {
        const std::string group = text.substr(static_cast<size_t>(i) * 9, 8);
        if (!hexDigits(group, 8) || (i < 3 && text[static_cast<size_t>(i) * 9 + 8] != ' '))
            return false;
        words[i] = static_cast<uint32_t>(std::strtoul(group.c_str(), nullptr, 16));
    }
    return true;
}

// Line 3 of a download: the base64 of the build's signature file.
std::string signatureLine(const Catalog& catalog, const Signer& signer, uint32_t serial,
                          uint32_t build, const std::string& path, const std::string& bytes,
                          const std::string& mode) {
    std::string sig;
    // Takes the first readable build with another number, in ascending order; only when there is
    // none does it sign this build's own bytes with the comment's build number set to build+1.
    if (mode == "other-build") {
        // A genuine signature, but of another build of the device.
        for (const auto& other : catalog.Builds(serial)) {
            std::string otherBytes;
            if (other.first != build && Catalog::ReadFile(other.second, otherBytes)) {
                sig = signer.BuildSignature(other.second, otherBytes);
                break;
            }
        }
        if (sig.empty()) sig = signer.BuildSignature(path, bytes, build + 1);
    } else {
        sig = signer.BuildSignature(path, bytes);
    }
    // Pads the signature text with 8192 '#' characters and a newline before encoding, so the third
    // line grows past 10 KiB of base64.
    if (mode == "huge-signature") sig += std::string(8192, '#') + "\n";
    // An empty signature gives an empty line, which download then leaves out.
    return sig.empty() ? "" : signing::toBase64(sig);
}

Answer download(const Params& params, const Catalog& catalog, const std::string& mode,
                const Signer* signer) {
    std::string sn, bld, fw, noCal;
    uint32_t serial = 0, build = 0;
    if (!single(params, "sn", sn) || !parseSerial(sn, serial)) return error("bad parameter sn");
    if (!single(params, "bld", bld) || !parseBuild(bld, build)) return error("bad parameter bld");
    if (!single(params, "fw", fw)) return error("bad parameter fw");
    if (!single(params, "no_cal", noCal) || (noCal != "true" && noCal != "false"))
        return error("bad parameter no_cal");
    // fw must equal what FirmwareName reports for this serial, so a request naming another
    // firmware is refused before any build lookup.
    if (fw != catalog.FirmwareName(serial)) return error("unknown firmware " + fw);
    const auto builds = catalog.Builds(serial);
    const auto found = builds.find(build);
    if (found == builds.end())
        return error("no build " + bld + " for " + Catalog::SerialName(serial));
    // Without a fault that changes the text, the kept text is sent, with a
    // signature published beside the build (or none).
    if (mode.empty() || mode == "unsigned") {
        std::string published;
        // The published signature is attached only without a fault; with unsigned, or with no
        // signer, the text goes out with no third line.
        const bool withSignature = signer && mode.empty();
        // With a signer and no fault this path is taken only when NNN.bird.minisig is readable
        // within 1 MiB; otherwise control falls through and signatureLine signs the build now.
        if (!withSignature ||
            signing::readSmallFile(found->second + ".minisig", 1u << 20, published)) {
            // The encoded text is shared with the cache by pointer; body holds "ok\n" and tail the
            // closing newline plus any signature line.
            auto text = Catalog::EncodedFile(found->second);
            if (!text) return error("cannot read build " + bld);
            Answer a{200, "ok\n", false};
            a.kept = std::move(text);
            a.tail = "\n";
            if (withSignature && !published.empty()) a.tail += signing::toBase64(published) + "\n";
            return a;
        }
    }
    // Faulty or freshly signed answers read and encode the raw bytes here, because the bytes or
    // the text are changed before sending.
    std::string bytes;
    if (!Catalog::ReadFile(found->second, bytes)) return error("cannot read build " + bld);

    // The signature is made from the unchanged bytes, before altered, not-bird and absurd rewrite
    // them, so those modes send content the signature line does not cover.
    const std::string sigLine =
        signer && mode != "unsigned"
            ? signatureLine(catalog, *signer, serial, build, found->second, bytes, mode)
            : "";
    // Still a loadable BIRD file, but not the bytes that were signed: the
    // header's second version byte changes (it stays non-zero).
    if (mode == "altered" && bytes.size() > 6) bytes[5] = char(bytes[5] == 0x02 ? 0x03 : 0x02);
    if (mode == "not-bird") bytes = "This is not a firmware image.\n";
    if (mode == "absurd")
        bytes = std::string("bird\x01\x01", 6) + std::string(64, '\xA5');  // no zlib stream
    // The answer is built in one buffer: "ok\n", the base64 text, "\n".
    Answer a{200, "ok\n", false};
    // Counts "ok\n" (3), the padded base64 of n bytes (ceil(n/3)*4, e.g. 100 bytes give 136), a
    // newline, then the signature line and its newline, so the appends below need no reallocation.
    a.body.reserve(3 + (bytes.size() + 2) / 3 * 4 + 1 + sigLine.size() + 1);
    Base64::EncodeAppend(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), a.body);
    // text is the number of base64 characters after "ok\n"; the faults below edit only that span.
    const size_t text = a.body.size() - 3;
    // Puts '*', outside the base64 alphabet, in the middle: with 136 characters it lands at body
    // index 71.
    if (mode == "bad-base64" && text > 0) a.body[3 + text / 2] = '*';
    // Drops the last character, so the text length is no longer a multiple of 4.
    if (mode == "bad-length" && text > 0) a.body.pop_back();
    // Keeps text/8 whole 4-character groups: 136 characters become 68, which still decode, to 51
    // bytes. For bird, truncated acts here instead of through cutShort.
    if (mode == "truncated") a.body.resize(3 + text / 8 * 4);  // valid base64 of half the file
    a.body += "\n";
    if (!sigLine.empty()) a.body += sigLine + "\n";
    return a;
}

// The device's list data: "build;version;sec" per build.
std::string listData(const Catalog& catalog, uint32_t serial, bool dropNewest) {
    // Builds is ordered by number, so the last entry is the newest; replayed-list removes it.
    auto builds = catalog.Builds(serial);
    if (dropNewest && !builds.empty()) builds.erase(std::prev(builds.end()));
    std::string data;
    for (const auto& b : builds) {
        std::string secText;
        uint64_t sec = 0;
        // The .sec path replaces the 5-character ".bird" suffix, e.g. 12.bird gives 12.sec; after
        // trailing CR/LF are trimmed, a missing or non-numeric file gives 0.
        if (Catalog::ReadFile(b.second.substr(0, b.second.size() - 5) + ".sec", secText)) {
            while (!secText.empty() && (secText.back() == '\n' || secText.back() == '\r'))
                secText.pop_back();
            if (!signing::parseDecimal(secText, 0xFFFFFFFFull, sec)) sec = 0;
        }
        // One line per build, e.g. "12;1.4.0;3", or "12;;3" when the file has no version text.
        data += std::to_string(b.first) + ";" + Catalog::Version(b.second) + ";" +
                std::to_string(sec) + "\n";
    }
    return data;
}

Answer signedList(uint32_t serial, const Catalog& catalog, const Signer& signer,
                  const std::string& mode) {
    signing::ListComment c;
    c.serial = serial;
    c.seq = Signer::ListSequence(catalog, catalog.Root(), serial);
    // A shift of -9999 days puts the expiry far in the past: with 7 list days, 9992 days ago.
    c.expires = signer.Expires(mode == "expired-list" ? -9999 : 0);
    const bool replay = mode == "replayed-list";
    // The list looks one step older: its sequence is lowered by one unless already 0 and its
    // newest build is missing, yet it is freshly signed.
    if (replay && c.seq > 0) --c.seq;
    const std::string data = listData(catalog, serial, replay);
    const std::string sig = signer.ListSignature(data, signing::listComment(c));
    return Answer{200, "ok\n" + signing::toBase64(data) + "\n" + signing::toBase64(sig) + "\n",
                  false};
}

Answer keyring(const Params& params, const Signer& signer) {
    std::string v;
    uint32_t version = 0;
    // v is parsed like a build number but 0 is refused; leading zeros are dropped in the path, so
    // v=007 reads 7.keys.
    if (!single(params, "v", v) || !parseBuild(v, version) || version == 0)
        return error("bad parameter v");
    std::string data, sig;
    const std::string path = signer.KeyringDir() + "/" + std::to_string(version) + ".keys";
    // Both the keyring and its signature must be readable; without --keyrings the directory is
    // empty and every request is refused.
    if (signer.KeyringDir().empty() || !Catalog::ReadFile(path, data) ||
        !Catalog::ReadFile(path + ".minisig", sig))
        return error("no keyring " + v);
    return Answer{200, "ok\n" + signing::toBase64(data) + "\n" + signing::toBase64(sig) + "\n",
                  false};
}

Answer answer(const std::string& op, const Params& params, const Catalog& catalog,
              const std::string& mode, const Signer* signer) {
    if (op == "hi") return Answer{200, "ok\n", false};
    // A server without keys knows nothing of these.
    if ((op == "slist" || op == "keys") && (!signer || !signer->SignsLists()))
        return error("unknown operation");
    if (op == "keys") return keyring(params, *signer);

    if (op == "fix") {
        std::string fp, brief;
        uint32_t words[4];
        if (!single(params, "fp", fp) || !parseFingerprint(fp, words))
            return error("bad parameter fp");
        if (params.count("brief") > 1) return error("bad parameter brief");
        // absurd answers before any lookup, so it holds even for unknown fingerprints.
        if (mode == "absurd") return Answer{200, "ok\nFFFFFFFFFFFF\n0x1FFFFFFFF\n", false};
        const auto recovery = catalog.LookupFingerprint(words);
        if (!recovery) return error("unknown fingerprint");
        uint32_t build = recovery->build;
        // Build 0 from fingerprints.txt means the newest build, resolved now from the catalog.
        if (build == 0) {
            const auto builds = catalog.Builds(recovery->serial);
            if (builds.empty())
                return error("no builds for " + Catalog::SerialName(recovery->serial));
            build = builds.rbegin()->first;
        }
        const std::string lines =
            Catalog::SerialName(recovery->serial) + "\n" + std::to_string(build) + "\n";
        std::string body = "ok\n" + lines;
        // The signature covers only the serial and build lines; its comment records the
        // fingerprint and the expiry.
        if (signer && signer->SignsLists() && mode != "unsigned") {
            signing::FixComment c;
            for (int i = 0; i < 4; ++i) c.fingerprint[size_t(i)] = words[i];
            c.expires = signer->Expires();
            body += signing::toBase64(signer->ListSignature(lines, signing::fixComment(c))) + "\n";
        }
        return Answer{200, body, false};
    }

    if (op == "bird") return download(params, catalog, mode, signer);

    std::string sn;
    uint32_t serial = 0;
    // qu, builds and slist all need a valid sn; slist gets here only after the signer check above.
    if (!single(params, "sn", sn) || !parseSerial(sn, serial)) return error("bad parameter sn");
    if (op == "slist") return signedList(serial, catalog, *signer, mode);
    if (op == "qu") {
        if (mode == "absurd")
            return Answer{200, "ok\n99999999999999999999\n" + std::string(300, 'x') + "\n", false};
        const auto builds = catalog.Builds(serial);
        if (builds.empty()) return error("no builds for " + Catalog::SerialName(serial));
        // qu answers with the newest build number and the firmware name, on separate lines.
        return Answer{200,
                      "ok\n" + std::to_string(builds.rbegin()->first) + "\n" +
                          catalog.FirmwareName(serial) + "\n",
                      false};
    }
    // builds
    if (mode == "absurd")
        return Answer{200, "ok\n99999999999999999999;999.999.999\nabc;1.2\n;;;;\n", false};
    std::string body = "ok\n";
    // One "build;version" line per build, ascending; a device without builds gets just "ok".
    for (const auto& build : catalog.Builds(serial))
        body += std::to_string(build.first) + ";" + Catalog::Version(build.second) + "\n";
    return Answer{200, body, false};
}

}  // namespace

// Splits at the first colon: "slow:qu" gives mode slow and op qu, "altered" gives no op. The mode
// must belong to a known set or be unsigned, then each family defaults or checks the op.
bool ParseFault(const std::string& text, Fault& fault, std::string& error) {
    const size_t colon = text.find(':');
    fault.mode = text.substr(0, colon);
    fault.op = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (!kEveryOpModes.count(fault.mode) && !kDownloadModes.count(fault.mode) &&
        !kListModes.count(fault.mode) && fault.mode != "unsigned") {
        error = "unknown fault mode '" + fault.mode + "'";
        return false;
    }
    if (fault.mode == "unsigned") {
        if (fault.op.empty()) fault.op = "bird";
        if (fault.op != "bird" && fault.op != "fix") {
            error = "fault 'unsigned' applies to bird and fix";
            return false;
        }
        return true;
    }
    if (kListModes.count(fault.mode)) {
        if (!fault.op.empty() && fault.op != "slist") {
            error = "fault '" + fault.mode + "' applies to the signed list (slist) only";
            return false;
        }
        // List modes always end up on slist.
        fault.op = "slist";
        return true;
    }
    if (kDownloadModes.count(fault.mode)) {
        if (!fault.op.empty() && fault.op != "bird") {
            error = "fault '" + fault.mode + "' applies to the download (bird) only";
            return false;
        }
        // Download modes are pinned to bird, which then passes the op check below.
        fault.op = "bird";
    }
    // Every-op modes may name any known op, slist and keys included; an empty op keeps them on
    // every operation.
    if (!fault.op.empty() && !kOps.count(fault.op)) {
        error = "unknown operation '" + fault.op + "'";
        return false;
    }
    return true;
}

std::string Answer::Summary() const {
    if (stall) return "stall";
    // A body without a newline is taken whole; lines over 80 characters become 80 plus "...".
    const std::string line = body.substr(0, body.find('\n'));
    return line.size() > 80 ? line.substr(0, 80) + "..." : line;
}

Answer Respond(const Params& params, const Catalog& catalog, const std::vector<Fault>& faults,
               const Signer* signer) {
    std::string op;
    // An unknown or repeated op is refused before faults are looked at, so no fault applies to it.
    if (!single(params, "op", op) || !kOps.count(op)) return error("unknown operation");
    std::string mode;
    // The last matching fault wins: with --fault stall --fault slow:qu, qu is slow and every other
    // op stalls.
    for (const Fault& f : faults)
        if (f.op.empty() || f.op == op) mode = f.mode;

    // Status 0 and no body; the HTTP handler holds the connection instead of sending this.
    if (mode == "stall") return Answer{0, "", true};
    if (mode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (mode == "not-ok") return error("injected fault");
    if (mode == "http-500") return Answer{500, "internal error\n", false};
    if (mode == "empty") return Answer{200, "", false};
    Answer a = answer(op, params, catalog, mode, signer);
    // The whole body is announced and the server sends only half of it.
    if (mode == "truncated" && op != "bird") a.cutShort = true;
    return a;
}
