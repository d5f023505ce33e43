// lvctl keys: the user's certificate (made on first use) and the folders for
// the certificates of others; --authorize admits a client's certificate,
// --trust saves a server's.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Lumivance2/common/aIPv4.h"
#include "Lumivance2/common/aKeys.h"
#include "LvctlApp.h"
#include "Output.h"
#include "Subcommand.h"

namespace {

// Filled by CLI11 from the options; when --trust is given, trust holds the address and then the
// file.
struct KeysRequest {
    std::string authorize;           // --authorize FILE
    std::vector<std::string> trust;  // --trust ADDRESS FILE
};

int show() {
    aKeyPair own;
    std::string reason;
    // Short-circuit evaluation: the folders are made only once the local key pair is at hand, and
    // the first call that fails supplies the reason.
    if (!aKeys_Local(&own, &reason) || !aKeys_MakeFolders(&reason))
        return lvctlFailText("keys: " + reason);
    const std::string folder = aKeys_Folder();
    JsonLine line;
    // Only the public key and paths under aKeys_Folder are printed.
    line["public_key"] = own.publicKey;
    line["certificate"] = folder + "/local.cert";
    line["authorized"] = folder + "/authorized";
    line["servers"] = folder + "/servers";
    lvctlPrint(line);
    // The guidance goes to the error stream, so standard output carries only the JSON line.
    std::fprintf(stderr,
                 "lvctl: hand over %s/local.cert, never local.cert_secret. A user who serves "
                 "a device you want to reach runs lvctl keys --authorize FILE with it; a user "
                 "who reaches a device you serve runs lvctl keys --trust ADDRESS FILE with it "
                 "(ADDRESS: the address you serve on, 127.0.0.1 on one host).\n",
                 folder.c_str());
    return 0;
}

int authorize(const std::string& file) {
    std::string saved, reason;
    bool already = false;
    // already reports whether this certificate was admitted before; the JSON field "new" is its
    // negation.
    if (!aKeys_Authorize(file, &saved, &already, &reason))
        return lvctlFailText("keys --authorize: " + reason);
    std::string key;
    // The key is read back from the saved copy, not from FILE.
    aKeys_LoadPublic(saved, &key);
    JsonLine line;
    line["authorized"] = saved;
    line["public_key"] = key;
    line["new"] = !already;
    lvctlPrint(line);
    std::fprintf(stderr, "lvctl: %s; your servers admit it from their next connection on\n",
                 already ? "already authorized" : "authorized");
    return 0;
}

int trust(const std::string& address, const std::string& file) {
    std::string saved, reason;
    bool replaced = false;
    // The address is converted from text again here; the callback has already refused any address
    // that converts to 0.
    if (!aKeys_Trust(aIPv4_FromText(address.c_str()), file, &saved, &replaced, &reason))
        return lvctlFailText("keys --trust: " + reason);
    std::string key;
    aKeys_LoadPublic(saved, &key);
    JsonLine line;
    line["server"] = address;
    line["certificate"] = saved;
    line["public_key"] = key;
    line["replaced"] = replaced;
    lvctlPrint(line);
    // The notice is printed only when a certificate saved earlier for this address was
    // overwritten.
    if (replaced)
        std::fprintf(stderr, "lvctl: the certificate saved before for %s was replaced\n",
                     address.c_str());
    return 0;
}

}  // namespace

void set_keys_command(CLI::App* subcom) {
    auto request = std::make_shared<KeysRequest>();
    subcom
        ->add_option("--authorize", request->authorize,
                     "admit the client whose certificate FILE is: copied into authorized/ "
                     "(a running serve admits it from its next connection on)")
        ->type_name("FILE")
        ->check(CLI::ExistingFile.description(""));
    subcom
        ->add_option("--trust", request->trust,
                     "expect the key of certificate FILE from the server at ADDRESS: saved as "
                     "servers/ADDRESS.cert")
        ->type_name("ADDRESS FILE")
        ->type_size(2)
        ->expected(1)
        ->excludes("--authorize");
    subcom->callback([subcom, request] {
        LvctlApp& app = LvctlApp::of(subcom);
        if (!request->trust.empty()) {
            // An address that converts to 0 is taken as unreadable, and the command is refused
            // during parsing.
            if (aIPv4_FromText(request->trust[0].c_str()) == 0)
                lvctlRefuse("keys --trust: needs an IPv4 address A.B.C.D, not " +
                            request->trust[0]);
            std::string key;
            // Both certificates are checked while the options are handled, so a file holding no
            // certificate refuses the command before any action is set.
            if (!aKeys_LoadPublic(request->trust[1], &key))
                lvctlRefuse("keys --trust: no certificate in " + request->trust[1]);
            // The request is copied into the action by value, so the action keeps its own strings.
            app.setAction([r = *request](Stop&) { return trust(r.trust[0], r.trust[1]); });
        } else if (!request->authorize.empty()) {
            std::string key;
            if (!aKeys_LoadPublic(request->authorize, &key))
                lvctlRefuse("keys --authorize: no certificate in " + request->authorize);
            app.setAction([r = *request](Stop&) { return authorize(r.authorize); });
        } else {
            // With neither option given, the command prints the local certificate and the folders.
            app.setAction([](Stop&) { return show(); });
        }
    });
}

LVCTL_SUBCOMMAND(keys, 70,
                 "your certificate for serving and reaching served devices (made on first use); "
                 "--authorize FILE admits a client, --trust ADDRESS FILE pins a server")
