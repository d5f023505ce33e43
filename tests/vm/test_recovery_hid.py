"""i.MX recovery over USB HID, inside the test machine: the ROM stand-in is a
HID device 1FC9:0130 made through uhid, which the Updater reaches through
hidapi's hidraw backend (`-s USB`); the live loader its jump starts is the
simulator's USB gadget (FunctionFS on dummy_hcd), found through libusb.

Run by tests/vm/vm.py (ctest: vm_test_recovery_hid); skipped anywhere else."""

import glob
import os
import subprocess
import time
import unittest

import lvtest
import usbguest

SERIAL = "40F5849A"
UID = (0xA, 0xB, 0xC, 0xD)
LOADER_SERIAL = "CDBFBBEB"
HID_ID = "0003:00001FC9:00000130"  # bus USB, vendor, product as the kernel names them
ISOLATED = ["unshare", "-n"]


def image_bytes(length, seed):
    return bytes((i * 7 + seed + (i >> 8)) & 0xFF for i in range(length))


def rom_hidraw_nodes():
    """The /dev/hidrawN nodes of HID devices with the ROM's identity."""
    nodes = []
    for d in glob.glob("/sys/class/hidraw/hidraw*"):
        try:
            with open(os.path.join(d, "device", "uevent")) as f:
                if "HID_ID=%s" % HID_ID not in f.read().split("\n"):
                    continue
        except OSError:
            continue
        node = "/dev/" + os.path.basename(d)
        if os.path.exists(node):
            nodes.append(node)
    return nodes


