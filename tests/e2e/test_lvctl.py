"""lvctl against the simulator: watching every sample type, the stream
switched off at every exit (count, time, SIGINT, SIGTERM), store-slot and
factory-data round trips through files, device faults reported by their
aErr names, contents kept in the simulator's state file, and a device found
by TCP/IP discovery inside a private network."""

import json
import os
import signal
import subprocess
import time
import unittest

import lvtest

SERIAL = "5EED1234"


def lvctl_bin():
    return os.path.join(lvtest.build_dir(), "lvctl", "lvctl")


def run_lvctl(args, timeout=30, prefix=None):
    argv = list(prefix or []) + [lvctl_bin()] + [str(a) for a in args]
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def lines(text):
    return [json.loads(l) for l in text.splitlines() if l.strip()]


class LvctlCase(unittest.TestCase):
    def setUp(self):
        self._dirs = lvtest.temp_dir()
        self.dir = self._dirs.__enter__()
        self.sims = []

    def tearDown(self):
        for s in self.sims:
            s.stop()
        self._dirs.__exit__(None, None, None)

    def simulator(self, extra=""):
        log = os.path.join(self.dir, "sim%d.log" % len(self.sims))
        sim = lvtest.start_simulator(
            ["--module", "serial=%s,hb=0,stream-hz=500,slot-capacity=4096%s" % (SERIAL, extra)],
            log_path=log, max_seconds=90)
        self.sims.append(sim)
        self.addr = ["-d", SERIAL, "-a", "127.0.0.1:%d" % sim.module(SERIAL)["port"]]
        return sim

    def stream_events(self, sim):
        return [e for e in sim.log() if e.get("event") == "stream"]

    def wait_stream_off(self, sim, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            ev = self.stream_events(sim)
            if ev and ev[-1]["enable"] is False:
                return ev
            time.sleep(0.05)
        return self.stream_events(sim)


class Watch(LvctlCase):
    def test_every_sample_type_then_the_stream_is_off(self):
        sim = self.simulator()
        rc, out, err = run_lvctl(self.addr + ["watch", "--class", "10", "--count", "200"])
        self.assertEqual(rc, 0, err)
        got = lines(out)
        samples, summary = got[:-1], got[-1]
        self.assertEqual(len(samples), 200)
        self.assertEqual(summary, {"samples": 200, "dropped": 0})
        seen = {}
        for s in samples:
            self.assertEqual(sorted(s), ["class", "index", "module", "option", "subindex",
                                         "timestamp", "value"])
            self.assertEqual((s["module"], s["class"], s["index"]), (2, 10, 0))
            seen.setdefault(s["option"], set()).add(s["subindex"])
        # Byte, short and int without subindex; the same with subindexes 0-3.
        self.assertEqual(seen, {1: {0}, 2: {0}, 3: {0}, 5: {0, 1, 2, 3}, 6: {0, 1, 2, 3},
                                7: {0, 1, 2, 3}})
        widths = {1: 0xFF, 2: 0xFFFF, 5: 0xFF, 6: 0xFFFF}
        for s in samples:
            self.assertLessEqual(s["value"], widths.get(s["option"], 0xFFFFFFFF))
        stamps = [s["timestamp"] for s in samples]
        self.assertEqual(stamps, sorted(stamps))
        self.assertGreater(stamps[-1], stamps[0])  # several rounds of samples
        ev = self.wait_stream_off(sim)
        self.assertEqual([e["enable"] for e in ev], [True, False])
        self.assertEqual(ev[0]["key"], 0x020AFF00)  # module 2, class 10, any option, index 0

    def test_one_option_for_a_time(self):
        sim = self.simulator()
        rc, out, err = run_lvctl(self.addr + ["watch", "--class", "10", "--option", "6",
                                              "--seconds", "0.3"])
        self.assertEqual(rc, 0, err)
        got = lines(out)
        self.assertGreater(len(got), 10)
        self.assertTrue(all(s["option"] == 6 for s in got[:-1]))
        self.assertEqual(got[-1]["samples"], len(got) - 1)
        self.assertEqual(self.wait_stream_off(sim)[-1]["key"], 0x020A0600)

    def test_stop_signals_switch_the_stream_off(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                sim = self.simulator()
                p = subprocess.Popen([lvctl_bin()] + self.addr + ["watch", "--class", "10"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                try:
                    first = p.stdout.readline()
                    self.assertIn(b'"value"', first)
                    p.send_signal(sig)
                    out, err = p.communicate(timeout=10)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.communicate(timeout=10)
                self.assertEqual(p.returncode, 0, err)
                self.assertIn("dropped", lines(out.decode())[-1])
                self.assertFalse(self.wait_stream_off(sim)[-1]["enable"])

    def test_refusals_are_one_line_with_the_error_name(self):
        self.simulator(",error=93/1/21")
        # The device refuses to stream (0x5D option 1 answers aErrUnimplemented).
        rc, out, err = run_lvctl(self.addr + ["watch", "--count", "1"])
        self.assertEqual(rc, 1)
        self.assertEqual(out, "")
        self.assertEqual(len(err.splitlines()), 1)
        self.assertIn("aErrUnimplemented", err)
        for bad in (["watch", "--count", "0"], ["slot", "read", "1"], ["nothing"]):
            rc, out, err = run_lvctl(self.addr + bad)
            self.assertEqual(rc, 2, bad)
            self.assertEqual(len(err.splitlines()), 1, err)
        # Nothing at that address and no such device: missing (3), not a failure (1).
        rc, out, err = run_lvctl(["-d", "7", "-a", "127.0.0.1:1", "slot", "size", "0", "0"])
        self.assertEqual(rc, 3)
        self.assertIn("cannot connect to 00000007", err)
        self.assertIn("hint: nothing answered at 127.0.0.1:1 and no device 00000007 was found",
                      err)


class Slots(LvctlCase):
    def test_round_trips_of_several_sizes(self):
        sim = self.simulator()
        for n in (1, 25, 26, 60, 4096):
            src = os.path.join(self.dir, "in%d" % n)
            dst = os.path.join(self.dir, "out%d" % n)
            data = os.urandom(n)
            with open(src, "wb") as f:
                f.write(data)
            with open(dst, "wb") as f:
                f.write(b"old contents that are longer than some of the slots")
            rc, out, err = run_lvctl(self.addr + ["slot", "write", "1", "4", src])
            self.assertEqual((rc, lines(out)), (0, [{"store": 1, "slot": 4, "bytes": n}]), err)
            rc, out, err = run_lvctl(self.addr + ["slot", "size", "1", "4"])
            self.assertEqual(lines(out), [{"size": n}])
            rc, out, err = run_lvctl(self.addr + ["slot", "read", "1", "4", dst])
            self.assertEqual(rc, 0, err)
            with open(dst, "rb") as f:
                self.assertEqual(f.read(), data)
        rc, out, err = run_lvctl(self.addr + ["slot", "capacity", "0", "0"])
        self.assertEqual(lines(out), [{"capacity": 4096}])
        self.assertEqual([x for x in os.listdir(self.dir) if ".tmp" in x or "XXXX" in x], [])
        big = os.path.join(self.dir, "big")
        with open(big, "wb") as f:
            f.write(os.urandom(4097))
        rc, out, err = run_lvctl(self.addr + ["slot", "write", "0", "1", big])
        self.assertEqual(rc, 1)
        self.assertIn("holds 4097 bytes, slot 1 of store 0 at most 4096", err)
        rc, out, err = run_lvctl(self.addr + ["slot", "size", "5", "0"])
        self.assertIn("aErrIndexRange", err)

    def test_device_faults_fail_and_leave_the_file(self):
        cases = [("checksum", ["slot", "write", "0", "0"], "aErrIO"),
                 ("open-error", ["slot", "write", "0", "0"], "aErrMedia"),
                 ("open-error", ["slot", "read", "0", "0"], "aErrMedia"),
                 ("silent", ["slot", "size", "0", "0"], "aErrTimeout"),
                 ("short-read", ["slot", "read", "0", "0"], "aErrTimeout")]
        src = os.path.join(self.dir, "src")
        with open(src, "wb") as f:
            f.write(os.urandom(40))
        for fault, args, name in cases:
            with self.subTest(fault=fault, args=args):
                slots = os.path.join(self.dir, "slots")
                if fault == "short-read":
                    # Something to read, written by a sound device first.
                    self.simulator(",state=" + slots)
                    self.assertEqual(run_lvctl(self.addr + ["slot", "write", "0", "0", src])[0], 0)
                    self.sims.pop().stop()
                self.simulator(",store-fault=%s,state=%s" % (fault, slots))
                state = os.path.join(self.dir, "keep")
                with open(state, "wb") as f:
                    f.write(b"keep me")
                target = src if args[1] == "write" else state
                extra = [target] if args[1] in ("read", "write") else []
                rc, out, err = run_lvctl(self.addr + args + extra)
                self.assertEqual(rc, 1)
                self.assertEqual(len(err.splitlines()), 1)
                self.assertIn(name, err)
                with open(state, "rb") as f:
                    self.assertEqual(f.read(), b"keep me")


class Safety(LvctlCase):
    """Refusals that touch nothing, and the slot forms that scripts use."""

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_an_address_must_answer_with_the_serial_number_of_d(self):
        sim = lvtest.start_simulator(
            ["--module", "serial=%s,hb=0" % SERIAL, "--module", "serial=0BADCAFE,hb=0"],
            log_path=os.path.join(self.dir, "two.log"), max_seconds=60)
        self.sims.append(sim)
        other = "127.0.0.1:%d" % sim.module("0BADCAFE")["port"]
        src = self.write("src", b"x" * 40)
        for args in (["slot", "write", "0", "0", src], ["factory", "write", "1", src], ["info"]):
            with self.subTest(args=args[0]):
                rc, out, err = run_lvctl(["-d", SERIAL, "-a", other] + args)
                self.assertEqual((rc, out), (1, ""))
                self.assertEqual(err, "lvctl: the device at %s is 0BADCAFE, not %s: nothing was "
                                      "sent to it\n" % (other, SERIAL))
        # The other module still holds nothing.
        rc, out, err = run_lvctl(["-d", "0BADCAFE", "-a", other, "slot", "size", "0", "0"])
        self.assertEqual((rc, lines(out)), (0, [{"size": 0}]), err)
        rc, out, err = run_lvctl(["-d", "0BADCAFE", "-a", other, "factory", "read", "1",
                                  os.path.join(self.dir, "f")])
        self.assertEqual(lines(out), [{"index": 1, "bytes": 0}])

    def test_a_file_that_does_not_fit_leaves_the_slot_as_it_was(self):
        self.simulator()
        old = os.urandom(300)
        self.assertEqual(run_lvctl(self.addr + ["slot", "write", "1", "2",
                                                self.write("old", old)])[0], 0)
        rc, out, err = run_lvctl(self.addr + ["slot", "write", "1", "2",
                                              self.write("big", os.urandom(5000))])
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err.splitlines(), ["lvctl: slot write: %s holds 5000 bytes, slot 2 of "
                                            "store 1 at most 4096: the slot is unchanged"
                                            % os.path.join(self.dir, "big")])
        dst = os.path.join(self.dir, "back")
        self.assertEqual(run_lvctl(self.addr + ["slot", "read", "1", "2", dst])[0], 0)
        with open(dst, "rb") as f:
            self.assertEqual(f.read(), old)

    def test_standard_streams_empty_files_and_the_slot_list(self):
        self.simulator(",slots=3")
        data = os.urandom(70)
        p = subprocess.run([lvctl_bin()] + self.addr + ["slot", "write", "0", "1", "-"],
                           input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual((p.returncode, lines(p.stdout.decode())),
                         (0, [{"store": 0, "slot": 1, "bytes": 70}]), p.stderr)
        # Read to standard output: the bytes alone; the result line goes aside.
        p = subprocess.run([lvctl_bin()] + self.addr + ["slot", "read", "0", "1", "-"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30)
        self.assertEqual((p.returncode, p.stdout), (0, data), p.stderr)
        self.assertEqual(lines(p.stderr.decode()), [{"store": 0, "slot": 1, "bytes": 70}])
        rc, out, err = run_lvctl(self.addr + ["slot", "list"])
        self.assertEqual(rc, 0, err)
        got = lines(out)
        self.assertEqual(len(got), 6)  # two stores of three slots
        self.assertIn({"store": 0, "slot": 1, "capacity": 4096, "size": 70}, got)
        self.assertEqual(lines(run_lvctl(self.addr + ["slot", "list", "1"])[1]),
                         [{"store": 1, "slot": n, "capacity": 4096, "size": 0} for n in range(3)])
        rc, out, err = run_lvctl(self.addr + ["slot", "list", "7"])
        self.assertEqual(rc, 1)
        self.assertIn("aErrIndexRange", err)
        # An empty file clears the slot.
        empty = self.write("empty", b"")
        rc, out, err = run_lvctl(self.addr + ["slot", "write", "0", "1", empty])
        self.assertEqual((rc, lines(out)), (0, [{"store": 0, "slot": 1, "bytes": 0}]), err)
        self.assertEqual(lines(run_lvctl(self.addr + ["slot", "size", "0", "1"])[1]), [{"size": 0}])
        # Factory data is never cleared that way: refused before anything is sent.
        rc, out, err = run_lvctl(self.addr + ["factory", "write", "2", empty])
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("is empty", err)
        self.assertEqual(run_lvctl(self.addr + ["slot", "write", "0", "1",
                                                os.path.join(self.dir, "missing")])[2],
                         "lvctl: slot write: cannot read %s\n" % os.path.join(self.dir, "missing"))


class Factory(LvctlCase):
    def test_round_trips_and_the_state_file(self):
        state = os.path.join(self.dir, "state")
        self.simulator(",state=" + state)
        payloads = {n: os.urandom(n) for n in (1, 25, 26, 60)}
        for n, data in payloads.items():
            src = os.path.join(self.dir, "f%d" % n)
            with open(src, "wb") as f:
                f.write(data)
            rc, out, err = run_lvctl(self.addr + ["factory", "write", str(n % 16), src])
            self.assertEqual((rc, lines(out)), (0, [{"index": n % 16, "bytes": n}]), err)
        slot_data = os.urandom(100)
        with open(os.path.join(self.dir, "s"), "wb") as f:
            f.write(slot_data)
        self.assertEqual(run_lvctl(self.addr + ["slot", "write", "1", "11",
                                                os.path.join(self.dir, "s")])[0], 0)
        # A new simulator process with the same state file has it all.
        self.sims.pop().stop()
        self.simulator(",state=" + state)
        for n, data in payloads.items():
            dst = os.path.join(self.dir, "back%d" % n)
            rc, out, err = run_lvctl(self.addr + ["factory", "read", str(n % 16), dst])
            self.assertEqual((rc, lines(out)), (0, [{"index": n % 16, "bytes": n}]), err)
            with open(dst, "rb") as f:
                self.assertEqual(f.read(), data)
        dst = os.path.join(self.dir, "slotback")
        self.assertEqual(run_lvctl(self.addr + ["slot", "read", "1", "11", dst])[0], 0)
        with open(dst, "rb") as f:
            self.assertEqual(f.read(), slot_data)
        rc, out, err = run_lvctl(self.addr + ["factory", "read", "16", dst])
        self.assertEqual(rc, 2)


@unittest.skipUnless(lvtest.PrivateNetwork.available(), "needs root for network namespaces")
class Discovered(unittest.TestCase):
    def test_watch_a_device_found_by_tcp_discovery(self):
        with lvtest.PrivateNetwork() as net, lvtest.temp_dir() as d:
            sim = lvtest.start_simulator(
                ["--module", "serial=%s,hb=0,stream-hz=200,tcp=%s:0" % (SERIAL, net.DEVICE_ADDRESS),
                 "--discovery", net.DEVICE_ADDRESS],
                log_path=os.path.join(d, "sim.log"), max_seconds=60, prefix=net.device_prefix)
            try:
                rc, out, err = run_lvctl(["-d", SERIAL, "-t", "TCP", "watch", "--class", "10",
                                          "--option", "3", "--count", "5"],
                                         prefix=net.host_prefix)
                self.assertEqual(rc, 0, err)
                self.assertEqual(len(lines(out)), 6)
            finally:
                sim.stop()


@unittest.skipUnless(lvtest.PrivateNetwork.available(), "needs root for network namespaces")
class BehindARouter(unittest.TestCase):
    def test_list_info_and_slots_through_the_router(self):
        router = "D272031D"
        with lvtest.PrivateNetwork() as net, lvtest.temp_dir() as d:
            sim = lvtest.start_simulator(
                ["--module", "serial=%s,model=4,hb=0,tcp=%s:0" % (router, net.DEVICE_ADDRESS),
                 "--module", "serial=22222222,model=5,version=2.11.0,build=77,hb=0,"
                             "router=%s,address=10" % router,
                 "--module", "serial=33333333,model=6,hb=0,router=%s,address=4" % router,
                 "--discovery", net.DEVICE_ADDRESS],
                log_path=os.path.join(d, "sim.log"), max_seconds=90, prefix=net.device_prefix)
            try:
                via = ["-r", router, "-t", "TCP"]
                rc, out, err = run_lvctl(["list"] + via, prefix=net.host_prefix)
                self.assertEqual(rc, 0, err)
                self.assertEqual([(x["serial"], x["module"], x["model"], x["router_serial"])
                                  for x in lines(out)],
                                 [("33333333", 4, 6, router), ("22222222", 10, 5, router)])
                rc, out, err = run_lvctl(["-d", "22222222", "info"] + via, prefix=net.host_prefix)
                self.assertEqual(rc, 0, err)
                got = lines(out)[0]
                self.assertEqual((got["serial"], got["version"], got["build"]),
                                 ("22222222", "2.11.0", 77))
                src = os.path.join(d, "src")
                with open(src, "wb") as f:
                    f.write(os.urandom(60))
                rc, out, err = run_lvctl(["-d", "33333333", "slot", "write", "0", "3", src] + via,
                                         prefix=net.host_prefix)
                self.assertEqual((rc, lines(out)), (0, [{"store": 0, "slot": 3, "bytes": 60}]),
                                 err)
                # The bytes went to the module behind the router, not to the router.
                rc, out, err = run_lvctl(["-d", "33333333", "slot", "size", "0", "3"] + via,
                                         prefix=net.host_prefix)
                self.assertEqual(lines(out), [{"size": 60}])
                rc, out, err = run_lvctl(["-d", router, "-t", "TCP", "slot", "size", "0", "3"],
                                         prefix=net.host_prefix)
                self.assertEqual(lines(out), [{"size": 0}])
                rc, out, err = run_lvctl(["-d", "44444444", "info"] + via, prefix=net.host_prefix)
                self.assertEqual((rc, out), (3, ""))
                self.assertIn("not on the network of router %s" % router, err)
            finally:
                sim.stop()


if __name__ == "__main__":
    unittest.main()
