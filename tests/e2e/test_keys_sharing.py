"""Sharing a served device between users, with keys only their owners
control, inside private network namespaces: keys folders, key pairs and
certificates that another user controls are refused with one line naming the
file; a junk certificate is one warning line and nothing on standard output;
two users on one host and two hosts share a device with `lvctl keys
--authorize` and `--trust` (a running serve admits a new certificate at
once); each refusal says its cause with exit code 6, and serve reports each
refused client once."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import lvtest

SERIAL = "5E5E00A1"
JUNK_SERIAL = "5E5E00A2"
ADDRESS = 6
NOBODY = 65534
EXIT_REFUSED = 6


def lvctl_bin():
    return os.path.join(lvtest.build_dir(), "lvctl", "lvctl")


def make_home(parent, name, owner=None):
    home = os.path.join(parent, name)
    os.mkdir(home, 0o700)
    if owner is not None:
        os.chown(home, owner, owner)
    return home


class Users:
    """Runs lvctl as a user (root, or NOBODY) with a home of its own, inside
    a namespace (prefix)."""

    def __init__(self, prefix):
        self.prefix = prefix

    def run(self, args, home, user=None, timeout=40):
        who = [] if user is None else ["setpriv", "--reuid", str(user), "--regid", str(user),
                                       "--clear-groups"]
        env = dict(os.environ, HOME=home)
        p = subprocess.run(self.prefix + who + [lvctl_bin()] + [str(a) for a in args],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env, timeout=timeout)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def serve(self, args, home, err_path, seconds=120):
        """A running serve (its stderr in err_path) and its ready line's object."""
        env = dict(os.environ, HOME=home)
        with open(err_path, "wb") as err:
            proc = subprocess.Popen(self.prefix + [lvctl_bin()] + [str(a) for a in args] +
                                    ["serve", "--seconds", str(seconds)],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=err, env=env)
        handle = lvtest._StandInProcess(proc, None, None)
        line = lvtest._read_ready_line(proc, 20)
        if not line.startswith(b"READY {"):
            handle.stop()
            with open(err_path) as f:
                raise RuntimeError("serve did not become ready: %r %s" % (line, f.read()))
        handle.info = json.loads(line[len(b"READY "):])
        return handle


def certificate(home):
    return os.path.join(lvtest.keys_dir(home), "local.cert")


def lines(text):
    return [line for line in text.splitlines() if line]