def wait_until(predicate, what, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


@unittest.skipUnless(usbguest.IN_VM, "runs inside the test machine (tests/vm/vm.py)")
class HidRecovery(unittest.TestCase):
    def setUp(self):
        self._dir = lvtest.temp_dir("lvhid-")
        self.dir = self._dir.__enter__()
        self.addCleanup(self._dir.__exit__, None, None, None)
        self.devdir = os.path.join(self.dir, "dev")
        os.makedirs(self.devdir)
        self.flash = os.path.join(self.dir, "flash.bin")

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def bird(self, name, start=None, firmware=None):
        loader = self.file("loader.bin", bytes([0xD1, 0x00, 0x20, 0x41]) + image_bytes(2500, 1))
        args = ["--build", 5, "--version", "2.12.3", "--model", "LV-Switch2",
                "--loader", "%s@0x20000000" % loader]
        if start is not None:
            args += ["--loader-start", "0x%X" % start]
        if firmware is not None:
            args += ["--firmware", "%s@0x1000" % self.file("fw.bin", firmware)]
        path = os.path.join(self.dir, name)
        subprocess.run([lvtest.tool_bin("birdtool"), "pack", "-o", path] + [str(a) for a in args],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
        return path

    def rom(self, faults=(), prefix=None, extra=()):
        """The ROM as a HID device; its live loader becomes a USB gadget. The
        hidraw node is there before the Updater starts (no udev here)."""
        rom = lvtest.start_imx_rom(
            device_dir=self.devdir, log_path=os.path.join(self.dir, "imx.log"), uid=UID,
            faults=faults, max_seconds=150, prefix=prefix,
            extra_args=["--hid", "--loader-module", "ffs", "--upgrade", "flash=" + self.flash]
            + list(extra))
        self.addCleanup(self.stop_rom, rom)
        wait_until(lambda: rom_hidraw_nodes(), "the ROM's hidraw node")
        return rom

    def stop_rom(self, rom):
        code = rom.stop()
        # The HID device and the live loader's gadget go with the stand-in;
        # the next test starts on an empty bus.
        wait_until(lambda: not rom_hidraw_nodes(), "the ROM's HID device to go")
        usbguest.wait_for([LOADER_SERIAL], present=False)
        self.assertEqual(code, 0)

    def updater(self, *args, timeout=120):
        started = time.monotonic()
        rc, out, err = lvtest.run_updater(list(args), store_dir=os.path.join(self.dir, "store"),
                                          timeout=timeout, prefix=ISOLATED)
        return rc, out, err, time.monotonic() - started

    def test_fingerprint_through_hid_and_the_live_loader_on_usb(self):
        bird = self.bird("live.bird")
        rom = self.rom()
        rc, out, err, _ = self.updater("-N", "-s", "USB", "-d", SERIAL, "-f", bird)
        self.assertEqual(rc, 0, out + err)
        # Words 3 to 0 of the unique identifier the live loader reported.
        self.assertIn("[ 0000000D 0000000C 0000000B 0000000A ]", out.splitlines())
        writes = rom.events("write_file")
        self.assertEqual([(w["address"], w["length"]) for w in writes], [(0x20000000, 2504)])
        self.assertEqual([j["address"] for j in rom.events("jump")], [0x20000400])
        self.assertEqual(rom.events("unexpected_report") + rom.events("bad_command"), [])
        # The ROM left the bus with its jump.
        wait_until(lambda: not rom_hidraw_nodes(), "the ROM's HID device to go after the jump")

    def test_recovery_writes_the_firmware_through_the_live_loader(self):
        firmware = image_bytes(20000, 9)
        bird = self.bird("recover.bird", start=0x20000400, firmware=firmware)
        rom = self.rom()
        rc, out, err, _ = self.updater("-U", "-t", "RECOVER", "-s", "USB", "-d", SERIAL, "-f", bird)
        self.assertEqual(rc, 0, out + err)
        with open(self.flash, "rb") as f:
            self.assertEqual(f.read(), firmware)
        self.assertEqual([j["address"] for j in rom.events("jump")], [0x20000400])
        # Every report went out at full length: the stand-in refuses short ones.
        self.assertEqual(rom.events("unexpected_report"), [])

    def test_closed_part_refusing_the_jump_ends_the_run(self):
        recover = self.bird("recover.bird", start=0x20000400, firmware=image_bytes(64, 2))
        rom = self.rom(extra=["--security", "closed"])
        rc, out, err, took = self.updater("-U", "-t", "RECOVER", "-s", "USB", "-d", SERIAL,
                                          "-f", recover)
        self.assertEqual(rc, 1, out + err)
        self.assertLess(took, 20)
        self.assertIn("refused to start the recovery loader at 0x20000400 (status 0x3333C3C3)", err)
        self.assertIn("hint: a closed (secured) part starts only signed code", err)
        self.assertEqual([j["accepted"] for j in rom.events("jump")], [False])
        self.assertEqual(rom.events("unexpected_report"), [])

    def test_silent_or_absent_hid_rom_fails_in_bounded_time(self):
        live = self.bird("live.bird")
        recover = self.bird("recover.bird", start=0x20000400, firmware=image_bytes(64, 2))
        cases = [
            ("-N, silent ROM", ["silent"], ["-N", "-f", live], "Got no response from chip"),
            ("-U, silent ROM", ["silent"], ["-U", "-t", "RECOVER", "-f", recover],
             "Could not get Device Identifier"),
            ("-N, no HID device", None, ["-N", "-f", live], "Got no response from chip"),
        ]
        for name, faults, args, message in cases:
            with self.subTest(name):
                rom = self.rom(faults=faults) if faults is not None else None
                rc, out, err, took = self.updater("-s", "USB", "-d", SERIAL, *args)
                self.assertEqual(rc, 1, out + err)
                self.assertIn(message, err)
                self.assertLess(took, 30)
                if rom is None:
                    continue
                # The ROM was reached over HID and asked for its status; nothing was written.
                names = {c["name"] for c in rom.events("command")}
                self.assertIn("ERROR_STATUS", names)
                self.assertEqual(rom.events("write_file"), [])
                self.assertEqual(rom.events("jump"), [])
                self.stop_rom(rom)

    def test_a_user_needs_the_group_for_the_rom(self):
        """As uid 65534 with udevd and the project's rules: without the group
        plugdev the ROM's node is refused, and the run says so; in the group
        the fingerprint is read through the ROM and its live loader."""
        bird = self.bird("live.bird")
        os.chown(self.dir, usbguest.NOBODY, usbguest.NOBODY)
        with usbguest.Udev(os.path.join(self.dir, "udevd.log")) as udev:
            rom = self.rom()
            udev.settle()
            node = rom_hidraw_nodes()[0]
            self.assertEqual(usbguest.owner(node), (usbguest.PLUGDEV, 0o660))
            args = ["-N", "-s", "USB", "-d", SERIAL, "-f", bird, "-i", self.dir]

            rc, out, err, _ = self.updater_as((), args)
            self.assertEqual(rc, 1, out + err)
            lines = err.splitlines()
            denied = "Permission denied: cannot open the i.MX ROM's HID device (%s)" % node
            self.assertIn(denied, lines)
            hint = lines[lines.index(denied) + 1]
            self.assertTrue(hint.startswith("hint: /usr/lib/udev/rules.d/70-lumivance.rules "),
                            hint)
            self.assertIn("usermod -aG plugdev nobody", hint)
            self.assertEqual(rom.events("command"), [])

            rc, out, err, _ = self.updater_as([usbguest.PLUGDEV], args)
            self.assertEqual(rc, 0, out + err)
            self.assertIn("[ 0000000D 0000000C 0000000B 0000000A ]", out.splitlines())
            self.assertEqual([j["address"] for j in rom.events("jump")], [0x20000400])

    def updater_as(self, groups, args, timeout=120):
        started = time.monotonic()
        rc, out, err = lvtest.run_updater(args, timeout=timeout, env={"HOME": self.dir},
                                          prefix=ISOLATED + usbguest.as_nobody(groups))
        return rc, out, err, time.monotonic() - started


if __name__ == "__main__":
    unittest.main()
