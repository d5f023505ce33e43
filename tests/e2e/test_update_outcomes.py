"""What an update run reports and leaves behind when its surroundings go
wrong: a reader that stops early, a lost terminal, stops while the device
reboots, a device left in its loader or back on the wrong build, a
downgrade, a failed download, a second update of the same device or router
from another process, store or user, and how often a rack asks the update
server. `Updater -U` and `lvctl update` against simulated modules on TCP/IP
and the reference update server, inside private network namespaces."""

import json
import os
import signal
import subprocess
import time
import unittest

import lvtest
import test_lvctl_update as rackbase
from test_lvctl_update import MODEL, SERIALS

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class OutcomeCase(rackbase.RackCase):
    def updater_argv(self, *args, store=None):
        return self.net.host_prefix + [lvtest.updater_bin()] + [str(a) for a in args] + [
            "-i", store or self.dir]

    def start(self, argv, user=()):
        if user:
            argv = argv[:len(self.net.host_prefix)] + list(user) + argv[len(self.net.host_prefix):]
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def run_argv(self, argv, user=(), timeout=120):
        proc = self.start(argv, user)
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out.decode(), lvtest.drop_trust_warning(err.decode())

    def wait_for(self, sim, kind, timeout=30):
        """Waits (bounded) for an upgrade event of that kind in the simulator's log."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(e["event"] == "upgrade" and e.get("kind") == kind for e in sim.log()):
                return
            time.sleep(0.05)
        self.fail("no %s event" % kind)

    @staticmethod
    def new_builds(sim, serial):
        return [e.get("new_build") for e in sim.log()
                if e.get("kind") == "reboot" and e.get("serial") == serial]


class ClosedOutputAndLostTerminal(OutcomeCase):
    """Nothing but a deliberate second stop ends a transfer."""

    def slow(self, serial):
        return self.rack([serial], extra=["--fault", "serial=%s,delay=1" % serial])

    def test_reader_that_closes_the_pipe_mid_transfer(self):
        s = SERIALS[0]
        fw = self.bird(os.path.join(self.dir, "f.bird"), s, 200, "2.14.0", size=20000)
        for tool, argv in (
                ("Updater", self.updater_argv("-U", "-d", s, "-f", fw, "-m", "0")),
                ("lvctl", self.lvctl_argv(["-d", s, "-f", fw, "--packet-mode", "--force",
                                           "-t", "TCP", "-u", "http://127.0.0.1:9/cgi/u"]))):
            with self.subTest(tool):
                sim = self.slow(s)
                proc = self.start(argv)
                proc.stdout.readline()  # the reader takes one line and goes away
                proc.stdout.close()
                self.wait_for(sim, "prepare")
                err = proc.stderr.read().decode()
                proc.stderr.close()
                proc.wait(timeout=120)
                self.assertEqual(proc.returncode, 0, err)
                self.assertEqual(self.new_builds(sim, s), [200])
                said = [l for l in err.splitlines() if "standard output could not be written" in l]
                self.assertEqual(len(said), 1, err)
                sim.stop()
                self.procs.remove(sim)

    def test_hangup_mid_transfer_is_a_first_stop(self):
        s = SERIALS[0]
        fw = self.bird(os.path.join(self.dir, "f.bird"), s, 200, "2.14.0", size=20000)
        for tool, argv in (
                ("Updater", self.updater_argv("-U", "-d", s, "-f", fw, "-m", "0")),
                ("lvctl", self.lvctl_argv(["-d", s, "-f", fw, "--packet-mode", "--force",
                                           "-t", "TCP", "-u", "http://127.0.0.1:9/cgi/u"]))):
            with self.subTest(tool):
                sim = self.slow(s)
                proc = self.start(argv)
                self.wait_for(sim, "prepare")
                proc.send_signal(signal.SIGHUP)
                out, err = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, 0, err)
                self.assertIn("warning:", err.decode().splitlines()[0])
                self.assertEqual(self.new_builds(sim, s), [200])
                sim.stop()
                self.procs.remove(sim)

    def test_three_stops_end_the_wait_for_a_rebooting_device(self):
        s = SERIALS[0]
        fw = self.bird(os.path.join(self.dir, "f.bird"), s, 200, "2.14.0")
        for tool, argv in (
                ("Updater", self.updater_argv("-U", "-d", s, "-f", fw)),
                ("lvctl", self.lvctl_argv(["-d", s, "-f", fw, "--force", "--confirm-seconds",
                                           "60", "-t", "TCP", "-u", "http://127.0.0.1:9/cgi/u"]))):
            with self.subTest(tool):
                # The module stays away for 40 s after its reboot.
                sim = self.rack([s], upgrade={s: "reboot=40000"})
                proc = self.start(argv)
                self.wait_for(sim, "reboot")
                time.sleep(0.3)
                stopped = time.monotonic()
                for _ in range(3):
                    proc.send_signal(signal.SIGINT)
                    time.sleep(0.1)
                proc.communicate(timeout=30)
                self.assertLess(time.monotonic() - stopped, 2.0)
                self.assertNotEqual(proc.returncode, 0)
                sim.stop()
                self.procs.remove(sim)


class DeviceState(OutcomeCase):
    def test_device_left_in_its_loader_is_updated_not_current(self):
        s = SERIALS[0]
        fw = self.bird(os.path.join(self.dir, "f.bird"), s, 100, "2.13.0")
        sim = self.rack([s], upgrade={s: "live-loader"})  # reports build 100 once back
        rc, out, err = self.lvctl("-d", s, "-f", fw, "-t", "TCP", "--dry-run")
        self.assertEqual(rc, 0, err)
        r = self.results(out)[s]
        self.assertEqual((r["result"], r["from_build"]), ("planned", 0))
        self.assertIn("in its loader", r["plan"])
        rc, out, err = self.lvctl("-d", s, "-f", fw, "-t", "TCP")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.results(out)[s]["result"], "updated")
        self.assertEqual(self.new_builds(sim, s), [100])
        # Now it runs that build: current.
        rc, out, err = self.lvctl("-d", s, "-f", fw, "-t", "TCP")
        self.assertEqual((rc, self.results(out)[s]["result"]), (0, "current"))

    def test_updater_reads_the_build_back(self):
        s = SERIALS[0]
        cases = [
            # (BIRD build, build in the image, device's build, exit, stderr lines)
            ("back on another build", 200, 100, 100, 1,
             ["Device %s came back on build 100, not on build 200" % s]),
            ("a downgrade", 150, 150, 300, 0,
             ["warning: device %s runs build 300; installing the older build 150" % s]),
        ]
        for what, build, tagged, running, code, lines in cases:
            with self.subTest(what):
                path = os.path.join(self.dir, "%s.bird" % what.replace(" ", "-"))
                src = os.path.join(self.dir, "img-%d.bin" % build)
                with open(src, "wb") as f:
                    f.write(rackbase.image(tagged, "2.14.0", 3000))
                subprocess.run([lvtest.tool_bin("birdtool"), "pack", "-o", path, "--build",
                                str(build), "--version", "2.14.0", "--model", MODEL, "--serial",
                                s, "--firmware", "%s@0x1000" % src], check=True, timeout=30)
                sim = self.rack([s], build=running)
                rc, out, err = self.run_argv(self.updater_argv("-U", "-d", s, "-f", path))
                self.assertEqual((rc, err.splitlines()), (code, lines))
                self.assertEqual("Update time" in out, code == 0)
                sim.stop()
                self.procs.remove(sim)

    def test_failed_download_before_update_says_so(self):
        s = SERIALS[0]
        d = os.path.join(self.dir, "updater", s)
        os.makedirs(d)
        self.bird(os.path.join(d, "120.bird"), s, 120, "2.13.5")
        with open(os.path.join(d, ".settings"), "w") as f:
            f.write("LATEST_DOWNLOAD=120.bird\n")
        sim = self.rack([s])
        rc, out, err = self.run_argv(self.updater_argv("-G", "-U", "-d", s, "-u",
                                                       "http://127.0.0.1:9/cgi/u"))
        self.assertEqual(rc, 0, err)
        self.assertIn("warning: the download failed; the update of %s goes on with a build the "
                      "store holds" % s, err.splitlines())
        self.assertIn("Updating with the Latest Download", out.splitlines())
        self.assertEqual(self.new_builds(sim, s), [120])


class Locks(OutcomeCase):
    def lock_path(self, name):
        return os.path.join(os.environ["LUMIVANCE_LOCK_DIR"], "lumivance-%s.lock" % name)

    def test_two_stores_and_two_users_share_one_lock(self):
        s = SERIALS[0]
        fw = self.bird(os.path.join(self.dir, "f.bird"), s, 200, "2.14.0", size=20000)
        other = os.path.join(self.dir, "nobody-store")
        os.mkdir(other)
        os.chown(other, 65534, 65534)
        os.chmod(self.dir, 0o755)
        os.chmod(fw, 0o644)
        sim = self.rack([s], extra=["--fault", "serial=%s,delay=1" % s])
        first = self.start(self.lvctl_argv(["-d", s, "-f", fw, "--packet-mode", "-t", "TCP"]))
        self.wait_for(sim, "prepare")
        started = time.monotonic()
        rc, out, err = self.run_argv(self.updater_argv("-U", "-d", s, "-f", fw, store=other),
                                     user=NOBODY)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual((rc, err.splitlines()), (1, [
            "Device %s is being updated by another process: pid %d (lvctl)" % (s, first.pid)]))
        # lvctl too, before any search.
        started = time.monotonic()
        rc, out, err = self.run_argv(self.lvctl_argv(["-d", s, "-f", fw, "-t", "TCP"]))
        self.assertLess(time.monotonic() - started, 1.5)
        r = self.results(out)[s]
        self.assertEqual((rc, r["result"], r["step"], r["error"]),
                         (1, "failed", "open",
                          "being updated by another process: pid %d (lvctl)" % first.pid))
        first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0)
        # Free again: the other user takes the lock root made, and nothing
        # else of root's is needed for it.
        self.assertEqual(os.stat(self.lock_path("update-" + s)).st_mode & 0o777, 0o444)
        rc, out, err = self.run_argv(self.updater_argv("-U", "-d", s, "-f", fw, store=other),
                                     user=NOBODY)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.new_builds(sim, s), [200, 200])

    def test_a_planted_link_is_never_followed(self):
        s = SERIALS[0]
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w") as f:
            f.write("keep\n")
        lock = self.lock_path("update-" + s)
        if os.path.lexists(lock):
            os.remove(lock)
        os.symlink(victim, lock)
        self.addCleanup(os.remove, lock)
        fw = self.bird(os.path.join(self.dir, "f.bird"), s, 200, "2.14.0")
        sim = self.rack([s])
        rc, out, err = self.run_argv(self.updater_argv("-U", "-d", s, "-f", fw))
        self.assertEqual(rc, 1)
        self.assertEqual(err.splitlines(), [
            "Cannot lock device %s for its update: cannot open %s: it is a symbolic link"
            % (s, self.lock_path("update-" + s))])
        with open(victim) as f:
            self.assertEqual(f.read(), "keep\n")
        self.assertEqual(self.upgrade_requests(sim), [])

    def test_two_processes_on_one_router_take_turns(self):
        router, a, b = "D272031D", "22222222", "33333333"
        ip = self.net.DEVICE_ADDRESS
        fws = {c: self.bird(os.path.join(self.dir, "%s.bird" % c), c, 200, "2.14.0", size=6000)
               for c in (a, b)}
        args = ["--module", "serial=%s,model=4,tcp=%s:0" % (router, ip)]
        for c, address in ((a, 10), (b, 12)):
            args += ["--module", "serial=%s,model=4,build=100,router=%s,address=%d"
                     % (c, router, address)]
            args += ["--upgrade", "serial=%s,flash=%s" % (c, self.flash(c))]
        args += ["--discovery", ip, "--max-seconds", "240"]
        sim = lvtest.start_simulator(args, prefix=self.net.device_prefix,
                                     log_path=os.path.join(self.dir, "router-sim.log"))
        self.procs.append(sim)
        first = self.start(self.updater_argv("-U", "-d", a, "-r", router, "-f", fws[a], "-m", "0"))
        self.wait_for(sim, "prepare")
        second = self.start(self.updater_argv("-U", "-d", b, "-r", router, "-f", fws[b], "-m",
                                              "0"))
        out, err = second.communicate(timeout=180)
        first.communicate(timeout=180)
        self.assertEqual((first.returncode, second.returncode), (0, 0), err)
        self.assertIn("Waiting for router %s: another update uses it (pid %d (Updater))"
                      % (router, first.pid), out.decode().splitlines())
        # One device's upgrade requests, then the other's: never interleaved.
        order = [e["serial"] for e in sim.log() if e["event"] == "upgrade"]
        self.assertEqual(order, sorted(order, key=lambda serial: serial != a))


class ServerRequests(OutcomeCase):
    def test_a_rack_of_one_model_asks_once(self):
        log = os.path.join(self.dir, "server.log")
        srv = lvtest.start_update_server(self.server_root, prefix=self.net.host_prefix,
                                         max_seconds=240, log_path=log)
        self.procs.append(srv)
        serials = SERIALS
        for s in serials:
            d = os.path.join(self.server_root, s)
            os.makedirs(d)
            src = os.path.join(self.dir, "img.bin")
            with open(src, "wb") as f:
                f.write(rackbase.image(200, "2.14.0", 3000))
            # One file for every device of the model: it takes each serial number.
            subprocess.run([lvtest.tool_bin("birdtool"), "pack", "-o", os.path.join(d, "200.bird"),
                            "--build", "200", "--version", "2.14.0", "--model", MODEL,
                            "--serial-offsets", "0x1100,0x1200", "--firmware", "%s@0x1000" % src],
                           check=True, timeout=30)
        sim = self.rack(serials)

        def ops():
            counts = {}
            for e in srv.log():
                op = dict(e["query"]).get("op", "")
                counts[op] = counts.get(op, 0) + 1
            os.truncate(log, 0)
            return counts

        rc, out, err = self.lvctl("--all", "-t", "TCP", "-u", srv.url, "--dry-run")
        self.assertEqual(rc, 0, err)
        self.assertEqual(ops(), {"qu": 1})
        rc, out, err = self.lvctl("--all", "-t", "TCP", "-u", srv.url)
        self.assertEqual(rc, 0, err)
        results = self.results(out)
        self.assertEqual(sorted(results), sorted(serials))
        self.assertTrue(all(r["result"] == "updated" for r in results.values()), results)
        # One question for the newest build, one download of it (its own
        # ping, question, list and file) for the three devices.
        self.assertEqual(ops(), {"qu": 2, "hi": 1, "builds": 1, "bird": 1})
        for s in serials:
            self.assertEqual(self.new_builds(sim, s), [200])
            self.assertTrue(os.path.exists(os.path.join(self.dir, "updater", s, "200.bird")))


class HeldOrMissing(OutcomeCase):
    """A device another process holds is told from one that is not there,
    over TCP/IP as over USB: exit 4 against 3, each with its hint."""

    def test_held_and_missing_at_an_address(self):
        s = SERIALS[0]
        sim = self.rack([s])
        address = "%s:%d" % (self.net.DEVICE_ADDRESS, sim.module(s)["port"])
        lvctl = os.path.join(lvtest.build_dir(), "lvctl", "lvctl")
        holder = self.start(self.net.host_prefix + [lvctl, "serve", "-d", s, "-t", "TCP",
                                                    "--seconds", "30"])
        self.addCleanup(lambda: (holder.kill(), holder.communicate()))
        holder.stdout.readline()  # serving: it holds the device's connection
        cases = [
            (s, 4, "hint: %s is held and served by another process" % s),
            ("0BEEF001", 3, "hint: nothing answered at %s and no device 0BEEF001 was found "
                            "over TCP/IP" % address),
        ]
        for serial, code, hint in cases:
            with self.subTest(serial):
                rc, out, err = self.run_argv(self.net.host_prefix + [
                    lvctl, "info", "-d", serial, "--direct", "-a", address], timeout=60)
                self.assertEqual((rc, out), (code, ""), err)
                self.assertEqual(err.splitlines()[0], "lvctl: cannot connect to %s: "
                                 "aErrConnection (Connection error)" % serial)
                self.assertTrue(err.splitlines()[1].startswith(hint), err)


class Messages(OutcomeCase):
    def test_a_bird_file_defect_is_named_once_before_any_search(self):
        bad = os.path.join(self.dir, "bad.bird")
        with open(bad, "wb") as f:
            f.write(b"not a bird file")
        # No simulator and no server: the file alone decides, at once.
        started = time.monotonic()
        rc, out, err = self.lvctl("--all", "-t", "TCP", "-f", bad)
        self.assertLess(time.monotonic() - started, 1.5)
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err.splitlines(), [
            "lvctl: update: cannot load BIRD file %s: %s is not a BIRD file (it does not begin "
            "with \"bird\")" % (bad, bad)])

    def test_local_faults_are_not_the_servers(self):
        s = SERIALS[0]
        srv = self.server()
        self.publish(s, 200, "2.14.0")
        sim = self.rack([s])
        d = os.path.join(self.dir, "updater", s)
        os.makedirs(os.path.join(d, "200.bird"))  # the download cannot be stored there
        rc, out, err = self.lvctl("-d", s, "-t", "TCP", "-u", srv.url)
        self.assertEqual(rc, 1, err)  # not 5: the server did its part
        r = self.results(out)[s]
        self.assertEqual((r["result"], r["step"]), ("failed", "download"))
        self.assertTrue(r["error"].startswith("this machine could not store the build: "), r)
        self.assertEqual(self.upgrade_requests(sim), [])

    def test_a_damaged_stored_build_is_fetched_again(self):
        s = SERIALS[0]
        srv = self.server()
        self.publish(s, 200, "2.14.0")
        sim = self.rack([s])
        d = os.path.join(self.dir, "updater", s)
        os.makedirs(d)
        good = self.bird(os.path.join(self.dir, "good.bird"), s, 200, "2.14.0")
        with open(good, "rb") as f:
            data = bytearray(f.read())
        data[-1] ^= 1  # a whole header, a damaged body
        with open(os.path.join(d, "200.bird"), "wb") as f:
            f.write(bytes(data))
        rc, out, err = self.lvctl("-d", s, "-t", "TCP", "-u", srv.url)
        self.assertEqual(rc, 0, err)
        r = self.results(out)[s]
        self.assertEqual((r["result"], r["source"]), ("updated", "server"))
        self.assertEqual(self.new_builds(sim, s), [200])


if __name__ == "__main__":
    unittest.main()
