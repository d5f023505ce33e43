"""The served device against hostile peers, inside a private network namespace:
`lvctl serve` with the user's keys admits only clients that complete the CURVE
handshake with an admitted key. Another local user (uid 65534) is refused, a
plain peer is refused unless both ends use --insecure (which warns), and
floods of never-ending multipart messages and of connections that stop after
the greeting leave a legitimate client served and the server's memory and
processor use bounded. The peers are written with pyzmq (zmq_peer.py)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import lvtest

SERIAL = "5E5E0001"
OPEN_SERIAL = "5E5E0002"
ADDRESS = 6
NOBODY = 65534


def lvctl_bin():
    return os.path.join(lvtest.build_dir(), "lvctl", "lvctl")


def echo(tag):
    """An echo request (class 0x17) to the module: the device sends it back."""
    data = bytes([0x17, tag])
    return (bytes([ADDRESS, len(data)]) + data).hex()


PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zmq_peer.py")


@unittest.skipUnless(lvtest.PrivateNetwork.available(), "needs root for network namespaces")
class HostilePeers(lvtest.ClassResources):
    @classmethod
    def _setup(cls):
        cls.net = lvtest.PrivateNetwork().__enter__()
        cls.released_at_end(lambda: cls.net.__exit__(None, None, None))
        cls.prefix = cls.net.host_prefix
        cls.dir = tempfile.mkdtemp(prefix="lvsec-")
        cls.released_at_end(lambda: shutil.rmtree(cls.dir, ignore_errors=True))
        cls.home = os.path.join(cls.dir, "home")
        os.mkdir(cls.home, 0o700)
        cls.env = dict(os.environ, HOME=cls.home)
        cls.sim = lvtest.start_simulator(
            ["--module", "serial=%s,model=13,address=%d" % (SERIAL, ADDRESS),
             "--module", "serial=%s,model=13,address=%d" % (OPEN_SERIAL, ADDRESS)],
            log_path=os.path.join(cls.dir, "sim.log"), max_seconds=200, prefix=cls.prefix)
        cls.released_at_end(cls.sim.stop)
        cls.server, cls.server_err = cls._serve(SERIAL)
        cls.open_server, cls.open_err = cls._serve(OPEN_SERIAL, "--insecure")
        cls.port = cls.server.info["port"]
        cls.open_port = cls.open_server.info["port"]
        keys = lvtest.keys_dir(cls.home)
        cls.secret_cert = os.path.join(keys, "local.cert_secret")
        # The server's public certificate where another user can read it.
        cls.public_cert = os.path.join(cls.dir, "server.cert")
        shutil.copy(os.path.join(keys, "local.cert"), cls.public_cert)
        os.chmod(cls.dir, 0o755)

    @classmethod
    def _serve(cls, serial, *extra):
        argv = cls.prefix + [lvctl_bin(), "-d", serial, "-a",
                             "127.0.0.1:%d" % cls.sim.module(serial)["port"]] + list(extra) + [
                                 "serve", "--seconds", "190"]
        err_path = os.path.join(cls.dir, "serve-%s.err" % serial)
        with open(err_path, "wb") as err:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=err, env=cls.env)
        handle = lvtest._StandInProcess(proc, None, None)
        cls.released_at_end(handle.stop)
        line = lvtest._read_ready_line(proc, 20)
        if not line.startswith(b"READY {"):
            raise RuntimeError("serve did not become ready: %r" % line)
        handle.info = json.loads(line[len(b"READY "):])
        return handle, err_path


    def setUp(self):
        self.assertIsNone(self.server.proc.poll(), "the serving process ended")
        self.assertIsNone(self.open_server.proc.poll(), "the open serving process ended")

    # ---- helpers ----------------------------------------------------------

    def peer(self, args, user=None, timeout=90):
        argv = self.prefix + self.as_user(user) + [sys.executable, PEER] + [str(a) for a in args]
        p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout, env=self.env)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return json.loads(p.stdout.decode())

    def start_peer(self, args):
        return subprocess.Popen(self.prefix + [sys.executable, PEER] + [str(a) for a in args],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env)

    def as_user(self, user):
        if user is None:
            return []
        return ["setpriv", "--reuid", str(user), "--regid", str(user), "--clear-groups"]

    def lvctl(self, args, user=None, home=None, timeout=40):
        env = dict(self.env, HOME=home or self.home)
        argv = self.prefix + self.as_user(user) + [lvctl_bin()] + [str(a) for a in args]
        p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env, timeout=timeout)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def own(self):
        return ["--cert", self.secret_cert]

    def requests_seen(self, since, tag):
        """How many echo requests with that tag reached the served module."""
        return len([e for e in self.sim.log()[since:] if e.get("event") == "rx"
                    and e.get("serial") == SERIAL and e.get("data", "").startswith(
                        "17 %02X" % tag)])

    def rss_kb(self, proc):
        with open("/proc/%d/status" % proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self, proc):
        with open("/proc/%d/stat" % proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def assert_served(self, tag, count=3):
        got = self.peer(["ask", self.port, echo(tag), "--count", count, "--wait", 3000] +
                        self.own())
        self.assertEqual(got["answers"], [echo(tag)] * count, got)
        return got

    # ---- tests ------------------------------------------------------------

    def test_the_users_own_certificate_is_served(self):
        self.assert_served(0x10)

    def test_another_user_is_refused_on_loopback(self):
        other = tempfile.mkdtemp(prefix="lvsec-nobody-")
        try:
            os.chown(other, NOBODY, NOBODY)
            since = len(self.sim.log())
            rc, out, err = self.lvctl(["-d", SERIAL, "-t", "ANET", "info"], user=NOBODY,
                                      home=other)
            # It expects its own key from a loopback server: refused, exit 6.
            self.assertEqual(rc, 6, out)
            self.assertIn("the server's key is not the expected one", err)
            # Its own pair was made for it, in its own home.
            self.assertTrue(os.path.exists(os.path.join(lvtest.keys_dir(other),
                                                        "local.cert_secret")))
            # A raw peer of that user with a pair of its own that expects the
            # server's real key gets through the encryption but not the
            # authentication; a plain one not even that far.
            for keys in (["--stranger", "--server-cert", self.public_cert], ["--plain"]):
                got = self.peer(["ask", self.port, echo(0x21), "--wait", 1500] + keys,
                                user=NOBODY)
                self.assertEqual(got["answers"], [None], keys)
            # That user cannot borrow the serving user's keys either.
            rc, out, err = self.lvctl(["-d", SERIAL, "-t", "ANET", "info"], user=NOBODY)
            self.assertNotEqual(rc, 0, out)
            self.assertEqual(self.requests_seen(since, 0x21), 0)
        finally:
            shutil.rmtree(other, ignore_errors=True)
        self.assert_served(0x22)

    def test_plain_peers_need_the_open_protocol_on_both_ends(self):
        since = len(self.sim.log())
        got = self.peer(["ask", self.port, echo(0x31), "--wait", 1500, "--plain"])
        self.assertEqual(got["answers"], [None])
        self.assertEqual(self.requests_seen(since, 0x31), 0)
        rc, out, err = self.lvctl(["--insecure", "-d", SERIAL, "-t", "ANET", "info"])
        self.assertEqual(rc, 6, out)
        self.assertIn("one side uses --insecure", err)

        # The server started with --insecure said so and serves plain peers.
        with open(self.open_err) as f:
            self.assertIn("warning: serving %s" % OPEN_SERIAL, f.read())
        got = self.peer(["ask", self.open_port, echo(0x32), "--plain"])
        self.assertEqual(got["answers"], [echo(0x32)])
        rc, out, err = self.lvctl(["--insecure", "-d", OPEN_SERIAL, "-t", "ANET", "info"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out)["serial"], OPEN_SERIAL)
        self.assertIn("warning: reaching %s" % OPEN_SERIAL, err)
        # A CURVE client does not fall back to the open protocol.
        rc, out, err = self.lvctl(["-d", OPEN_SERIAL, "-t", "ANET", "info"])
        self.assertEqual(rc, 6, out)
        self.assertIn("one side uses --insecure", err)
        got = self.peer(["ask", self.open_port, echo(0x33), "--wait", 1500] + self.own())
        self.assertEqual(got["answers"], [None])

    def test_floods_leave_a_legitimate_client_served(self):
        rss_before = self.rss_kb(self.server.proc)
        cpu_before = self.cpu_seconds(self.server.proc)
        floods = [
            # Never-ending multipart messages from peers that cannot authenticate.
            self.start_peer(["multipart", self.port, 3000000, 3, "--plain"]),
            self.start_peer(["multipart", self.port, 3000000, 3, "--stranger", "--server-cert",
                             self.public_cert]),
            # More connections than a process's default descriptor limit, each
            # stopping after its greeting, renewed as the server drops them.
            self.start_peer(["connections", self.port, 1100, 8]),
        ]
        try:
            time.sleep(2)  # under way
            # Each answer within the client's own wait (3 s), flood or not.
            self.assert_served(0x41, count=10)
            results = [json.loads(p.communicate(timeout=90)[0].decode()) for p in floods]
        finally:
            for p in floods:
                if p.poll() is None:
                    p.kill()
                    p.communicate()
        self.assertGreater(results[0]["sent"], 100000, results)
        self.assertGreaterEqual(results[2]["opened"], 1100, results)
        # Half-open connections are dropped (after the handshake interval).
        self.assertGreater(results[2]["closed_by_server"], 500, results)
        self.assertLess(self.rss_kb(self.server.proc) - rss_before, 50 * 1024)
        # Once the floods are over the server idles.
        time.sleep(1)
        cpu = self.cpu_seconds(self.server.proc)
        time.sleep(3)
        self.assertLess(self.cpu_seconds(self.server.proc) - cpu, 0.3)
        self.assertLess(self.cpu_seconds(self.server.proc) - cpu_before, 30)
        self.assert_served(0x42)


if __name__ == "__main__":
    unittest.main()
