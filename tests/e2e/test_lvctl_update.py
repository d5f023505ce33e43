"""`lvctl update` end to end: a rack of simulated modules on TCP/IP, an update
server on loopback, BIRD files made with birdtool. The images carry the
identity tag the simulated modules read after REBOOT, so a module comes back
reporting the build it was given. Also the per-device lock and the stop
signals of `Updater -U`. Everything runs inside private network namespaces."""

import fcntl
import json
import os
import select
import signal
import subprocess
import time
import unittest

import lvtest

MODEL = "LV-Switch2"  # the simulator's default model code 4
SERIALS = ["40F5849A", "1234ABCD", "0BEEF001"]


def lvctl_bin():
    return os.path.join(lvtest.build_dir(), "lvctl", "lvctl")


def image(build, version, size=3000, seed=1):
    body = bytearray((i * 7 + seed) & 0xFF for i in range(size))
    tag = ("LVSIM-ID build=%d version=%s;" % (build, version)).encode()
    body[64:64 + len(tag)] = tag
    return bytes(body)


def packed(version):
    major, minor, patch = (int(x) for x in version.split("."))
    return major, minor, patch


@unittest.skipUnless(lvtest.PrivateNetwork.available(), "needs root for network namespaces")
class RackCase(unittest.TestCase):
    def setUp(self):
        self._dirs = lvtest.temp_dir()
        self.dir = self._dirs.__enter__()
        self.net = lvtest.PrivateNetwork().__enter__()
        self.server_root = os.path.join(self.dir, "server")
        os.mkdir(self.server_root)
        self.procs = []
        self.count = 0

    def tearDown(self):
        for p in self.procs:
            p.stop()
        self.net.__exit__()
        self._dirs.__exit__(None, None, None)

    def flash(self, serial):
        return os.path.join(self.dir, "flash-%s.bin" % serial)

    def flashed(self, serial):
        with open(self.flash(serial), "rb") as f:
            return f.read()

    def bird(self, path, serial, build, version, model=MODEL, size=3000):
        self.count += 1
        src = os.path.join(self.dir, "img%d.bin" % self.count)
        with open(src, "wb") as f:
            f.write(image(build, version, size, seed=build % 251))
        argv = [lvtest.tool_bin("birdtool"), "pack", "-o", path, "--build", str(build),
                "--version", version, "--model", model, "--serial", serial,
                "--firmware", "%s@0x1000" % src]
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=30)
        return path

    def publish(self, serial, build, version, model=MODEL):
        """A build on the update server for that device."""
        d = os.path.join(self.server_root, serial)
        os.makedirs(d, exist_ok=True)
        return self.bird(os.path.join(d, "%d.bird" % build), serial, build, version, model)

    def rack(self, serials, upgrade=None, build=100, extra=()):
        args = []
        for s in serials:
            args += ["--module", "serial=%s,model=4,build=%d,version=2.12.2,tcp=%s:0"
                     % (s, build, self.net.DEVICE_ADDRESS)]
            opts = "serial=%s,flash=%s,reboot=300" % (s, self.flash(s))
            if upgrade and s in upgrade:
                opts += "," + upgrade[s]
            args += ["--upgrade", opts]
        args += ["--discovery", self.net.DEVICE_ADDRESS, "--max-seconds", "240"] + list(extra)
        sim = lvtest.start_simulator(args, prefix=self.net.device_prefix,
                                     log_path=os.path.join(self.dir, "sim%d.log" % self.count))
        self.count += 1
        self.procs.append(sim)
        return sim

    def server(self):
        srv = lvtest.start_update_server(self.server_root, prefix=self.net.host_prefix,
                                         max_seconds=240)
        self.procs.append(srv)
        return srv

    def lvctl_argv(self, args):
        return (self.net.host_prefix + [lvctl_bin(), "update"] + [str(a) for a in args]
                + ["-i", self.dir])

    def lvctl(self, *args, timeout=120):
        proc = subprocess.run(self.lvctl_argv(args), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def lines(self, out):
        """Every standard output line parsed as JSON (fails on any other line)."""
        records = [json.loads(line) for line in out.splitlines()]
        for r in records:
            self.assertRegex(r["serial"], r"^[0-9A-F]{8}$")
        return records

    def results(self, out):
        return {r["serial"]: r for r in self.lines(out) if "result" in r}

    @staticmethod
    def upgrade_requests(sim):
        """Requests to the upgrade entity (command 0x5F) the modules received."""
        return [e for e in sim.log() if e["event"] == "rx" and e.get("kind") == "request"
                and e.get("data", "").startswith("5F")]


class RackUpdate(RackCase):
    def test_rack_from_the_server_with_one_failing_mid_transfer(self):
        srv = self.server()
        for s in SERIALS:
            self.publish(s, 200, "2.14.0")
        # The third module fails in the middle of its firmware.
        sim = self.rack(SERIALS, upgrade={SERIALS[2]: "drop-after-runs=2"})
        rc, out, err = self.lvctl("--all", "-t", "TCP", "-u", srv.url)
        self.assertEqual(rc, 1, err)
        results = self.results(out)
        self.assertEqual(sorted(results), sorted(SERIALS))
        for s in SERIALS[:2]:
            r = results[s]
            self.assertEqual((r["result"], r["build"], r["from_build"], r["from_version"],
                              r["version"], r["source"]),
                             ("updated", 200, 100, "2.12.2", "2.14.0", "server"), r)
            self.assertEqual(self.flashed(s), image(200, "2.14.0", seed=200 % 251))
            # Downloaded into the store and recorded there.
            with open(os.path.join(self.dir, "updater", s, ".settings")) as f:
                settings = f.read()
            self.assertIn("LATEST_DOWNLOAD=200.bird", settings)
            self.assertIn("LATEST_TRANSFER=200.bird", settings)
        bad = results[SERIALS[2]]
        self.assertEqual((bad["result"], bad["step"]), ("failed", "firmware"), bad)
        self.assertIn("loader", bad["error"])
        # Step events in order and progress within bounds, per device.
        events = [r for r in self.lines(out) if r["serial"] == SERIALS[0] and "event" in r]
        steps = [e["event"] for e in events if e["event"] != "progress"]
        self.assertEqual(steps, ["open", "find", "resolve", "download", "image", "loader",
                                 "load", "firmware", "reboot", "confirm", "record"])
        progress = [e for e in events if e["event"] == "progress"]
        self.assertTrue(progress)
        self.assertTrue(all(0 <= p["done"] <= p["total"] for p in progress))
        self.assertEqual(progress[-1]["done"], progress[-1]["total"])
        # The summary names the failure and how to retry it.
        self.assertIn("failed: %s" % SERIALS[2], err)
        retry = [l for l in err.splitlines() if l.startswith("hint: ")]
        self.assertEqual(len(retry), 1, err)
        self.assertIn("lvctl update -d %s -t TCP -u %s" % (SERIALS[2], srv.url), retry[0])

        # Updated again, the failed one gets its build (from the store now).
        time.sleep(1.5)  # its link is back after 1 s
        rc, out, err = self.lvctl("-d", SERIALS[2], "-t", "TCP", "-u", srv.url)
        self.assertEqual(rc, 0, err)
        r = self.results(out)[SERIALS[2]]
        self.assertEqual((r["result"], r["version"], r["source"]), ("updated", "2.14.0", "store"))
        self.assertEqual(self.flashed(SERIALS[2]), image(200, "2.14.0", seed=200 % 251))

    def test_dry_run_sends_nothing_that_changes_a_device(self):
        srv = self.server()
        self.publish(SERIALS[0], 200, "2.14.0")
        sim = self.rack(SERIALS[:2])
        rc, out, err = self.lvctl("-d", SERIALS[0], "-d", "0000FFFF", "--dry-run", "-t", "TCP",
                                  "-u", srv.url)
        self.assertEqual(rc, 1, err)  # the unknown serial fails, the other is planned
        results = self.results(out)
        self.assertEqual((results[SERIALS[0]]["result"], results[SERIALS[0]]["build"],
                          results[SERIALS[0]]["source"], results[SERIALS[0]]["model"]),
                         ("planned", 200, "server", MODEL))
        self.assertEqual((results["0000FFFF"]["result"], results["0000FFFF"]["step"]),
                         ("failed", "find"))
        self.assertEqual(self.upgrade_requests(sim), [])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "updater", SERIALS[0],
                                                     "200.bird")))

    def test_exit_code_5_only_when_the_update_server_alone_failed(self):
        srv = self.server()  # it has no build for these devices
        sim = self.rack(SERIALS[:2])
        dead = srv.url.replace(":%d/" % srv.port, ":1/")  # nothing listens there
        # Each cause is named as it is: a server without builds, one that
        # cannot be reached.
        no_build = "the update server has no build for it"
        unreachable = "the update server could not be reached"
        for url, serials, code, says in ((srv.url, SERIALS[:2], 5, no_build),
                                         (dead, SERIALS[:2], 5, unreachable),
                                         (srv.url, SERIALS[:2] + ["0000FFFF"], 1, no_build)):
            args = []
            for s in serials:
                args += ["-d", s]
            rc, out, err = self.lvctl(*args, "-t", "TCP", "-u", url)
            self.assertEqual(rc, code, (url, serials, err))
            results = self.results(out)
            for s in SERIALS[:2]:
                self.assertEqual((results[s]["result"], results[s]["step"]),
                                 ("failed", "resolve"), results[s])
                self.assertIn(says, results[s]["error"])
                self.assertTrue(results[s]["error"].endswith("and the store holds none"))
        self.assertEqual(self.upgrade_requests(sim), [])

    def test_guards_current_downgrade_and_another_model(self):
        srv = self.server()
        sim = self.rack(SERIALS[:2], build=200)
        same = self.bird(os.path.join(self.dir, "same.bird"), SERIALS[0], 200, "2.14.0")
        rc, out, err = self.lvctl("-d", SERIALS[0], "-f", same, "-t", "TCP", "-u", srv.url)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.results(out)[SERIALS[0]]["result"], "current")

        old = self.bird(os.path.join(self.dir, "old.bird"), SERIALS[0], 150, "2.13.0")
        rc, out, err = self.lvctl("-d", SERIALS[0], "-f", old, "-t", "TCP", "-u", srv.url)
        self.assertEqual(rc, 1)
        r = self.results(out)[SERIALS[0]]
        self.assertEqual((r["result"], r["step"]), ("failed", "resolve"))
        self.assertIn("older", r["error"])
        self.assertEqual(self.upgrade_requests(sim), [])

        rc, out, err = self.lvctl("-d", SERIALS[0], "-f", old, "--allow-downgrade", "-t", "TCP",
                                  "-u", srv.url)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.results(out)[SERIALS[0]]["version"], "2.13.0")

        hub = self.bird(os.path.join(self.dir, "hub.bird"), SERIALS[1], 300, "2.15.0",
                        model="LV-Hub8")
        rc, out, err = self.lvctl("-d", SERIALS[1], "-f", hub, "-t", "TCP", "-u", srv.url)
        self.assertEqual(rc, 1)
        r = self.results(out)[SERIALS[1]]
        self.assertEqual((r["result"], r["step"]), ("failed", "resolve"))
        self.assertIn("LV-Hub8", r["error"])

    def test_a_locked_device_fails_at_once_naming_the_holder(self):
        srv = self.server()
        self.rack(SERIALS[:1])
        fw = self.bird(os.path.join(self.dir, "f.bird"), SERIALS[0], 200, "2.14.0")
        lock = os.path.join(os.environ["LUMIVANCE_LOCK_DIR"],
                            "lumivance-update-%s.lock" % SERIALS[0])
        with open(lock, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            holder = "pid %d (%s)" % (os.getpid(), open("/proc/self/comm").read().strip())
            started = time.monotonic()
            rc, out, err = self.lvctl("-d", SERIALS[0], "-f", fw, "-t", "TCP", "-u", srv.url)
            self.assertEqual(rc, 1)
            r = self.results(out)[SERIALS[0]]
            self.assertEqual((r["result"], r["step"]), ("failed", "open"))
            self.assertEqual(r["error"], "being updated by another process: " + holder)
            rc, out, err = self.net.run_updater(["-U", "-d", SERIALS[0], "-f", fw, "-u", srv.url],
                                                store_dir=self.dir)
            self.assertEqual(rc, 1)
            self.assertEqual(err.splitlines(), [
                "Device %s is being updated by another process: %s" % (SERIALS[0], holder)])
            self.assertLess(time.monotonic() - started, 30)
        # Released: the update goes through.
        rc, out, err = self.lvctl("-d", SERIALS[0], "-f", fw, "-t", "TCP", "-u", srv.url)
        self.assertEqual(rc, 0, err)

    def test_a_store_that_cannot_be_written_is_one_line(self):
        srv = self.server()
        sim = self.rack(SERIALS[:2])
        store = os.path.join(self.dir, "updater")
        os.makedirs(store)
        os.chmod(self.dir, 0o755)
        os.chmod(store, 0o755)  # writable only by root: the run below is another user
        argv = (self.net.host_prefix + ["setpriv", "--reuid=54321", "--regid=54321",
                                        "--clear-groups", lvctl_bin(), "update", "--all", "-t",
                                        "TCP", "-u", srv.url, "-i", self.dir])
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"")
        self.assertEqual(proc.stderr.decode().splitlines(),
                         ["lvctl: update: the store at %s cannot be written" % store])
        self.assertEqual(self.upgrade_requests(sim), [])

    def test_modules_behind_a_router_one_at_a_time(self):
        srv = self.server()
        children = ["22222222", "33333333"]
        for s in children:
            self.publish(s, 200, "2.14.0")
        args = ["--module", "serial=D272031D,model=6,tcp=%s:0" % self.net.DEVICE_ADDRESS]
        for i, s in enumerate(children):
            args += ["--module", "serial=%s,model=4,build=100,router=D272031D,address=%d"
                     % (s, 4 + 2 * i),
                     "--upgrade", "serial=%s,flash=%s" % (s, self.flash(s))]
        args += ["--discovery", self.net.DEVICE_ADDRESS]
        sim = lvtest.start_simulator(args, prefix=self.net.device_prefix,
                                     log_path=os.path.join(self.dir, "router.log"))
        self.procs.append(sim)
        rc, out, err = self.lvctl("-r", "D272031D", "-t", "TCP", "-u", srv.url)
        self.assertEqual(rc, 0, err)
        results = self.results(out)
        self.assertEqual(sorted(results), children)
        for s in children:
            self.assertEqual((results[s]["result"], results[s]["version"]),
                             ("updated", "2.14.0"), results[s])
            self.assertIn("one device at a time", results[s]["plan"])
            self.assertEqual(self.flashed(s), image(200, "2.14.0", seed=200 % 251))
        # One at a time: the second module's first step follows the first's result.
        lines = self.lines(out)
        first_done = [i for i, r in enumerate(lines) if "result" in r][0]
        second = [r["serial"] for r in lines if "result" in r][1]
        second_start = [i for i, r in enumerate(lines) if r["serial"] == second][0]
        self.assertGreater(second_start, first_done)

    def test_piped_output_is_json_lines_and_terminal_output_is_redrawn(self):
        srv = self.server()
        self.rack(SERIALS[:2])
        fw = {s: self.bird(os.path.join(self.dir, "%s.bird" % s), s, 200, "2.14.0")
              for s in SERIALS[:2]}
        rc, shown, err = lvtest.run_on_terminal(
            self.lvctl_argv(["-d", SERIALS[0], "-f", fw[SERIALS[0]], "-t", "TCP", "-u", srv.url]),
            seconds=120)
        self.assertEqual(rc, 0, err)
        text = shown.decode()
        self.assertIn("\x1b[1A", text)  # the device line drawn again in place
        self.assertIn("%s  firmware" % SERIALS[0], text)
        self.assertRegex(text, r"SERIAL\s+MODEL\s+RESULT")
        self.assertRegex(text, r"%s\s+%s\s+updated" % (SERIALS[0], MODEL))
        self.assertNotIn('{"serial"', text)


