"""The Updater over a real USB stack, inside the test machine: the simulator
presents each module as a USB gadget (FunctionFS on dummy_hcd) and the
Updater finds, opens, claims and talks to it through libusb. Discovery with
the enumeration's edge cases, updates in packet and UEI modes with the device
re-enumerating after LOAD, a device unplugged in the middle of a transfer, and
devices held by another program or whose node cannot be opened.

Run by tests/vm/vm.py (ctest: vm_test_usb); skipped anywhere else."""

import os
import re
import subprocess
import time
import unittest

import lvtest
import usbguest

SERIAL = "40F5849A"
ROW = "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s"
ERROR_ROW = "    %08X  [Error (%d): Is someone else connected to this device?]"
HEADER = ["Searching for Lumivance devices", "Discovered Devices: (USB)",
          "    Device    Module   Router  Model          Firmware Version (Build)    Device Name"]
# A device that cannot be connected to shows the link's connection error.
ERR_CONNECTION = 25
UPDATE_TIME = re.compile(r"^Update time: \d+\.\d{4} sec$")
# Nothing the Updater does here may leave the guest; it has no network
# device, and the Updater runs in a network namespace of its own as well.
ISOLATED = ["unshare", "-n"]


def image(size, seed):
    """Image bytes; one long enough carries the identity tag the simulated
    module reads after REBOOT: build 100, 2.13.0, as the BIRD files here say,
    so an update's read-back of the build finds what it wrote."""
    body = bytes((i * 7 + seed) & 0xFF for i in range(size))
    tag = b"LVSIM-ID build=100 version=2.13.0;"
    if size < 64 + len(tag):
        return body
    return body[:64] + tag + body[64 + len(tag):]


LOADER = image(100, 1)


@unittest.skipUnless(usbguest.IN_VM, "runs inside the test machine (tests/vm/vm.py)")
class UsbCase(unittest.TestCase):
    def setUp(self):
        self._dirs = lvtest.temp_dir()
        self.dir = self._dirs.__enter__()
        self.sims = []

    def tearDown(self):
        # The simulator ends cleanly (gadgets taken apart; no sanitizer report).
        codes = [s.stop() for s in self.sims]
        # The gadgets go with the simulator; the next test starts on an empty bus.
        usbguest.wait_for([s for s in usbguest.gadgets()], present=False)
        self._dirs.__exit__(None, None, None)
        self.assertEqual(codes, [0] * len(codes))

    def simulator(self, modules, upgrade=(), faults=(), wait=None):
        """Starts the simulator with these --module values and waits until the
        gadgets whose serial strings are in `wait` (default: every module's
        serial) are enumerated."""
        args = []
        for m in modules:
            args += ["--module", m]
        for u in upgrade:
            args += ["--upgrade", u]
        for f in faults:
            args += ["--fault", f]
        log = os.path.join(self.dir, "sim%d.log" % len(self.sims))
        sim = lvtest.start_simulator(args, log_path=log, max_seconds=300, ready_timeout=30)
        self.sims.append(sim)
        if wait is None:
            wait = [m["usb_serial"] for m in sim.modules]
        usbguest.wait_for(wait)
        return sim

    def updater(self, *args, timeout=120):
        started = time.monotonic()
        rc, out, err = lvtest.run_updater(list(args), store_dir=self.dir, timeout=timeout,
                                          prefix=ISOLATED)
        return rc, out, err, time.monotonic() - started

    def discover(self):
        rc, out, err, _ = self.updater("-D")
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[1:4], HEADER, out)
        return sorted(lines[4:]), err


