"""lvctl list, info and serve against the simulator, each inside private network
namespaces (served devices are found by multicast and beacons): a second
process reaches a served device through its server with the same answers as a
direct run, list shows served devices, a device of model 0 is never announced,
serve --public is found by beacons across a veth pair, SIGINT ends serve
cleanly, and usage errors."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

import lvtest

SERIAL = "5EED1234"
DEVICE = "serial=%s,model=4,version=2.10.4,build=77,name=Bench,usb,hb=0" % SERIAL
INFO_KEYS = ["build", "model", "model_name", "module", "name", "serial", "version"]


def lvctl_bin():
    return os.path.join(lvtest.build_dir(), "lvctl", "lvctl")


def lines(text):
    return [json.loads(l) for l in text.splitlines() if l.strip()]


@unittest.skipUnless(lvtest.PrivateNetwork.available(), "needs root for network namespaces")
class NetCase(unittest.TestCase):
    def setUp(self):
        self._dirs = lvtest.temp_dir()
        self.dir = self._dirs.__enter__()
        self.devdir = os.path.join(self.dir, "dev")
        os.mkdir(self.devdir)
        self.env = dict(os.environ, LUMIVANCE_DEVICE_DIR=self.devdir)
        self.net = lvtest.PrivateNetwork().__enter__()
        self.procs = []
        self.sim = None

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.communicate(timeout=10)
        if self.sim:
            self.sim.stop()
        self.net.__exit__()
        self._dirs.__exit__(None, None, None)

    def simulator(self, module=DEVICE):
        self.sim = lvtest.start_simulator(["--module", module], max_seconds=90,
                                          env={"LUMIVANCE_DEVICE_DIR": self.devdir},
                                          log_path=os.path.join(self.dir, "sim.log"),
                                          prefix=self.net.device_prefix)
        return self.sim

    def lvctl(self, args, prefix=None, timeout=30, home=None):
        argv = list(prefix or self.net.device_prefix) + [lvctl_bin()] + [str(a) for a in args]
        env = dict(self.env, HOME=home) if home else self.env
        p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env, timeout=timeout)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def info(self, *extra, prefix=None, home=None):
        rc, out, err = self.lvctl(["-d", SERIAL] + list(extra) + ["info"], prefix=prefix,
                                  home=home)
        self.assertEqual(rc, 0, err)
        got = lines(out)
        self.assertEqual(len(got), 1, out)
        self.assertEqual(sorted(got[0]), INFO_KEYS)
        return got[0]

    def serve(self, *extra, prefix=None):
        """Starts `lvctl -d SERIAL [extra] serve` in the device namespace (or
        with prefix) and returns (process, READY object)."""
        argv = list(prefix or self.net.device_prefix) + [lvctl_bin(), "-d", SERIAL] + list(extra)
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env)
        self.procs.append(p)
        line = lvtest._read_ready_line(p, 20)
        if not line.startswith(b"READY {"):
            if p.poll() is None:
                p.kill()
            _, err = p.communicate(timeout=10)
            self.fail("serve did not become ready: %r %s" % (line, err.decode()))
        ready = json.loads(line[len(b"READY "):])
        self.assertEqual(sorted(ready), ["interface", "port", "serial"])
        self.assertEqual(ready["serial"], SERIAL)
        self.assertGreater(ready["port"], 0)
        return p, ready

    def stop_serve(self, p, sig=signal.SIGINT):
        """Sends sig; serve must end promptly with 0. Returns its stderr."""
        p.send_signal(sig)
        out, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 0, err)
        return err.decode()

    def port_open(self, address, port):
        """Whether a TCP connect to address:port succeeds inside the device namespace."""
        code = ("import socket,sys\n"
                "s=socket.socket()\ns.settimeout(3)\n"
                "sys.exit(0 if s.connect_ex((%r,%d))==0 else 1)\n" % (address, port))
        return subprocess.run(self.net.device_prefix + ["python3", "-c", code],
                              timeout=20).returncode == 0


class ServedOnLoopback(NetCase):
    def test_a_second_process_reaches_the_served_device(self):
        self.simulator()
        direct = self.info("--direct")
        self.assertEqual(direct, {"serial": SERIAL, "model": 4, "model_name": "LV-Switch2",
                                  "module": 2, "version": "2.10.4", "build": 77,
                                  "name": "Bench"})
        p, ready = self.serve("serve")
        self.assertEqual(ready["interface"], "127.0.0.1")

        # Through the server, found by the loopback multicast search.
        self.assertEqual(self.info(), direct)
        self.assertEqual(self.info("-t", "ANET"), direct)
        # The device has one owner: opening it directly is refused meanwhile.
        # Held, not missing: exit 4 and how to reach it.
        rc, out, err = self.lvctl(["-d", SERIAL, "--direct", "info"])
        self.assertEqual((rc, out), (4, ""))
        self.assertEqual(err.splitlines(), [
            "lvctl: cannot connect to %s: aErrConnection (Connection error)" % SERIAL,
            "hint: %s is held and served by another process: reach it through that process "
            "with -t ANET (no --direct)" % SERIAL])
        rc, out, err = self.lvctl(["-d", "5EED1235", "--direct", "info"])
        self.assertEqual((rc, out), (3, ""))
        self.assertIn("hint: no device 5EED1235 was found over USB", err)
        # The Updater tells the held device from a missing one too.
        bird = os.path.join(self.dir, "b.bird")
        lvtest.make_bird(bird, 5, "2.13.0")
        for serial, says in ((SERIAL, "is attached but could not be opened"),
                             ("5EED1235", "no device 5EED1235 was found")):
            rc, out, err = lvtest.run_updater(["-U", "-d", serial, "-f", bird, "-u",
                                               "http://127.0.0.1:9/cgi/u"],
                                              store_dir=self.dir, env=self.env,
                                              prefix=self.net.device_prefix)
            self.assertEqual(rc, 1)
            self.assertEqual(err.splitlines()[0], "Failed to connect to module [%s]" % serial)
            self.assertIn(says, err.splitlines()[1])

        rc, out, err = self.lvctl(["list", "-t", "ANET"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(lines(out), [{"serial": SERIAL, "transport": "ANET", "model": 4,
                                       "module": 2, "router": 0, "ip": "127.0.0.1",
                                       "port": ready["port"], "served": "USB",
                                       "secured": True, "access": "admitted"}])
        # The default list: the USB node (still listed while held), then the served device.
        rc, out, err = self.lvctl(["list"])
        self.assertEqual(rc, 0, err)
        self.assertEqual([(d["serial"], d["transport"]) for d in lines(out)],
                         [(SERIAL, "USB"), (SERIAL, "ANET")])

        self.assertTrue(self.port_open("127.0.0.1", ready["port"]))
        err = self.stop_serve(p)
        self.assertIn("127.0.0.1:%d" % ready["port"], err)
        # Everything it started has stopped: the port is closed, nothing is
        # announced any more, and the device can be opened directly again.
        self.assertFalse(self.port_open("127.0.0.1", ready["port"]))
        self.assertEqual(self.lvctl(["list", "-t", "ANET"])[:2], (0, ""))
        self.assertEqual(self.info("--direct"), direct)
        # A free device: info serves it to itself for the run.
        self.assertEqual(self.info(), direct)

    def test_streamed_values_reach_every_watching_client(self):
        # Batches leave the server at each heartbeat of the device.
        self.simulator(DEVICE.replace("hb=0", "hb=50") + ",stream-hz=500")
        p, ready = self.serve("serve")
        argv = self.net.device_prefix + [lvctl_bin(), "-d", SERIAL, "-t", "ANET", "watch",
                                         "--class", "10", "--count", "100", "--seconds", "15"]
        # Both start at once: their loopback searches ask the same server together.
        watchers = [subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env) for _ in range(2)]
        self.procs.extend(watchers)
        for w in watchers:
            out, err = w.communicate(timeout=30)
            self.assertEqual(w.returncode, 0, err.decode())
            got = lines(out.decode())
            self.assertEqual(got[-1], {"samples": 100, "dropped": 0})
            self.assertTrue(all((s["module"], s["class"]) == (2, 10) for s in got[:-1]))
            stamps = [s["timestamp"] for s in got[:-1]]
            self.assertEqual(stamps, sorted(stamps))
        self.stop_serve(p)

    def test_sigterm_and_seconds_end_serve(self):
        self.simulator()
        p, ready = self.serve("serve")
        self.stop_serve(p, signal.SIGTERM)
        started = time.monotonic()
        p, ready = self.serve("serve", "--seconds", "1")
        out, err = p.communicate(timeout=15)
        self.assertEqual(p.returncode, 0, err)
        self.assertLess(time.monotonic() - started, 10)
        self.assertFalse(self.port_open("127.0.0.1", ready["port"]))

    def test_a_device_of_model_0_is_served_but_never_announced(self):
        self.simulator("serial=%s,model=0,usb,hb=0" % SERIAL)
        p, ready = self.serve("serve")
        self.assertTrue(self.port_open("127.0.0.1", ready["port"]))
        self.assertEqual(self.lvctl(["list", "-t", "ANET"])[:2], (0, ""))
        rc, out, err = self.lvctl(["-d", SERIAL, "info"])
        self.assertEqual((rc, out), (3, ""))  # not found
        self.assertIn("cannot connect to %s" % SERIAL, err)
        self.stop_serve(p)


class PublicAcrossVeth(NetCase):
    def home(self, name):
        path = os.path.join(self.dir, name)
        os.mkdir(path, 0o700)
        return path

    def test_beacons_find_the_served_device_from_the_other_namespace(self):
        """Server and client are different users (homes) on different hosts
        (namespaces): the server admits only the certificate its user
        authorized, and the client trusts the server only by the certificate
        its user was given."""
        self.simulator()
        direct = self.info("--direct")
        host = self.net.host_prefix
        server, client, stranger = self.home("server"), self.home("client"), self.home("other")
        for h in (client, stranger):
            rc, out, err = self.lvctl(["keys"], prefix=host, home=h)
            self.assertEqual(rc, 0, err)
            self.assertEqual(lines(out)[0]["certificate"],
                             os.path.join(lvtest.keys_dir(h), "local.cert"))
        authorized = os.path.join(lvtest.keys_dir(server), "authorized")
        os.makedirs(authorized)
        shutil.copy(os.path.join(lvtest.keys_dir(client), "local.cert"),
                    os.path.join(authorized, "client.cert"))
        self.env["HOME"] = server
        p, ready = self.serve("--public", "serve")
        self.assertEqual(ready["interface"], self.net.DEVICE_ADDRESS)
        server_cert = os.path.join(lvtest.keys_dir(server), "local.cert")
        rc, out, err = self.lvctl(["list", "-t", "ANET", "--interface", self.net.HOST_ADDRESS],
                                  prefix=host, home=client)
        self.assertEqual(rc, 0, err)
        self.assertEqual(lines(out), [{"serial": SERIAL, "transport": "ANET", "model": 4,
                                       "module": 2, "router": 0,
                                       "ip": self.net.DEVICE_ADDRESS, "port": ready["port"],
                                       "served": "USB", "secured": True,
                                       "access": "no certificate for the server at %s "
                                                 "(lvctl keys --trust %s FILE saves it as %s)" %
                                                 (self.net.DEVICE_ADDRESS, self.net.DEVICE_ADDRESS,
                                                  os.path.join(lvtest.keys_dir(client), "servers",
                                                               self.net.DEVICE_ADDRESS + ".cert"))
                                       }])
        reach = ["-d", SERIAL, "-t", "ANET", "--interface", self.net.HOST_ADDRESS, "info"]
        # No trust on first use: without the server's certificate nothing is sent.
        rc, out, err = self.lvctl(reach, prefix=host, home=client)
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("servers/%s.cert" % self.net.DEVICE_ADDRESS, err)
        # Given on the command line, or kept in servers/, it is trusted.
        self.assertEqual(self.info("-t", "ANET", "--interface", self.net.HOST_ADDRESS,
                                   "--server-key", server_cert, prefix=host, home=client),
                         direct)
        for h in (client, stranger):
            os.makedirs(os.path.join(lvtest.keys_dir(h), "servers"), exist_ok=True)
            shutil.copy(server_cert, os.path.join(lvtest.keys_dir(h), "servers",
                                                  self.net.DEVICE_ADDRESS + ".cert"))
        self.assertEqual(self.info("-t", "ANET", "--interface", self.net.HOST_ADDRESS,
                                   prefix=host, home=client), direct)
        # A user the server's user did not authorize is refused, and told so.
        rc, out, err = self.lvctl(reach, prefix=host, home=stranger)
        self.assertEqual((rc, out), (6, ""), err)
        self.assertIn("the server does not know your key", err)
        # Raw pyzmq peers across the veth pair: only the authorized pair is answered.
        peer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zmq_peer.py")
        request = bytes([2, 3, 0x03, 0x48, 0x20]).hex()  # the system entity's model
        for keys, answered in ((["--cert", os.path.join(lvtest.keys_dir(client),
                                                       "local.cert_secret")], True),
                               (["--cert", os.path.join(lvtest.keys_dir(stranger),
                                                       "local.cert_secret")], False),
                               (["--plain"], False)):
            argv = host + [sys.executable, peer, "ask", str(ready["port"]), request, "--wait", "1500",
                           "--host", self.net.DEVICE_ADDRESS, "--server-cert", server_cert] + keys
            got = json.loads(subprocess.run(argv, stdout=subprocess.PIPE, timeout=60,
                                            check=True).stdout)
            self.assertEqual(got["answers"][0] is not None, answered, (keys, got))
        # Without --interface the search stays on loopback and finds nothing there.
        rc, out, err = self.lvctl(["list", "-t", "ANET"], prefix=host, home=client)
        self.assertEqual((rc, out), (0, ""), err)
        self.stop_serve(p)


class Usage(unittest.TestCase):
    def run_lvctl(self, args):
        p = subprocess.run([lvctl_bin()] + args, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_bad_command_lines_print_one_usage_line(self):
        for args in (["frobnicate"], ["-d", SERIAL, "frobnicate"], ["list", "--bogus"],
                     ["-d", SERIAL, "info", "extra"], ["info"], ["-d", SERIAL, "-t"],
                     ["-d", SERIAL, "serve", "--seconds"], ["-d", SERIAL, "--public", "info"],
                     ["-d", SERIAL, "-t", "ANET", "serve"]):
            with self.subTest(args=args):
                rc, out, err = self.run_lvctl(args)
                self.assertEqual((rc, out), (2, ""))
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("usage: lvctl", err)

    def test_help_prints_the_whole_usage(self):
        rc, out, err = self.run_lvctl(["--help"])
        self.assertEqual((rc, err), (0, ""))
        for word in ("list", "info", "serve [--seconds N]", "--public", "--interface",
                     "--direct", "watch", "slot", "factory"):
            self.assertIn(word, out)


if __name__ == "__main__":
    unittest.main()
