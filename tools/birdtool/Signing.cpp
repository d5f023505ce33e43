/*
 * Implements the signing commands keygen, sign, verify with a public key, and keyring on top of
 * the signing library. RunSigningCommand starts the library, parses the arguments against the
 * option list of the chosen command into Args, and hands them to one handler. Handlers read keys
 * and files through readFile, readPublic and readSecret, which turn read or parse failures into
 * runtime_error, and write their output through writeFile. A bad command line surfaces as
 * invalid_argument, while verify reports its own failures on stderr and returns 1. An unhandled
 * command name returns -1, and so does verify without -p, which leaves the header-only check to
 * the caller.
 */
#include "Signing.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

#include "firmware/BirdFile.h"
#include "signing/Comments.h"
#include "signing/Keyring.h"
#include "signing/Minisign.h"
#include "signing/Trust.h"
#include "store/AtomicFile.h"

namespace {

// Upper bound given to readFile for the file being signed or verified: 512 * 1024 * 1024 bytes.
constexpr size_t kMaxSignedFile = 512u * 1024u * 1024u;

// Callers get either the whole buffer or a runtime_error naming the path, never a partial result.
std::string readFile(const std::string& path, size_t max) {
    std::string bytes;
    if (!signing::readSmallFile(path, max, bytes))
        throw std::runtime_error("cannot read '" + path + "'");
    return bytes;
}

// Secret key files are written with mode 0600 and everything else with 0666. No error pointer is
// passed, so the message carries no system error text.
void writeFile(const std::string& path, const std::string& bytes, bool secret = false) {
    if (AtomicFile_Write(path, bytes.data(), bytes.size(), nullptr, secret ? 0600 : 0666) !=
        aErrNone)
        throw std::runtime_error("cannot write '" + path + "'");
}

// At most kMaxKeyFile bytes are read, and a parse error is prefixed with the path so the user can
// tell which key file failed.
signing::PublicKey readPublic(const std::string& path) {
    signing::PublicKey key;
    std::string error;
    if (!signing::parsePublicKeyFile(readFile(path, signing::kMaxKeyFile), key, error))
        throw std::runtime_error(path + ": " + error);
    return key;
}

// Fills the caller's key in place and throws with the path prefixed on any read or parse failure.
void readSecret(const std::string& path, signing::SecretKey& key) {
    std::string error;
    if (!signing::parseSecretKeyFile(readFile(path, signing::kMaxKeyFile), key, error))
        throw std::runtime_error(path + ": " + error);
}

// Options of the form "--name VALUE" (repeatable) and one positional FILE.
struct Args {
    // Kept in command-line order, with duplicates kept.
    std::vector<std::pair<std::string, std::string>> options;
    std::string file;
    // The last occurrence wins, so "-x a -x b" gives "b". An absent option gives "", which
    // handlers cannot tell apart from an option given an empty value.
    std::string one(const char* name) const {
        std::string value;
        for (const auto& o : options)
            if (o.first == name) value = o.second;
        return value;
    }
    // Every value of a repeatable option, in command-line order.
    std::vector<std::string> all(const char* name) const {
        std::vector<std::string> values;
        for (const auto& o : options)
            if (o.first == name) values.push_back(o.second);
        return values;
    }
};

// A known option name always takes the next argument as its value, even one starting with '-'. Any
// other argument must be the single positional FILE. A second positional, an empty argument, or
// anything starting with '-' (including unknown options) throws invalid_argument. Example:
// {"-s","k","f"} with known {"-s"} gives options {("-s","k")} and file "f".
Args parse(const std::vector<std::string>& args, const std::vector<std::string>& known) {
    Args out;
    for (size_t i = 0; i < args.size(); ++i) {
        bool matched = false;
        for (const std::string& k : known)
            if (args[i] == k) {
                // An option name given as the last argument has no value and is rejected.
                if (i + 1 >= args.size()) throw std::invalid_argument(k + " needs a value");
                out.options.emplace_back(k, args[++i]);
                matched = true;
            }
        if (matched) continue;
        if (!out.file.empty() || args[i].empty() || args[i][0] == '-')
            throw std::invalid_argument("unexpected argument '" + args[i] + "'");
        out.file = args[i];
    }
    return out;
}

// The bound 0xFFFFFFFF is passed to parseDecimal. A failure throws invalid_argument quoting the
// label and the text.
uint32_t number(const std::string& text, const char* what) {
    uint64_t v = 0;
    if (!signing::parseDecimal(text, 0xFFFFFFFFull, v))
        throw std::invalid_argument(std::string("invalid ") + what + " '" + text + "'");
    return uint32_t(v);
}

// Needs both paths and no positional argument. The secret key is written first with owner-only
// mode, then the public key, and the key id is printed last.
int keygen(const Args& a) {
    const std::string pub = a.one("-p"), sec = a.one("-s");
    if (pub.empty() || sec.empty() || !a.file.empty())
        throw std::invalid_argument("keygen needs -p PUBFILE -s SECFILE");
    struct stat st;
    // Any existing entry at the secret path stops the command before a key pair is made. The
    // public path has no such check.
    if (stat(sec.c_str(), &st) == 0) throw std::runtime_error(sec + " exists; not replaced");
    signing::PublicKey pk;
    signing::SecretKey sk;
    if (!signing::generateKeyPair(pk, sk)) throw std::runtime_error("cannot make a key pair");
    writeFile(sec, signing::secretKeyFile(sk), true);
    writeFile(pub, signing::publicKeyFile(pk));
    printf("key %s\n", signing::keyIdText(pk.id).c_str());
    return 0;
}

// Without --comment, the file must parse as a BIRD file with an info block, and the trusted
// comment is built from that block plus the options. With --comment, that text is signed as the
// comment and the file is not parsed at all.
int signFile(const Args& a) {
    if (a.file.empty() || a.one("-s").empty())
        throw std::invalid_argument("sign needs -s SECFILE and FILE");
    signing::SecretKey sk;
    readSecret(a.one("-s"), sk);
    const std::string bytes = readFile(a.file, kMaxSignedFile);
    std::string comment = a.one("--comment");
    if (comment.empty()) {
        // A BIRD file: the comment comes from its own info block.
        const BirdFile file(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), a.file);
        if (!file.HasInfo()) throw std::runtime_error(a.file + " has no info block to sign for");
        signing::BirdComment c;
        // --build overrides the build read from the info block, so "--build 1200" gives 1200
        // whatever the file holds. --sec defaults to 0.
        c.build = a.one("--build").empty() ? file.GetBuild() : number(a.one("--build"), "build");
        c.sec = a.one("--sec").empty() ? 0 : number(a.one("--sec"), "security counter");
        // Serial and fingerprint enter the comment only when given, marked by hasSerial and
        // hasFingerprint.
        if (!a.one("--sn").empty()) {
            if (!signing::parseSerialText(a.one("--sn"), c.serial))
                throw std::invalid_argument("--sn takes 8 hex digits");
            c.hasSerial = true;
        }
        if (!a.one("--fp").empty()) {
            if (!signing::parseFingerprintText(a.one("--fp"), c.fingerprint))
                throw std::invalid_argument("--fp takes F0-F1-F2-F3 (8 hex digits each)");
            c.hasFingerprint = true;
        }
        comment = signing::birdComment(c);
    }
    signing::Signature sig;
    if (!signing::sign(sk, bytes, comment, sig)) throw std::runtime_error("cannot sign");
    // The default output sits next to the input, so fw.bird gets fw.bird.minisig.
    const std::string out = a.one("-x").empty() ? a.file + ".minisig" : a.one("-x");
    writeFile(out, signing::signatureFile(sig));
    printf("%s: %s\n", out.c_str(), comment.c_str());
    return 0;
}