@unittest.skipUnless(lvtest.PrivateNetwork.available(), "needs root for network namespaces")
class OneHost(lvtest.ClassResources):
    @classmethod
    def _setup(cls):
        cls.net = lvtest.PrivateNetwork().__enter__()
        cls.released_at_end(lambda: cls.net.__exit__(None, None, None))
        cls.users = Users(cls.net.host_prefix)
        cls.dir = tempfile.mkdtemp(prefix="lvkeys-")
        cls.released_at_end(lambda: shutil.rmtree(cls.dir, ignore_errors=True))
        os.chmod(cls.dir, 0o755)
        cls.sim = lvtest.start_simulator(
            ["--module", "serial=%s,model=13,address=%d" % (SERIAL, ADDRESS),
             "--module", "serial=%s,model=13,address=%d" % (JUNK_SERIAL, ADDRESS)],
            max_seconds=250, prefix=cls.net.host_prefix)
        cls.released_at_end(cls.sim.stop)
        # Ann (root) serves; her public certificate where others can read it.
        cls.ann = make_home(cls.dir, "ann")
        cls.err = os.path.join(cls.dir, "serve.err")
        cls.server = cls.users.serve(cls.device_args(SERIAL), cls.ann, cls.err, seconds=240)
        cls.released_at_end(cls.server.stop)
        cls.ann_cert = os.path.join(cls.dir, "ann.cert")
        shutil.copy(certificate(cls.ann), cls.ann_cert)
        os.chmod(cls.ann_cert, 0o644)

    @classmethod
    def device_args(cls, serial):
        return ["-d", serial, "-a", "127.0.0.1:%d" % cls.sim.module(serial)["port"]]

    def serve_log(self):
        with open(self.err) as f:
            return f.read()

    def bob_info(self, home, *extra):
        return self.users.run(list(extra) + ["-d", SERIAL, "-t", "ANET", "info"], home,
                              user=NOBODY)

    def test_another_user_shares_by_authorize_and_trust(self):
        bob = make_home(self.dir, "bob", NOBODY)
        rc, out, err = self.users.run(["keys"], bob, user=NOBODY)
        self.assertEqual(rc, 0, err)
        shown = json.loads(out)
        # keys makes every folder it names.
        for folder in ("authorized", "servers"):
            self.assertTrue(os.path.isdir(shown[folder]), shown)
        bob_cert = os.path.join(self.dir, "bob.cert")
        shutil.copy(certificate(bob), bob_cert)

        # Each refusal with its cause, exit code 6 and one line.
        rc, out, err = self.bob_info(bob)
        self.assertEqual((rc, out), (EXIT_REFUSED, ""), err)
        self.assertIn("the server's key is not the expected one", err)
        self.assertEqual(len(lines(err)), 1, err)
        rc, out, err = self.users.run(["keys", "--trust", "127.0.0.1", self.ann_cert], bob,
                                      user=NOBODY)
        self.assertEqual(rc, 0, err)
        for _ in range(2):
            rc, out, err = self.bob_info(bob)
            self.assertEqual(rc, EXIT_REFUSED, err)
            self.assertIn("the server does not know your key", err)
            self.assertEqual(len(lines(err)), 1, err)
        rc, out, err = self.bob_info(bob, "--insecure")
        self.assertEqual(rc, EXIT_REFUSED, err)
        self.assertIn("--insecure", err.splitlines()[-1])
        rc, out, err = self.users.run(["list", "-t", "ANET"], bob, user=NOBODY)
        self.assertEqual(rc, 0, err)
        served = [json.loads(line) for line in lines(out)]
        mine = [d for d in served if d["serial"] == SERIAL]
        self.assertEqual(len(mine), 1, out)
        self.assertEqual((mine[0]["secured"], mine[0]["access"]),
                         (True, "refused: the server does not know your key"))

        # Ann admits Bob while serving: no restart.
        rc, out, err = self.users.run(["keys", "--authorize", bob_cert], self.ann)
        self.assertEqual(rc, 0, err)
        saved = json.loads(out)["authorized"]
        self.assertEqual(os.stat(saved).st_mode & 0o777, 0o600)
        rc, out, err = self.bob_info(bob)
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out)["serial"], SERIAL)
        rc, out, err = self.users.run(["list", "-t", "ANET", "-d", SERIAL], bob, user=NOBODY)
        self.assertEqual(json.loads(out)["access"], "admitted", out)

        # The server reported Bob's unknown key once, though refused twice.
        log = self.serve_log()
        self.assertEqual(log.count("refused a client at"), 1, log)
        self.assertIn("refused a client that expects another server key", log)

    def test_server_key_is_honoured_on_loopback(self):
        carol = make_home(self.dir, "carol", NOBODY)
        # Without it her own key is expected; with it Ann's server proves
        # itself and only the authorization is missing.
        rc, out, err = self.bob_info(carol)
        self.assertIn("the server's key is not the expected one", err)
        rc, out, err = self.bob_info(carol, "--server-key", self.ann_cert)
        self.assertEqual(rc, EXIT_REFUSED, err)
        self.assertIn("the server does not know your key", err)

    def test_client_refuses_keys_that_others_may_write(self):
        dave = make_home(self.dir, "dave", NOBODY)
        self.assertEqual(self.users.run(["keys"], dave, user=NOBODY)[0], 0)
        folder = lvtest.keys_dir(dave)
        os.chmod(folder, 0o777)
        rc, out, err = self.bob_info(dave, "--server-key", self.ann_cert)
        self.assertEqual((rc, out), (1, ""), err)
        self.assertEqual(len(lines(err)), 1, err)
        self.assertIn(folder + " is writable by others", err)
        # list says why too, and that the server is secured.
        rc, out, err = self.users.run(["list", "-t", "ANET", "-d", SERIAL], dave, user=NOBODY)
        self.assertEqual(rc, 0, err)
        found = json.loads(out)
        self.assertTrue(found["secured"], found)
        self.assertIn(folder + " is writable by others", found["access"])

    def test_junk_certificate_is_one_warning_and_nothing_on_stdout(self):
        erin = make_home(self.dir, "erin")
        self.assertEqual(self.users.run(["keys"], erin)[0], 0)
        junk = os.path.join(lvtest.keys_dir(erin), "authorized", "junk.cert")
        with open(junk, "wb") as f:
            f.write(b'curve\n   public-key = "abc\n\x01\x02 trailing \xff\n')
        os.chmod(junk, 0o600)
        err_path = os.path.join(self.dir, "junk.err")
        server = self.users.serve(self.device_args(JUNK_SERIAL), erin, err_path, seconds=3)
        try:
            rest = server.proc.stdout.read()  # until serve ends
            self.assertEqual(server.proc.wait(timeout=20), 0)
        finally:
            server.stop()
        self.assertEqual(rest, b"")
        with open(err_path) as f:
            err = f.read()
        warnings = [line for line in lines(err) if line.startswith("warning:")]
        self.assertEqual(len(warnings), 1, err)
        self.assertIn(junk, warnings[0])
        self.assertFalse([line for line in lines(err) if not line.startswith(("warning:",
                                                                              "lvctl:"))], err)