class Discovery(UsbCase):
    def test_lists_usb_modules_exactly(self):
        sim = self.simulator([
            "serial=%s,model=4,version=2.13.1,build=77,name=Alpha,ffs" % SERIAL,
            "serial=0000BEEF,model=0x12,version=2.10.3,build=4000000000,name=Old,ffs",
            "serial=D272031D,model=6,version=2.10.4,build=9,address=6,ffs",
            # Not reported: serial strings of 7 and 9 characters, and a
            # product ID with bit 15 set.
            "serial=11111111,ffs,ffs-serial=1234567",
            "serial=22222222,ffs,ffs-serial=123456789",
            "serial=33333333,model=4,ffs,ffs-pid=0x8004",
            # Reported, but the serial text does not match "%08X" when the
            # device is opened by serial number: listed with the error.
            "serial=44444444,ffs,ffs-serial=4444abcd",
        ])
        bus = usbguest.gadgets()
        self.assertEqual(bus["1234567"]["vid"], usbguest.VENDOR_ID)
        self.assertEqual(bus[SERIAL]["pid"], 4)
        self.assertEqual(bus["33333333"]["pid"], 0x8004)
        rows, err = self.discover()
        self.assertEqual(rows, sorted([
            ROW % (0x40F5849A, 2, 2, "LV-Switch2", 2, 13, 1, 77, "Alpha"),
            # Firmware older than 2.10.4 has no name to read.
            ROW % (0x0000BEEF, 2, 2, "LV-Relay8", 2, 10, 3, 4000000000, ""),
            ROW % (0xD272031D, 6, 6, "LV-Router", 2, 10, 4, 9, ""),
            ERROR_ROW % (0x4444ABCD, ERR_CONNECTION),
        ]))
        # The error row is explained by one hint line, and nothing else.
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertTrue(err.startswith("hint: a device with an error line was found but could "
                                       "not be opened"), err)
        # Each listed module was asked for its details once, over USB.
        queried = {e["serial"] for e in sim.log() if e["event"] == "rx" and e["transport"] == "usb"}
        self.assertEqual(queried, {SERIAL, "0000BEEF", "D272031D"})

    def test_devices_held_by_another_program_or_unopenable(self):
        self.simulator(["serial=%s,model=4,version=2.13.1,build=77,ffs" % SERIAL,
                        "serial=0000AAAA,model=4,ffs", "serial=0000BBBB,model=4,ffs"])
        bus = usbguest.gadgets()
        # A device whose node cannot be opened is passed over by enumeration.
        os.unlink(bus["0000BBBB"]["node"])
        with usbguest.Claim(bus["0000AAAA"]):
            rows, err = self.discover()
        self.assertEqual(rows, sorted([
            ROW % (0x40F5849A, 2, 2, "LV-Switch2", 2, 13, 1, 77, ""),
            ERROR_ROW % (0x0000AAAA, ERR_CONNECTION),
        ]))
        # Released, the same device is listed in full.
        rows, _ = self.discover()
        self.assertIn(ROW % (0x0000AAAA, 2, 2, "LV-Switch2", 2, 12, 2, 1, ""), rows)


