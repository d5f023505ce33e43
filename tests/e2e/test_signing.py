"""Signed builds end to end: the reference update server signs what it serves
(or serves what Debian's minisign signed), the Updater trusts a root key in
HOME/.morvanex/trust, and every refusal leaves the store and the device as
they were. Each server and Updater runs inside a private network namespace."""

import base64
import os
import shutil
import stat
import subprocess
import unittest

import lvtest
import test_lvctl_update
import test_recovery
from test_update import LOADER, UpdateCase, image_bytes, read_settings

SERIAL = "40F5849A"
FIRMWARE = "fw-sign-1"
NOT_TRUSTED = lvtest.UNTRUSTED_WARNING


def birdtool(*args):
    return subprocess.run([lvtest.tool_bin("birdtool")] + [str(a) for a in args], check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30).stdout


def keygen(directory, name):
    pub, sec = os.path.join(directory, name + ".pub"), os.path.join(directory, name + ".key")
    birdtool("keygen", "-p", pub, "-s", sec)
    return pub, sec


def key_id(pub):
    """The key ID as minisign shows it: the 8 ID bytes as a little-endian number."""
    with open(pub) as f:
        raw = base64.b64decode(f.read().splitlines()[1])
    return "%016X" % int.from_bytes(raw[2:10], "little")


def trust(home, *pubs):
    folder = os.path.join(home, ".morvanex", "trust")
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)
    for pub in pubs:
        shutil.copy(pub, folder)
    return folder


def trusted_home(directory):
    """A home folder whose trust folder holds a new root key: (home, pub, key)."""
    home = os.path.join(directory, "home")
    os.makedirs(home)
    pub, key = keygen(directory, "root")
    trust(home, pub)
    return home, pub, key


def snapshot(directory):
    """Every file under directory with its bytes (None when there is none)."""
    if not os.path.isdir(directory):
        return None
    found = {}
    for base, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, directory)] = f.read()
    return found