@unittest.skipUnless(lvtest.PrivateNetwork.available(), "needs root for network namespaces")
class KeysOthersControl(unittest.TestCase):
    """serve refuses keys that another user controls, before it opens the
    device: exit 1 and one line naming the file."""

    def test_serve_refuses(self):
        def chown(path):
            os.chown(path, NOBODY, NOBODY)

        def swap_secret(keys):
            # Another user's pair put in place of the user's.
            other = tempfile.mkdtemp(prefix="lvkeys-other-")
            try:
                with lvtest.PrivateNetwork() as net:
                    Users(net.host_prefix).run(["keys"], other)
                shutil.copy(os.path.join(lvtest.keys_dir(other), "local.cert_secret"),
                            os.path.join(keys, "local.cert_secret"))
            finally:
                shutil.rmtree(other, ignore_errors=True)
            chown(os.path.join(keys, "local.cert_secret"))

        def foreign_authorized(keys):
            path = os.path.join(keys, "authorized", "mallory.cert")
            shutil.copy(os.path.join(keys, "local.cert"), path)
            chown(path)

        cases = [
            ("keys folder of another user", "", lambda k: chown(k)),
            ("group-writable keys folder", "", lambda k: os.chmod(k, 0o770)),
            ("world-writable .morvanex", "..", lambda k: os.chmod(os.path.dirname(k), 0o777)),
            ("secret key swapped in by another user", "local.cert_secret", swap_secret),
            ("world-writable secret key", "local.cert_secret",
             lambda k: os.chmod(os.path.join(k, "local.cert_secret"), 0o666)),
            ("authorized certificate of another user", "authorized/mallory.cert",
             foreign_authorized),
            ("group-writable authorized folder", "authorized",
             lambda k: os.chmod(os.path.join(k, "authorized"), 0o770)),
        ]
        with lvtest.PrivateNetwork() as net, lvtest.temp_dir("lvkeys-own-") as d:
            users = Users(net.host_prefix)
            for name, refused, spoil in cases:
                with self.subTest(name):
                    home = make_home(d, "home%d" % cases.index((name, refused, spoil)))
                    self.assertEqual(users.run(["keys"], home)[0], 0)
                    keys = lvtest.keys_dir(home)
                    spoil(keys)
                    named = (os.path.dirname(keys) if refused == ".." else
                             os.path.join(keys, refused) if refused else keys)
                    rc, out, err = users.run(["-d", SERIAL, "-a", "127.0.0.1:1", "serve",
                                              "--seconds", "5"], home)
                    self.assertEqual((rc, out), (1, ""), err)
                    self.assertEqual(len(lines(err)), 1, err)
                    self.assertIn(named + " ", err)
                    self.assertIn("refused", err)


@unittest.skipUnless(lvtest.PrivateNetwork.available(), "needs root for network namespaces")
class TwoHosts(lvtest.ClassResources):
    """Ann serves with --public on 10.77.0.2; Bob reaches it from 10.77.0.1
    once each has the other's certificate: the README's procedure."""

    @classmethod
    def _setup(cls):
        cls.net = lvtest.PrivateNetwork().__enter__()
        cls.released_at_end(lambda: cls.net.__exit__(None, None, None))
        cls.dir = tempfile.mkdtemp(prefix="lvkeys-hosts-")
        cls.released_at_end(lambda: shutil.rmtree(cls.dir, ignore_errors=True))
        cls.sim = lvtest.start_simulator(
            ["--module", "serial=%s,model=13,address=%d" % (SERIAL, ADDRESS)], max_seconds=120,
            prefix=cls.net.device_prefix)
        cls.released_at_end(cls.sim.stop)
        cls.ann_side = Users(cls.net.device_prefix)
        cls.bob_side = Users(cls.net.host_prefix)
        cls.ann = make_home(cls.dir, "ann")
        cls.bob = make_home(cls.dir, "bob")

    def test_procedure(self):
        ann_address = lvtest.PrivateNetwork.DEVICE_ADDRESS
        bob_interface = lvtest.PrivateNetwork.HOST_ADDRESS
        # 1. Each runs lvctl keys and hands the other local.cert.
        self.assertEqual(self.ann_side.run(["keys"], self.ann)[0], 0)
        self.assertEqual(self.bob_side.run(["keys"], self.bob)[0], 0)
        # 2. Ann authorizes Bob's; 3. Bob trusts Ann's for her address.
        rc, out, err = self.ann_side.run(["keys", "--authorize", certificate(self.bob)], self.ann)
        self.assertEqual(rc, 0, err)
        rc, out, err = self.bob_side.run(["keys", "--trust", ann_address, certificate(self.ann)],
                                         self.bob)
        self.assertEqual(rc, 0, err)
        # 4. Ann serves publicly; Bob finds and uses the device.
        server = self.ann_side.serve(
            ["-d", SERIAL, "-a", "127.0.0.1:%d" % self.sim.module(SERIAL)["port"], "--public"],
            self.ann, os.path.join(self.dir, "serve.err"), seconds=60)
        try:
            self.assertEqual(server.info["interface"], ann_address)
            rc, out, err = self.bob_side.run(["list", "-t", "ANET", "--interface",
                                              bob_interface], self.bob)
            self.assertEqual(rc, 0, err)
            found = json.loads(out)
            self.assertEqual((found["serial"], found["ip"], found["secured"], found["access"]),
                             (SERIAL, ann_address, True, "admitted"))
            rc, out, err = self.bob_side.run(["-d", SERIAL, "-t", "ANET", "--interface",
                                              bob_interface, "info"], self.bob)
            self.assertEqual(rc, 0, err)
            self.assertEqual(json.loads(out)["serial"], SERIAL)
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
