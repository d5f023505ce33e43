"""A served device that goes away, inside private network namespaces: a device
that resets while `lvctl serve` serves it is found again and served on (not
announced meanwhile); one that does not come back ends serve with exit 1 and
one line; `lvctl watch` ends with exit 1 and one line soon after its device
is gone; serve whose discovery responder cannot start fails instead of
reporting READY; --interface that serve cannot honour is refused. Also: a
different device on a lost device's address is never served under its serial,
a hung device (its process stopped) is noticed like a lost one, and two
watchers of one served device each keep their stream until they end it."""

import os
import signal
import sys
import subprocess
import time
import unittest

import lvtest
from test_lvctl_net import NetCase, SERIAL, DEVICE, lvctl_bin, lines

# A UEI call of the system entity's reset (class 3, option 11 set, index 0),
# sent by an independent client (libzmq alone) straight to the frontend.
RESET = "02 03 03 8B 20"


def raw_client_bin():
    return os.path.join(lvtest.build_dir(), "tests", "zmq_raw_client")


# Holds every loopback discovery port a server could answer on.
HOLD_PORTS = """
import socket, sys, time
held = []
for k in range(50):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("", 9850 + k))
    held.append(s)
print("held", flush=True)
sys.stdin.read()
"""


class ServedDeviceLoss(NetCase):
    def in_device_ns(self, argv, **kw):
        return subprocess.run(self.net.device_prefix + argv, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                              timeout=30, **kw)

    def wait_for_line(self, p, text, timeout):
        """Reads p's stderr lines until one contains text; returns them all."""
        seen = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = p.stderr.readline().decode()
            if not line:
                break
            seen.append(line)
            if text in line:
                return seen
        self.fail("no %r from serve within %ss: %r" % (text, timeout, seen))

    def test_a_reset_device_is_found_again_and_served_on(self):
        self.simulator(DEVICE + ",reboot=1500")
        direct = self.info("--direct")
        p, ready = self.serve("serve")
        self.wait_for_line(p, "serving", 5)
        reset = self.in_device_ns([raw_client_bin(), "--port", str(ready["port"])] +
                                  lvtest.curve_client_args(self.env.get("HOME")) +
                                  ["send 0 " + RESET, "recv 0 1 3000"])
        self.assertEqual(reset.returncode, 0, reset.stderr.decode())
        got = [l.split()[3] for l in reset.stdout.decode().splitlines() if l.startswith("rx ")]
        self.assertEqual(got, ["020303cb00"])  # answered, then the device restarts
        self.wait_for_line(p, "lost %s" % SERIAL, 5)
        # Not announced while it is away.
        rc, out, err = self.lvctl(["list", "-t", "ANET"])
        self.assertEqual((rc, out), (0, ""), err)
        self.wait_for_line(p, "found %s again" % SERIAL, 15)
        # Served on: reached through the same server, and announced again.
        self.assertEqual(self.info("-t", "ANET"), direct)
        rc, out, err = self.lvctl(["list", "-t", "ANET"])
        self.assertEqual([(d["serial"], d["port"]) for d in lines(out)],
                         [(SERIAL, ready["port"])])
        self.stop_serve(p)

    def test_a_device_that_does_not_come_back_ends_serve(self):
        self.simulator()
        p, ready = self.serve("serve")
        self.sim.stop()
        started = time.monotonic()
        out, err = p.communicate(timeout=40)
        self.assertEqual(p.returncode, 1, err)
        failures = [l for l in err.decode().splitlines() if l.startswith("lvctl: serve:")]
        self.assertEqual(failures, ["lvctl: serve: %s was lost and did not come back" % SERIAL])
        self.assertLess(time.monotonic() - started, 30)

    def watch_until_gone(self, args):
        """Starts watch, waits for a sample, stops the simulator; watch must
        end with 1 and one line soon after."""
        argv = self.net.device_prefix + [lvctl_bin(), "-d", SERIAL] + args + [
            "watch", "--class", "10", "--seconds", "60"]
        w = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env)
        self.procs.append(w)
        first = w.stdout.readline()
        self.assertTrue(first.startswith(b"{"), first)
        self.sim.stop()
        gone = time.monotonic()
        out, err = w.communicate(timeout=30)
        waited = time.monotonic() - gone
        self.assertEqual(w.returncode, 1, err)
        self.assertEqual(err.decode().splitlines(),
                         ["lvctl: watch: lost the link to %s" % SERIAL])
        self.assertLess(waited, 10)  # it sat silent for 38 s before
        return waited

    def test_watch_of_an_opened_device_ends_when_it_is_gone(self):
        self.simulator(DEVICE.replace("hb=0", "hb=200"))
        self.watch_until_gone([])

    def test_watch_of_a_served_device_ends_when_it_is_gone(self):
        self.simulator(DEVICE.replace("hb=0", "hb=200"))
        p, ready = self.serve("serve")
        self.watch_until_gone(["-t", "ANET"])

    def test_serve_fails_when_its_discovery_responder_cannot_start(self):
        self.simulator()
        holder = subprocess.Popen(self.net.device_prefix + [sys.executable, "-c", HOLD_PORTS],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.procs.append(holder)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        rc, out, err = self.lvctl(["-d", SERIAL, "serve", "--seconds", "5"])
        self.assertEqual((rc, out), (1, ""), err)
        self.assertNotIn("READY", err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("cannot connect to %s" % SERIAL, err)
        holder.communicate(timeout=10)

    def test_a_silent_module_address_costs_another_client_one_device_wait(self):
        self.simulator()
        p, ready = self.serve("serve")
        # Client 0 asks a module address nobody answers, eight times at once
        # (each waits 1 s for its answer); client 1 then asks the device.
        commands = ["send 0 08 03 03 48 20"] * 8 + ["sleep 100", "send 1 02 03 17 A1 05",
                                                     "recv 1 1 10000"]
        run = self.in_device_ns([raw_client_bin(), "--port", str(ready["port"]),
                                 "--clients", "2", "--max-seconds", "30"] +
                                lvtest.curve_client_args(self.env.get("HOME")) + commands)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        out = [l.split() for l in run.stdout.decode().splitlines()]
        sent = [float(f[2]) for f in out if f[0] == "tx" and f[1] == "1"]
        got = [(float(f[2]), f[3]) for f in out if f[0] == "rx" and f[1] == "1"]
        self.assertEqual([hex_ for _, hex_ in got], ["020317a105"])
        # One device wait (1 s) at most, not eight; margin for load.
        self.assertLess(got[0][0] - sent[0], 4.0)
        self.stop_serve(p)

    def tcp_simulator(self, serial=SERIAL, port=47021):
        module = DEVICE.replace("usb,hb=0", "hb=200,tcp=%s:%d" % (self.net.DEVICE_ADDRESS, port))
        self.sim = lvtest.start_simulator(
            ["--module", module.replace(SERIAL, serial), "--discovery", self.net.DEVICE_ADDRESS],
            max_seconds=90, log_path=os.path.join(self.dir, "sim-%s.log" % serial),
            prefix=self.net.device_prefix)
        return self.sim

    def test_a_different_device_on_the_address_is_not_served(self):
        self.tcp_simulator()
        p, ready = self.serve("-t", "TCP", "serve", prefix=self.net.host_prefix)
        self.wait_for_line(p, "serving", 5)
        self.sim.stop()
        self.wait_for_line(p, "lost %s" % SERIAL, 5)
        lost = time.monotonic()
        self.tcp_simulator(serial="0BADF00D")
        seen = self.wait_for_line(p, "0BADF00D", 10)
        out, err = p.communicate(timeout=30)
        text = "".join(seen) + err.decode()
        self.assertEqual(p.returncode, 1, text)
        self.assertNotIn("found %s again" % SERIAL, text)
        self.assertEqual(text.count("0BADF00D"), 1, text)
        self.assertIn("lvctl: serve: %s was lost and did not come back" % SERIAL, text)
        # Looked for no longer than the documented 15 s, and meanwhile never
        # announced.
        self.assertLess(time.monotonic() - lost, 15 + 5)

    def test_a_stop_ends_the_search_for_a_lost_device_at_once(self):
        self.tcp_simulator()
        p, ready = self.serve("-t", "TCP", "serve", prefix=self.net.host_prefix)
        self.wait_for_line(p, "serving", 5)
        self.sim.stop()
        self.wait_for_line(p, "lost %s" % SERIAL, 5)
        time.sleep(1)  # well into the search
        asked = time.monotonic()
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=10)
        self.assertLess(time.monotonic() - asked, 2)

    def test_a_hung_device_is_noticed_and_served_on_when_it_answers_again(self):
        sim = self.tcp_simulator()
        p, ready = self.serve("-t", "TCP", "serve", prefix=self.net.host_prefix)
        self.wait_for_line(p, "serving", 5)
        time.sleep(1)  # served for a while: its heartbeats have been coming
        os.kill(sim.proc.pid, signal.SIGSTOP)
        try:
            stopped = time.monotonic()
            self.wait_for_line(p, "lost %s" % SERIAL, 8)
            self.assertLess(time.monotonic() - stopped, 5.5)
        finally:
            os.kill(sim.proc.pid, signal.SIGCONT)
        self.wait_for_line(p, "found %s again" % SERIAL, 15)
        self.assertEqual(self.info("-t", "ANET", prefix=self.net.host_prefix)["serial"], SERIAL)
        self.stop_serve(p)

    def test_two_watchers_keep_their_own_streams(self):
        self.simulator(DEVICE.replace("hb=0", "hb=200"))
        p, ready = self.serve("serve")
        argv = self.net.device_prefix + [lvctl_bin(), "-d", SERIAL, "-t", "ANET", "watch",
                                         "--class", "10"]
        long = subprocess.Popen(argv + ["--seconds", "60"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        self.procs.append(long)
        self.assertTrue(long.stdout.readline().startswith(b"{"))
        short = subprocess.run(argv + ["--count", "3"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                               timeout=30)
        self.assertEqual(short.returncode, 0, short.stderr.decode())
        ended = time.monotonic()
        # The first watcher's samples go on after the second turned its
        # stream off.
        later = []
        while time.monotonic() - ended < 3:
            line = long.stdout.readline()
            self.assertTrue(line.startswith(b"{"), line)
            later.append(line)
        self.assertGreater(len(later), 2)
        self.assertIsNone(long.poll())
        long.send_signal(signal.SIGINT)
        out, err = long.communicate(timeout=10)
        self.assertEqual(long.returncode, 0, err)
        self.stop_serve(p)

    def test_an_interface_serve_cannot_honour_is_refused(self):
        for args in (["--public", "--interface", "127.0.0.1"],
                     ["--interface", self.net.DEVICE_ADDRESS]):
            with self.subTest(args=args):
                rc, out, err = self.lvctl(["-d", SERIAL] + args + ["serve"])
                self.assertEqual((rc, out), (2, ""))
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("--interface", err)


if __name__ == "__main__":
    unittest.main()