// Once the key is read, every failure is printed to stderr and returns 1 rather than throwing. The
// steps run in this order: read the signature, parse it, compare key ids, then check the file
// bytes.
int verifyFile(const Args& a) {
    if (a.file.empty()) throw std::invalid_argument("verify needs FILE");
    // RunSigningCommand has already required -p to be non-empty before calling this.
    const signing::PublicKey pk = readPublic(a.one("-p"));
    const std::string sigPath = a.one("-x").empty() ? a.file + ".minisig" : a.one("-x");
    signing::Signature sig;
    std::string error;
    std::string sigText;
    if (!signing::readSmallFile(sigPath, signing::kMaxSignatureFile, sigText)) {
        fprintf(stderr, "%s: no signature (or larger than %zu bytes)\n", sigPath.c_str(),
                signing::kMaxSignatureFile);
        return 1;
    }
    if (!signing::parseSignatureFile(sigText, sig, error)) {
        fprintf(stderr, "%s: %s\n", sigPath.c_str(), error.c_str());
        return 1;
    }
    // A signature by another key gets its own message naming both ids, and the file itself is
    // never read.
    if (sig.id != pk.id) {
        fprintf(stderr, "%s: signed by key %s, not %s\n", a.file.c_str(),
                signing::keyIdText(sig.id).c_str(), signing::keyIdText(pk.id).c_str());
        return 1;
    }
    if (!signing::verify(pk, sig, readFile(a.file, kMaxSignedFile))) {
        fprintf(stderr, "%s: the bytes do not match the signature\n", a.file.c_str());
        return 1;
    }
    printf("%s: signed by %s\ntrusted comment: %s\n", a.file.c_str(),
           signing::keyIdText(sig.id).c_str(), sig.trustedComment.c_str());
    return 0;
}