class Update(UsbCase):
    def bird(self, firmware, address=0x1000, name="fw.bird"):
        parts = []
        for data, at, kind in ((LOADER, 0x20000000, "--loader"), (firmware, address, "--firmware")):
            src = os.path.join(self.dir, "%s.%x.bin" % (kind[2:], at))
            with open(src, "wb") as f:
                f.write(data)
            parts += [kind, "%s@0x%X" % (src, at)]
        path = os.path.join(self.dir, name)
        subprocess.run([lvtest.tool_bin("birdtool"), "pack", "-o", path, "--build", "100",
                        "--version", "2.13.0", "--model", "LV-Switch2", "--serial", SERIAL] + parts,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        return path

    def device(self, upgrade, faults=()):
        self.flash = os.path.join(self.dir, "flash%d.bin" % len(self.sims))
        return self.simulator(["serial=%s,model=4,ffs" % SERIAL],
                              upgrade=["flash=%s,%s" % (self.flash, upgrade)], faults=faults)

    @staticmethod
    def events(sim, name):
        return [e for e in sim.log() if e["event"] == name]

    def test_update_with_reenumeration_after_load(self):
        fw = image(1500, 5)
        bird = self.bird(fw)
        cases = [("packet", ["-m", "0"], "loader-drop=1500"),
                 ("uei", [], "loader-drop=1500"),
                 # Back only after the link's own reconnection attempts are over.
                 ("slow return", [], "loader-drop=6000")]
        for what, mode, upgrade in cases:
            with self.subTest(what):
                sim = self.device(upgrade)
                rc, out, err, took = self.updater("-U", "-d", SERIAL, "-f", bird, *mode)
                self.assertEqual(rc, 0, out + err)
                self.assertRegex(out.splitlines()[-1], UPDATE_TIME)
                with open(self.flash, "rb") as f:
                    self.assertEqual(f.read(), fw)
                self.assertEqual(bool([e for e in self.events(sim, "upgrade")
                                       if e["kind"] == "data_uei"]), mode == [])
                # The device left the bus at LOAD and at REBOOT, and the
                # firmware went over its second enumeration.
                downs = self.events(sim, "down")
                self.assertEqual(len(downs), 2, downs)
                self.assertGreaterEqual(len(self.events(sim, "usb_configured")), 2)
                # For the record: from the device's return (bound again, then
                # configured by the host) to the Updater's first packet to it.
                log = sim.log()
                bound = self.events(sim, "up")[1]["t"]
                configured = next(e["t"] for e in log
                                  if e["event"] == "usb_configured" and e["t"] >= bound)
                first = next(e["t"] for e in log if e["event"] == "rx" and e["t"] > bound)
                print("\n  %s: update %.1f s, found again %.2f s after the device was bound"
                      " (%.2f s after it was configured)"
                      % (what, took, first - bound, first - configured))
                self.assertEqual(sim.stop(), 0)
                self.sims.remove(sim)
                usbguest.wait_for([SERIAL], present=False)

    def test_device_unplugged_mid_transfer_fails_cleanly(self):
        bird = self.bird(image(3000, 9))
        # The device leaves the bus after its 60th packet (in the middle of
        # the firmware in packet mode) and does not come back.
        sim = self.device("uei=0", faults=["transport=usb,disconnect=60,down=600000"])
        rc, out, err, took = self.updater("-U", "-d", SERIAL, "-f", bird, "-m", "0")
        self.assertEqual(rc, 1, out + err)
        self.assertNotIn("Update time", out)
        self.assertIn("Transferring firmware block 1 of 1", out)
        self.assertTrue(err.strip(), "no error shown")
        self.assertEqual([e["kind"] for e in self.events(sim, "fault")], ["disconnect"])
        self.assertEqual([e for e in self.events(sim, "upgrade") if e["kind"] == "reboot"], [])
        print("\n  unplugged: failed after %.1f s" % took)
        self.assertLess(took, 90)

    def test_device_that_stops_taking_data_fails_in_bounded_time(self):
        # The device stays on the bus but its program stops (SIGSTOP) in the
        # middle of the firmware: the host's bulk writes are refused (time
        # out) while the link's queue is full of DATA packets.
        bird = self.bird(image(20000, 11))
        sim = self.device("uei=0")
        proc = subprocess.Popen(ISOLATED + [lvtest.updater_bin(), "-U", "-d", SERIAL, "-f", bird,
                                            "-m", "0", "-i", self.dir],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and proc.poll() is None:
                data = [e for e in sim.log() if e["event"] == "rx" and
                        e.get("data", "").startswith("5F 01")]
                if len(data) >= 50:
                    break
                time.sleep(0.05)
            self.assertIsNone(proc.poll(), "the update ended before the device stopped")
            started = time.monotonic()
            sim.proc.send_signal(19)  # SIGSTOP
            try:
                out, err = proc.communicate(timeout=120)
            finally:
                sim.proc.send_signal(18)  # SIGCONT
            took = time.monotonic() - started
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 1, out + err)
        self.assertNotIn(b"Update time", out)
        print("\n  stalled: failed %.1f s after the device stopped" % took)
        self.assertLess(took, 90)


class WithoutRoot(UsbCase):
    """A user who is not root reaches the modules through the udev rules: in
    the group plugdev it discovers and updates one; outside it (and with no
    seat) it is told that permission was denied, by which rule and group."""

    bird = Update.bird
    device = Update.device

    @classmethod
    def setUpClass(cls):
        cls._logs = lvtest.temp_dir("lvudev-")
        cls.udev = usbguest.Udev(os.path.join(cls._logs.__enter__(), "udevd.log")).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.udev.__exit__(None, None, None)
        cls._logs.__exit__(None, None, None)

    def setUp(self):
        super().setUp()
        # The store and the files are the user's.
        os.chown(self.dir, usbguest.NOBODY, usbguest.NOBODY)

    def run_as(self, groups, program, *args, timeout=120):
        argv = ISOLATED + usbguest.as_nobody(groups) + [program] + list(args)
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=timeout, env=dict(os.environ, HOME=self.dir))
        return r.returncode, r.stdout, r.stderr

    def updater_as(self, groups, *args):
        return self.run_as(groups, lvtest.updater_bin(), *args, "-i", self.dir)

    def test_a_user_in_the_group_discovers_and_updates(self):
        fw = image(1500, 5)
        bird = self.bird(fw)
        self.device("loader-drop=1500")
        self.udev.settle()
        self.assertEqual(usbguest.owner(usbguest.gadgets()[SERIAL]["node"]),
                         (usbguest.PLUGDEV, 0o660))
        rc, out, err = self.updater_as([usbguest.PLUGDEV], "-D", "-t", "USB")
        self.assertEqual(rc, 0, err)
        self.assertIn(ROW % (0x40F5849A, 2, 2, "LV-Switch2", 2, 12, 2, 1, ""), out.splitlines())
        self.assertEqual(err, "")
        # The device leaves the bus at LOAD; the rules open it again when it comes back.
        rc, out, err = self.updater_as([usbguest.PLUGDEV], "-U", "-d", SERIAL, "-f", bird)
        self.assertEqual(rc, 0, out + err)
        with open(self.flash, "rb") as f:
            self.assertEqual(f.read(), fw)

    def test_a_user_outside_the_group_is_told_permission_denied(self):
        bird = self.bird(image(600, 3))
        self.simulator(["serial=%s,model=4,ffs" % SERIAL])
        self.udev.settle()
        node = usbguest.gadgets()[SERIAL]["node"]
        denied = "Permission denied: cannot open USB device %s (%s)" % (SERIAL, node)
        lvctl = os.path.join(lvtest.build_dir(), "lvctl", "lvctl")
        cases = [
            ("discovery", lvtest.updater_bin(), ["-D", "-t", "USB", "-i", self.dir], 0, denied),
            ("update", lvtest.updater_bin(), ["-U", "-d", SERIAL, "-f", bird, "-i", self.dir], 1,
             denied),
            ("lvctl info", lvctl, ["-d", SERIAL, "--direct", "info"], 1, "lvctl: permission denied: "
             "cannot open USB device %s (%s)" % (SERIAL, node)),
        ]
        for what, program, args, code, line in cases:
            with self.subTest(what):
                rc, out, err = self.run_as((), program, *args)
                self.assertEqual(rc, code, out + err)
                lines = err.splitlines()
                self.assertIn(line, lines)
                hint = lines[lines.index(line) + 1]
                self.assertTrue(hint.startswith("hint: /usr/lib/udev/rules.d/70-lumivance.rules "),
                                hint)
                self.assertIn("group plugdev", hint)
                self.assertIn("usermod -aG plugdev nobody", hint)
                self.assertNotIn("was found", err)
        # Nothing reached the device.
        self.assertEqual([e for e in self.sims[0].log() if e["event"] == "rx"], [])


if __name__ == "__main__":
    unittest.main()