@unittest.skipUnless(lvtest.PrivateNetwork.available(), "needs root for network namespaces")
class SignedDownloads(unittest.TestCase):
    """-G against a signing server: what is stored, and what is refused."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = lvtest.temp_dir(prefix="lvsign-")
        cls.dir = cls.tmp.__enter__()
        cls.net = lvtest.PrivateNetwork().__enter__()
        cls.root_pub, cls.root_key = keygen(cls.dir, "root")
        cls.catalog = os.path.join(cls.dir, "catalog")
        dev = os.path.join(cls.catalog, SERIAL)
        os.makedirs(dev)
        with open(os.path.join(dev, "firmware.txt"), "w") as f:
            f.write(FIRMWARE + "\n")
        cls.files = {b: lvtest.make_bird(os.path.join(dev, "%d.bird" % b), b, "2.12.%d" % (b % 10))
                     for b in (1233, 1234)}
        with open(os.path.join(dev, "1234.sec"), "w") as f:
            f.write("3\n")

    @classmethod
    def tearDownClass(cls):
        cls.net.__exit__()
        cls.tmp.__exit__(None, None, None)

    def setUp(self):
        self.home = os.path.join(self.dir, "home-" + self.id().rsplit(".", 1)[1])
        os.makedirs(self.home)
        self.store = os.path.join(self.dir, "store-" + self.id().rsplit(".", 1)[1])
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()

    def server(self, *extra, faults=(), catalog=None):
        log = os.path.join(self.dir, "server-%d.log" % len(os.listdir(self.dir)))
        s = lvtest.start_update_server(catalog or self.catalog, log_path=log, faults=faults,
                                       extra_args=extra, prefix=self.net.host_prefix,
                                       max_seconds=120)
        self.servers.append(s)
        return s

    def get(self, server, *args):
        rc, out, err = self.net.run_updater(
            ["-G", "-d", SERIAL, "-u", server.url] + list(args), store_dir=self.store,
            env={"HOME": self.home}, keep_trust_warning=True)
        return rc, out.splitlines()[1:], err.splitlines()

    def device_files(self):
        return snapshot(os.path.join(self.store, "updater", SERIAL)) or {}

    def test_signed_build_is_stored_with_its_signature(self):
        trust(self.home, self.root_pub)
        rc, out, err = self.get(self.server("--sign-key", self.root_key))
        self.assertEqual((rc, err), (0, []))
        self.assertEqual(out[-1], "Build 1234 is valid")
        files = self.device_files()
        self.assertEqual(files["1234.bird"], self.files[1234])
        self.assertIn("trusted comment: lvbird build=1234 sec=3",
                      files["1234.bird.minisig"].decode())
        # The stored signature verifies with Debian's minisign as well.
        if shutil.which("minisign"):
            bird = os.path.join(self.store, "updater", SERIAL, "1234.bird")
            subprocess.run(["minisign", "-Vq", "-p", self.root_pub, "-m", bird], check=True,
                           timeout=30)
        # -L lists the build, not its signature.
        rc, out, _ = self.net.run_updater(["-L", "-d", SERIAL], store_dir=self.store,
                                          env={"HOME": self.home})
        self.assertEqual(rc, 0)
        self.assertFalse([line for line in out.splitlines() if "minisig" in line])
        self.assertTrue([line for line in out.splitlines() if "1234" in line], out)

    def test_refusals_leave_the_store_untouched(self):
        trust(self.home, self.root_pub)
        stranger_pub, stranger_key = keygen(self.home, "stranger")
        failed = "Signature check failed for build 1234 of %s: " % SERIAL
        # The store holds build 1233 already; each refusal leaves it as it is.
        rc, _, err = self.get(self.server("--sign-key", self.root_key), "-b", "1233")
        self.assertEqual((rc, err), (0, []))
        cases = [
            (("--sign-key", self.root_key), ["unsigned"], "Build 1234 for %s is not signed" % SERIAL),
            (("--sign-key", self.root_key), ["altered"], failed + "the bytes do not match"),
            (("--sign-key", self.root_key), ["other-build"], failed + "signed for build 1233"),
            (("--sign-key", self.root_key), ["huge-signature"], failed + "signature too large"),
            (("--sign-key", stranger_key, "--list-key", self.root_key), [],
             failed + "unknown key " + key_id(stranger_pub)),
            (("--sign-key", self.root_key), ["expired-list"],
             "Build list for %s expired " % SERIAL),
            ((), [], "Build 1234 for %s is not signed" % SERIAL),
            # A server that stops sending the device's signed list after one
            # was seen: not taken as one that never had lists.
            (("--sign-key", self.root_key), ["not-ok:slist"],
             "Build 1234 is not in the signed build list of %s" % SERIAL),
        ]
        for extra, faults, first in cases:
            with self.subTest(faults=faults, extra=extra):
                before = self.device_files()
                rc, out, err = self.get(self.server(*extra, faults=faults))
                self.assertEqual(rc, 1)
                self.assertTrue(err[0].startswith(first), err)
                self.assertTrue(err[1].startswith("hint: "), err)
                self.assertEqual(len(err), 2, err)
                self.assertEqual(self.device_files(), before)
                self.assertNotIn("1234.bird", self.device_files())
                self.assertIn("1233.bird", self.device_files())

    def test_hatches_are_one_run_and_a_bad_signature_has_none(self):
        trust(self.home, self.root_pub)
        # A server that knows nothing of signatures.
        rc, _, err = self.get(self.server())
        self.assertEqual((rc, err[0]), (1, "Build 1234 for %s is not signed" % SERIAL))
        server = self.server("--sign-key", self.root_key, faults=["unsigned"])
        rc, out, err = self.get(server, "--allow-unsigned")
        self.assertEqual(rc, 0, err)
        self.assertTrue(all(line.startswith("warning: ") for line in err), err)
        self.assertTrue([line for line in err if "1234" in line and "not signed" in line], err)
        self.assertNotIn("1234.bird.minisig", self.device_files())
        # The next run without the hatch refuses again.
        rc, _, err = self.get(server)
        self.assertEqual((rc, err[0]), (1, "Build 1234 for %s is not signed" % SERIAL))
        rc, _, err = self.get(self.server("--sign-key", self.root_key, faults=["altered"]),
                              "--allow-unsigned", "--allow-expired", "--allow-rollback")
        self.assertEqual(rc, 1)
        self.assertIn("Signature check failed for build 1234 of %s: the bytes do not match"
                      % SERIAL, err)

    def test_lists_never_go_back(self):
        trust(self.home, self.root_pub)
        rc, _, err = self.get(self.server("--sign-key", self.root_key))
        self.assertEqual((rc, err), (0, []))
        settings = read_settings(os.path.join(self.store, "updater", SERIAL, ".settings"))
        self.assertEqual(settings["SIGNED_LIST_SEQUENCE"], "1234")
        before = self.device_files()
        rc, _, err = self.get(self.server("--sign-key", self.root_key, faults=["replayed-list"]),
                              "-b", "1233")
        self.assertEqual(rc, 1)
        self.assertEqual(err[0], "Build list for %s is older than one already seen "
                                 "(sequence 1233 < 1234)" % SERIAL)
        self.assertEqual(self.device_files(), before)
        # The same sequence with other bytes is a replay too.
        seq = os.path.join(self.catalog, SERIAL, "list.seq")
        with open(seq, "w") as f:
            f.write("1234\n")
        os.rename(os.path.join(self.catalog, SERIAL, "1233.bird"), os.path.join(self.dir, "1233"))
        try:
            rc, _, err = self.get(self.server("--sign-key", self.root_key))
        finally:
            os.rename(os.path.join(self.dir, "1233"), os.path.join(self.catalog, SERIAL, "1233.bird"))
            os.remove(seq)
        self.assertEqual(rc, 1)
        self.assertTrue(err[0].startswith("Build list for %s is older than one already seen"
                                          % SERIAL), err)

    def test_no_trusted_key_changes_nothing_but_one_warning(self):
        server = self.server("--sign-key", self.root_key)
        rc, out, err = self.get(server)
        self.assertEqual(rc, 0)
        self.assertEqual(len(err), 1)
        self.assertTrue(err[0].startswith(NOT_TRUSTED), err)
        self.assertEqual(out[-1], "Build 1234 is valid")
        # Exactly the requests of an unsigned run: no lists, no keyrings asked for.
        self.assertEqual([t.split("op=")[1].split("&")[0] for t in server.targets()],
                         ["hi", "qu", "builds", "bird"])

    def test_trust_folder_others_can_write_is_refused(self):
        folder = trust(self.home, self.root_pub)
        os.chmod(folder, 0o777)
        rc, _, err = self.get(self.server("--sign-key", self.root_key))
        self.assertEqual(rc, 0)
        self.assertTrue(err[0].startswith("warning: trust folder " + folder), err)
        self.assertTrue(err[1].startswith(NOT_TRUSTED), err)

    def test_keyring_rotation_and_revocation(self):
        trust(self.home, self.root_pub)
        keys = os.path.join(self.dir, "keyrings-" + self.id().rsplit(".", 1)[1])
        os.makedirs(keys)
        r1_pub, r1_key = keygen(keys, "release1")
        root2_pub, root2_key = keygen(keys, "root2")
        r2_pub, r2_key = keygen(keys, "release2")
        birdtool("keyring", "-s", self.root_key, "--version", 1, "--release", r1_pub,
                 "--root", root2_pub, "--list", r1_pub, os.path.join(keys, "1.keys"))
        # The release key signs builds, the keyring names it: accepted.
        rc, _, err = self.get(self.server("--sign-key", r1_key, "--keyrings", keys))
        self.assertEqual((rc, err), (0, []))
        self.assertTrue(os.path.exists(os.path.join(self.store, "updater", ".keyrings", "1.keys")))
        # Keyring 2 (signed by keyring 1's root) revokes release key 1.
        birdtool("keyring", "-s", root2_key, "--version", 2, "--release", r2_pub,
                 "--list", r2_pub, "--revoke", r1_pub, os.path.join(keys, "2.keys"))
        rc, _, err = self.get(self.server("--sign-key", r1_key, "--list-key", r2_key,
                                          "--keyrings", keys))
        self.assertEqual(rc, 1)
        self.assertEqual(err[0], "Signature check failed for build 1234 of %s: key %s is revoked"
                         % (SERIAL, key_id(r1_pub)))
        rc, _, err = self.get(self.server("--sign-key", r2_key, "--keyrings", keys))
        self.assertEqual((rc, err), (0, []))
        # A server that no longer serves keyrings cannot take the revocation back.
        rc, _, err = self.get(self.server("--sign-key", r1_key, "--list-key", r2_key))
        self.assertEqual(rc, 1)
        self.assertTrue(err[0].endswith("key %s is revoked" % key_id(r1_pub)), err)

    def test_files_signed_by_minisign(self):
        if not shutil.which("minisign"):
            self.skipTest("minisign is not installed")
        catalog = os.path.join(self.dir, "catalog-minisign")
        shutil.copytree(self.catalog, catalog)
        keys = os.path.join(self.dir, "minisign-keys")
        os.makedirs(keys)
        pub, key = os.path.join(keys, "m.pub"), os.path.join(keys, "m.key")
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", key], check=True,
                       stdout=subprocess.DEVNULL, timeout=30)
        bird = os.path.join(catalog, SERIAL, "1234.bird")
        subprocess.run(["minisign", "-S", "-s", key, "-m", bird, "-t",
                        "lvbird build=1234 sec=0 sn=" + SERIAL], check=True,
                       stdout=subprocess.DEVNULL, timeout=30)
        trust(self.home, pub)
        # The server serves the publisher's .minisig; its lists need a key of
        # its own, which this site does not trust: the list is refused ...
        rc, _, err = self.get(self.server("--sign-key", self.root_key, catalog=catalog))
        self.assertEqual(rc, 1)
        self.assertTrue(err[0].startswith("Signature check failed for the build list of"), err)
        # ... and a server without lists serves the minisign-signed build.
        rc, _, err = self.get(self.server(catalog=catalog))
        self.assertEqual((rc, err), (1, ["Build 1234 for %s is not signed" % SERIAL, err[1]]))


class SignedUpdates(UpdateCase):
    """-U with a trusted root: a named file and its FILE.minisig, a stored
    build checked again, the security floor."""

    def setUp(self):
        super().setUp()
        self.home, self.pub, self.key = trusted_home(self.dir)

    def updater(self, *args, env=None, timeout=90):
        return super().updater(*args, env={"HOME": self.home}, timeout=timeout)

    def signed_bird(self, name, build, sec=0, **kw):
        fw = image_bytes(600, build % 200, build=build, version="2.13.%d" % (build % 10))
        path = self.fx.bird(name, [(fw, 0x1000)], LOADER, build=build, serial=SERIAL, **kw)
        birdtool("sign", "-s", self.key, "--sec", sec, path)
        return path, fw

    def test_named_file_and_its_signature(self):
        path, fw = self.signed_bird("a.bird", 200, sec=2)
        sim = self.device()
        rc, out, err = self.updater("-U", "-d", SERIAL, "-f", path, "-u", "http://127.0.0.1:9/cgi/u")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.flashed(), fw)
        self.assertEqual(self.settings()["SECURITY_FLOOR"], "2")
        self.wait_up(sim)
        # A lower counter is below the floor now; the hatch lets it through once.
        low, fw_low = self.signed_bird("b.bird", 199, sec=1)
        before = self.flashed()
        rc, _, err = self.updater("-U", "-d", SERIAL, "-f", low, "-u", "http://127.0.0.1:9/cgi/u")
        self.assertEqual(rc, 1)
        self.assertEqual(err.splitlines()[0],
                         "Build 199 of %s is below its security floor (1 < 2)" % SERIAL)
        self.assertEqual(self.flashed(), before)
        self.assertEqual(len(self.events(sim, "reboot")), 1)
        rc, _, err = self.updater("-U", "-d", SERIAL, "-f", low, "--allow-rollback",
                                  "-u", "http://127.0.0.1:9/cgi/u")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.flashed(), fw_low)
        self.assertEqual(self.settings()["SECURITY_FLOOR"], "2")

    def test_refused_files_send_nothing(self):
        path, _ = self.signed_bird("c.bird", 300)
        unsigned = self.fx.bird("u.bird", [(image_bytes(100, 1), 0x1000)], LOADER, serial=SERIAL)
        altered = os.path.join(self.dir, "altered.bird")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        data[5] ^= 0x02
        with open(altered, "wb") as f:
            f.write(data)
        shutil.copy(path + ".minisig", altered + ".minisig")
        other = self.fx.bird("other.bird", [(image_bytes(100, 2), 0x1000)], LOADER, build=301,
                             serial=SERIAL)
        birdtool("sign", "-s", self.key, "--sn", "11111111", other)
        sim = self.device()
        cases = [
            (unsigned, "Build 100 for %s is not signed" % SERIAL),
            (altered, "Signature check failed for build 300 of %s: the bytes do not match" % SERIAL),
            (other, "Signature check failed for build 301 of %s: signed for device 11111111"
             % SERIAL),
        ]
        for path, first in cases:
            with self.subTest(path=os.path.basename(path)):
                rc, _, err = self.updater("-U", "-d", SERIAL, "-f", path,
                                          "-u", "http://127.0.0.1:9/cgi/u")
                self.assertEqual(rc, 1)
                self.assertEqual(err.splitlines()[0], first)
                self.assertTrue(err.splitlines()[1].startswith("hint: "))
                self.assertEqual(self.events(sim), [])
                self.assertFalse(os.path.exists(self.flash))
                self.assertEqual(self.settings().get("LATEST_TRANSFER"), None)

    def test_altered_store_file_is_refused_before_the_update(self):
        path, fw = self.signed_bird("d.bird", 400)
        device_dir = os.path.join(self.dir, "updater", SERIAL)
        os.makedirs(device_dir)
        shutil.copy(path, os.path.join(device_dir, "400.bird"))
        shutil.copy(path + ".minisig", os.path.join(device_dir, "400.bird.minisig"))
        with open(os.path.join(device_dir, ".settings"), "w") as f:
            f.write("CREATED_TIME=Wed Dec  9 15:54:18 2026\nLATEST_DOWNLOAD=400.bird\n"
                    "UPDATED_TIME=Wed Dec  9 15:54:18 2026\n")
        with open(os.path.join(device_dir, "400.bird"), "r+b") as f:
            f.seek(5)
            f.write(b"\x03")
        sim = self.device()
        before = snapshot(device_dir)
        rc, _, err = self.updater("-U", "-d", SERIAL, "-b", "400", "-u", "http://127.0.0.1:9/cgi/u")
        self.assertEqual(rc, 1)
        self.assertEqual(err.splitlines()[0],
                         "Signature check failed for build 400 of %s: the bytes do not match"
                         % SERIAL)
        self.assertEqual(self.events(sim), [])
        self.assertEqual(snapshot(device_dir), before)


@unittest.skipUnless(lvtest.PrivateNetwork.available(), "needs root for network namespaces")
class SignedRecovery(test_recovery.RecoveryCase):
    """Recovery with a trusted root: the server's answer and the image are
    checked before the chip is erased."""

    lpc_image = test_recovery.LpcRecoveryTest.lpc_image
    rom = test_recovery.LpcRecoveryTest.rom

    def setUp(self):
        super().setUp()
        self.net = lvtest.PrivateNetwork().__enter__()
        self.addCleanup(self.net.__exit__)
        self.home, self.pub, self.key = trusted_home(self.dir)

    def serve(self, faults=()):
        server = lvtest.start_update_server(self.root, log_path=os.path.join(self.dir, "server.log"),
                                           faults=faults, extra_args=["--sign-key", self.key],
                                           prefix=self.net.host_prefix)
        self.addCleanup(server.stop)
        return server

    def recover(self, server, rom):
        rc, out, err = self.net.run_updater(["-U", "-t", "RECOVER", "-s", rom.pty, "-u", server.url],
                                            store_dir=self.store, env={"HOME": self.home},
                                            timeout=90)
        return rc, err.splitlines()

    def test_answer_and_image_are_checked_before_the_erase(self):
        self.lpc_image(3000)
        old = b"\x5A" * test_recovery.FLASH_SIZE
        rom = self.rom(initial=self.file("old.bin", old))
        fp = "%08X-%08X-%08X-%08X" % test_recovery.UID
        rc, err = self.recover(self.serve(faults=["unsigned:fix"]), rom)
        self.assertEqual(rc, 1)
        self.assertEqual(err[0], "Recovery answer for %s is not signed" % fp)
        self.assertEqual(rom.flash(), old)

        # A signed answer and image: recovered, and the build is stored with
        # its signature.
        server = self.serve()
        rc, err = self.recover(server, rom)
        self.assertEqual(rc, 0, err)
        self.assertNotEqual(rom.flash(), old)
        stored = os.path.join(self.store, "updater", "4A11C0DE", "77.bird")
        self.assertTrue(os.path.exists(stored + ".minisig"))

        # The stored file altered afterwards is refused before any erase.
        with open(stored, "r+b") as f:
            f.seek(5)
            f.write(b"\x03")
        # The chip runs its new firmware now: it is reset into its ROM again.
        before = rom.flash()
        rom.stop()
        rom = self.rom(initial=self.file("now.bin", before))
        commands = len(rom.commands())
        rc, err = self.recover(server, rom)
        self.assertEqual(rc, 1)
        self.assertEqual(err[0], "Signature check failed for build 77 of 4A11C0DE: the bytes do "
                                 "not match")
        self.assertEqual(rom.flash(), before)
        self.assertFalse([c for c in rom.commands()[commands:] if c.startswith(("E ", "P ", "C "))])


class SignedLiveLoader(test_recovery.RecoveryCase):
    """The i.MX live loader runs on the chip: with a trusted root its file is
    checked before a byte of it is sent."""

    loader_file = test_recovery.ImxRecoveryTest.loader_file
    rom = test_recovery.ImxRecoveryTest.rom

    def setUp(self):
        super().setUp()
        self.devdir = os.path.join(self.dir, "dev")
        os.makedirs(self.devdir)
        self.flash = os.path.join(self.dir, "imxflash.bin")
        self.home, self.pub, self.key = trusted_home(self.dir)
        self.env = {"LUMIVANCE_DEVICE_DIR": self.devdir, "HOME": self.home}

    def fingerprint(self, bird):
        rom = self.rom()
        rc, out, err, _ = self.updater(["-N", "-s", rom.pty, "-d", "40F5849A", "-f", bird,
                                        "-u", "http://127.0.0.1:9/cgi/u"], env=self.env)
        return rc, out, lvtest.drop_trust_warning(err).splitlines(), rom

    def test_unsigned_or_altered_loader_is_never_sent(self):
        bird = self.loader_file("live.bird")
        rc, out, err, rom = self.fingerprint(bird)
        self.assertEqual(rc, 1, out)
        self.assertEqual(err[0], "Build 5 for 40F5849A is not signed")
        self.assertEqual(rom.events("write_file"), [])
        rom.stop()

        birdtool("sign", "-s", self.key, bird)
        with open(bird, "r+b") as f:
            f.seek(5)
            f.write(b"\x03")
        rc, out, err, rom = self.fingerprint(bird)
        self.assertEqual(rc, 1, out)
        self.assertIn("the bytes do not match", err[0])
        self.assertEqual(rom.events("write_file"), [])
        rom.stop()

        bird = self.loader_file("signed.bird")
        birdtool("sign", "-s", self.key, bird)
        rc, out, err, rom = self.fingerprint(bird)
        self.assertEqual(rc, 0, err)
        self.assertIn("[ 0000000D 0000000C 0000000B 0000000A ]", out.splitlines())
        self.assertEqual(len(rom.events("write_file")), 1)


class SignedRack(test_lvctl_update.RackCase):
    """lvctl update with a trusted root: who signed each target, and the
    step that refuses a bad one."""

    def setUp(self):
        super().setUp()
        self.home, self.pub, self.key = trusted_home(self.dir)

    def signing_server(self, faults=(), log=None):
        srv = lvtest.start_update_server(self.server_root, log, prefix=self.net.host_prefix,
                                         max_seconds=240, faults=faults,
                                         extra_args=["--sign-key", self.key])
        self.procs.append(srv)
        return srv

    def run_lvctl(self, *args):
        proc = subprocess.run(self.lvctl_argv(list(args) + ["--json"]), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                              env=dict(os.environ, HOME=self.home))
        return proc.returncode, self.results(proc.stdout.decode()), proc.stderr.decode()

    def test_a_rack_asks_for_the_keyrings_once(self):
        devices = test_lvctl_update.SERIALS[:3]
        for s in devices:
            self.publish(s, 200, "2.14.0")
        self.rack(devices)
        srv = self.signing_server(log=os.path.join(self.dir, "server.log"))
        args = []
        for s in devices:
            args += ["-d", s]
        rc, results, err = self.run_lvctl(*(args + ["-t", "TCP", "-u", srv.url]))
        self.assertEqual(rc, 0, err)
        self.assertEqual([results[s]["result"] for s in devices], ["updated"] * 3)
        ops = [t.split("op=")[1].split("&")[0] for t in srv.targets()]
        self.assertEqual(ops.count("keys"), 1, ops)
        self.assertEqual(ops.count("slist"), 3, ops)  # each device's own list

    def test_signed_by_and_the_verify_step(self):
        good, bad = test_lvctl_update.SERIALS[:2]
        self.publish(good, 200, "2.14.0")
        self.publish(bad, 200, "2.14.0")
        self.rack([good, bad])
        srv = self.signing_server()
        rc, results, err = self.run_lvctl("-d", good, "-t", "TCP", "-u", srv.url, "--dry-run")
        self.assertEqual(rc, 0, err)
        self.assertEqual(results[good]["result"], "planned")
        self.assertIsNone(results[good]["signed_by"])
        self.assertIn("checked when it is downloaded", results[good]["plan"])

        rc, results, err = self.run_lvctl("-d", good, "-t", "TCP", "-u", srv.url)
        self.assertEqual(rc, 0, err)
        self.assertEqual(results[good]["result"], "updated")
        self.assertEqual(results[good]["signed_by"], key_id(self.pub))

        altered = self.signing_server(faults=["altered"])
        rc, results, err = self.run_lvctl("-d", bad, "-t", "TCP", "-u", altered.url)
        self.assertEqual(rc, 1)
        r = results[bad]
        self.assertEqual((r["result"], r["step"]), ("failed", "verify"))
        self.assertEqual(r["error"], "Signature check failed for build 200 of %s: the bytes do "
                                     "not match" % bad)
        # Nothing was written to the module: its flash file was never made.
        self.assertFalse(os.path.exists(self.flash(bad)))
        self.assertTrue(os.path.exists(self.flash(good)))


if __name__ == "__main__":
    unittest.main()