// Collects public keys by role and revoked ids into a keyring, then signs its serialized data with
// a comment carrying the version. The data goes to OUTFILE and the signature to OUTFILE.minisig.
int keyring(const Args& a) {
    if (a.file.empty() || a.one("-s").empty() || a.one("--version").empty())
        throw std::invalid_argument("keyring needs -s SECFILE --version K and OUTFILE");
    signing::Keyring ring;
    // Keys are added role by role in this table's order (root, release, list), and in command-line
    // order within each role.
    const struct {
        const char* option;
        signing::Role role;
    } roles[] = {{"--root", signing::Role::Root},
                 {"--release", signing::Role::Release},
                 {"--list", signing::Role::List}};
    for (const auto& r : roles)
        for (const std::string& path : a.all(r.option)) ring.keys.push_back({r.role, readPublic(path)});
    for (const std::string& revoked : a.all("--revoke")) {
        signing::KeyId id;
        // The key-id text form is tried first, so an argument that parses as a key id is never
        // opened as a file.
        if (!signing::parseKeyIdText(revoked, id)) id = readPublic(revoked).id;
        ring.revoked.insert(id);
    }
    signing::KeysComment c;
    c.version = number(a.one("--version"), "keyring version");
    // A version of 0 is rejected, so the smallest accepted keyring version is 1.
    if (c.version == 0) throw std::invalid_argument("keyring versions start at 1");
    signing::SecretKey sk;
    readSecret(a.one("-s"), sk);
    const std::string data = signing::keyringData(ring);
    signing::Signature sig;
    if (!signing::sign(sk, data, signing::keysComment(c), sig))
        throw std::runtime_error("cannot sign");
    // The data file is written first and then its signature, both at paths derived from OUTFILE.
    writeFile(a.file, data);
    writeFile(a.file + ".minisig", signing::signatureFile(sig));
    printf("%s: keyring %u, %zu keys, %zu revoked\n", a.file.c_str(), c.version,
           ring.keys.size(), ring.revoked.size());
    return 0;
}

}  // namespace

// The library must start before any command runs. Each command is parsed with its own option list,
// so an option of another command is rejected as an unexpected argument.
int RunSigningCommand(const std::string& command, const std::vector<std::string>& args) {
    if (!signing::init()) throw std::runtime_error("libsodium does not start");
    if (command == "keygen") return keygen(parse(args, {"-p", "-s"}));
    if (command == "sign")
        return signFile(parse(args, {"-s", "-x", "--sec", "--sn", "--fp", "--build", "--comment"}));
    if (command == "verify") {
        Args a = parse(args, {"-p", "-x"});
        // Returning -1 here lets main run its header-only verify for "verify FILE".
        if (a.one("-p").empty()) return -1;  // the header check
        return verifyFile(a);
    }
    if (command == "keyring")
        return keyring(parse(args, {"-s", "--version", "--root", "--release", "--list", "--revoke"}));
    return -1;
}