@unittest.skipUnless(lvtest.PrivateNetwork.available(), "needs root for network namespaces")
class StopSignals(RackCase):
    """Ctrl+C while devices are written: the first lets the transfer finish,
    the second stops it between two packets."""

    def start_slow(self, argv):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        return proc

    def wait_for_firmware(self, sim, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(e["event"] == "upgrade" and e.get("kind") == "load" for e in sim.log()):
                time.sleep(0.5)
                return
            time.sleep(0.05)
        self.fail("the transfer did not start")

    def finish(self, proc):
        out, err = proc.communicate(timeout=120)
        return proc.returncode, out.decode(), err.decode()

    def slow_device(self, serial):
        # Packet mode with a delay per packet: about 20 s of firmware.
        return self.rack([serial], extra=["--fault", "serial=%s,delay=2" % serial])

    def test_updater_one_signal_finishes_two_abort(self):
        s = SERIALS[0]
        fw = self.bird(os.path.join(self.dir, "f.bird"), s, 200, "2.14.0", size=60000)
        for count in (1, 2):
            with self.subTest(signals=count):
                sim = self.slow_device(s)
                proc = self.start_slow(self.net.host_prefix + [
                    lvtest.updater_bin(), "-U", "-d", s, "-f", fw, "-m", "0", "-u",
                    "http://127.0.0.1:9/cgi/u", "-i", self.dir])
                self.wait_for_firmware(sim)
                for _ in range(count):
                    proc.send_signal(signal.SIGINT)
                    time.sleep(0.3)
                rc, out, err = self.finish(proc)
                lines = lvtest.drop_trust_warning(err).splitlines()
                self.assertTrue(lines[0].startswith("warning: the update goes on to its end"),
                                err)
                reboots = [e for e in sim.log() if e.get("kind") == "reboot"]
                if count == 1:
                    self.assertEqual(rc, 0, err)
                    self.assertIn("Update time", out)
                    self.assertEqual(len(reboots), 1)
                else:
                    self.assertEqual(rc, 1, err)
                    self.assertEqual(reboots, [])
                    self.assertIn("warning: update of %s aborted" % s, err)
                    self.assertTrue(lines[-1].startswith(
                        "hint: device %s is likely in its loader: run the update again; "
                        "to retry: " % s), err)
                    self.assertIn("-U -d %s -f %s -m 0" % (s, fw), lines[-1])
                sim.stop()
                self.procs.remove(sim)

    def test_first_signal_ends_the_wait_for_a_router_held_elsewhere(self):
        router, child = "D272031D", "22222222"
        sim = lvtest.start_simulator(
            ["--module", "serial=%s,model=6,tcp=%s:0" % (router, self.net.DEVICE_ADDRESS),
             "--module", "serial=%s,model=4,build=100,router=%s,address=4" % (child, router),
             "--discovery", self.net.DEVICE_ADDRESS],
            prefix=self.net.device_prefix, log_path=os.path.join(self.dir, "router.log"))
        self.procs.append(sim)
        fw = self.bird(os.path.join(self.dir, "f.bird"), child, 200, "2.14.0")
        lock = os.path.join(os.environ["LUMIVANCE_LOCK_DIR"], "lumivance-router-%s.lock" % router)
        with open(lock, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            proc = self.start_slow(self.lvctl_argv(
                ["-d", child, "-r", router, "-f", fw, "-t", "TCP", "-u",
                 "http://127.0.0.1:9/cgi/u"]))
            self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
            # Wait (bounded) until it says that it waits for the router.
            shown = b""
            deadline = time.monotonic() + 30
            while b"waiting for router" not in shown and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stderr], [], [], 0.5)
                if ready:
                    chunk = os.read(proc.stderr.fileno(), 4096)
                    if not chunk:
                        break
                    shown += chunk
            self.assertIn(b"waiting for router %s" % router.encode(), shown)
            proc.send_signal(signal.SIGINT)
            rc, out, err = self.finish(proc)  # the wait would have lasted 600 s
        self.assertEqual(rc, 1, err)
        r = self.results(out)[child]
        self.assertEqual((r["result"], r["step"], r["error"]),
                         ("failed", "queued", "not started: stopped by a stop signal"))

    def test_lvctl_first_signal_starts_nothing_new_second_aborts(self):
        a, b = SERIALS[0], SERIALS[1]
        fw = {s: self.bird(os.path.join(self.dir, "%s.bird" % s), s, 200, "2.14.0", size=60000)
              for s in (a, b)}
        for count in (1, 2):
            with self.subTest(signals=count):
                sim = self.rack([a, b], extra=["--fault", "delay=2"])
                # One job: the second device waits for the first.
                proc = self.start_slow(self.lvctl_argv([
                    "-d", a, "-d", b, "--jobs", "1", "--packet-mode", "-f", fw[a], "-t", "TCP",
                    "-u", "http://127.0.0.1:9/cgi/u"]))
                self.wait_for_firmware(sim)
                for _ in range(count):
                    proc.send_signal(signal.SIGINT)
                    time.sleep(0.3)
                rc, out, err = self.finish(proc)
                self.assertEqual(rc, 1, err)
                results = self.results(out)
                self.assertEqual(results[b]["step"], "queued")
                if count == 1:
                    self.assertEqual(results[a]["result"], "updated", results[a])
                else:
                    self.assertEqual((results[a]["result"], results[a]["step"]),
                                     ("failed", "firmware"))
                    self.assertIn("left in its loader", results[a]["error"])
                self.assertIn("warning: no new device will be started", err)
                sim.stop()
                self.procs.remove(sim)


if __name__ == "__main__":
    unittest.main()
