// lvctl trust: the signing keys this computer trusts for firmware: the root
// keys of the trust folders, the publisher's keyring kept in the store (its
// version, each key's role, the revoked keys), and the grace days.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <string>

#include "LvctlApp.h"
#include "Output.h"
#include "Subcommand.h"
#include "signing/Trust.h"
#include "store/BuildPath.h"
#include "store/StoreHome.h"

namespace {

// Prints the firmware trust as JSON lines on standard output and sends every warning and hint to
// standard error. An empty storeDir falls back to the home directory, and the result is always 0
// because listing is informational.
int trust(const std::string& storeDir) {
    signing::init();
    signing::Trust t;
    t.loadFolders(signing::Trust::defaultFolders(signing::Trust::userHome()));
    for (const std::string& w : t.warnings()) std::fprintf(stderr, "lvctl: %s\n", w.c_str());
    std::string base = storeDir;
    if (base.empty()) {
        // The same home as the store of Updater and lvctl update.
        const StoreHome home = storeHome();
        // When no home is found, base stays empty and no stored keyring is read.
        if (!home.home.empty()) base = BuildPath({home.home, ".morvanex"});
    }
    std::string warning;
    // Stored keyrings are read only when the trust folders made the trust active and a base
    // directory is known. With either missing, nothing is read from the store.
    if (t.active() && !base.empty())
        signing::loadStoredKeyrings(BuildPath({base, "updater"}), t, warning);
    if (!warning.empty()) std::fprintf(stderr, "lvctl: %s\n", warning.c_str());

    for (const signing::TrustedRoot& r : t.trustedRoots()) {
        JsonLine line;
        line["key"] = signing::keyIdText(r.key.id);
        line["role"] = "root";
        line["source"] = r.path;
        // A root that the keyring revokes is still listed, with revoked set to true.
        line["revoked"] = t.keyring().revoked.count(r.key.id) != 0;
        lvctlPrint(line);
    }
    for (const signing::KeyringKey& k : t.keyring().keys) {
        JsonLine line;
        line["key"] = signing::keyIdText(k.key.id);
        line["role"] = signing::roleName(k.role);
        line["source"] = "keyring " + std::to_string(t.keyring().version);
        line["revoked"] = t.keyring().revoked.count(k.key.id) != 0;
        lvctlPrint(line);
    }
    // A revoked key that also sits in the keyring prints twice: once with its role and revoked
    // true, and again here with the role "revoked".
    for (const signing::KeyId& id : t.keyring().revoked) {
        JsonLine line;
        line["key"] = signing::keyIdText(id);
        line["role"] = "revoked";
        lvctlPrint(line);
    }
    JsonLine summary;
    summary["trusted_roots"] = t.trustedRoots().size();
    summary["keyring_version"] = t.keyring().version;
    summary["grace_days"] = t.graceDays();
    summary["checked"] = t.active();
    lvctlPrint(summary);
    // Printed after the summary so that standard output holds only the JSON lines.
    if (!t.active())
        std::fprintf(stderr,
                     "lvctl: no signing key is trusted: firmware is not checked. Put the "
                     "publisher's root key (a minisign .pub file) into ~/.morvanex/trust/ or "
                     "/etc/morvanex/trust/.\n");
    return 0;
}

}  // namespace

void set_trust_command(CLI::App* subcom) {
    auto storeDir = std::make_shared<std::string>();
    // Optional: without it the store directory stays empty and trust() resolves the home store.
    subcom->add_option("-i,--store", *storeDir, "directory that holds the store")
        ->type_name("DIR");
    subcom->callback([subcom, storeDir] {
        LvctlApp& app = LvctlApp::of(subcom);
        // The run never waits, so the Stop is ignored.
        app.setAction([storeDir](Stop&) { return trust(*storeDir); });
    });
}

LVCTL_SUBCOMMAND(trust, 75,
                 "the signing keys trusted for firmware: root keys, the publisher's keyring "
                 "and its roles")
