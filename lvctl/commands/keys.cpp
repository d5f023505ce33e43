// lvctl keys: the user's certificate (made on first use) and where the
// certificates of others go.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "Lumivance2/common/aKeys.h"
#include "LvctlApp.h"
#include "Output.h"
#include "Subcommand.h"

namespace {

int keys() {
    aKeyPair own;
    std::string reason;
    if (!aKeys_Local(&own, &reason)) return lvctlFailText("keys: " + reason);
    const std::string folder = aKeys_Folder();
    JsonLine line;
    line["public_key"] = own.publicKey;
    line["certificate"] = folder + "/local.cert";
    line["authorized"] = folder + "/authorized";
    line["servers"] = folder + "/servers";
    lvctlPrint(line);
    std::fprintf(stderr,
                 "lvctl: hand over %s/local.cert, never local.cert_secret. A user whose served "
                 "devices you want to reach puts it into their ~/.morvanex/keys/authorized/ and "
                 "restarts serve; a user who reaches a device you serve on another host saves it "
                 "as their ~/.morvanex/keys/servers/ADDRESS.cert (ADDRESS: your host's address) "
                 "or passes it with --server-key.\n",
                 folder.c_str());
    return 0;
}

}  // namespace

void set_keys_command(CLI::App* subcom) {
    subcom->callback([subcom] {
        LvctlApp& app = LvctlApp::of(subcom);
        app.setAction([](Stop&) { return keys(); });
    });
}

LVCTL_SUBCOMMAND(keys, 70,
                 "your certificate for serving and reaching served devices (made on first use) "
                 "and where others' certificates go")
