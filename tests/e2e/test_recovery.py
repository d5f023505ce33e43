"""Recovery end to end: the Updater's -N and -U -t RECOVER against the LPC17xx
ISP ROM stand-in and the i.MX RT1050 serial download ROM stand-in (whose live
loader is a simulated module on the USB driver's node), with the reference
update server answering the recovery query."""

import os
import subprocess
import time
import unittest

import lvtest

UID = (0x1A2B3C4D, 0x00C0FFEE, 0x12345678, 0x9ABCDEF0)
SERIAL = "4A11C0DE"
BUILD = 77
IMX_UID = (0xA, 0xB, 0xC, 0xD)
FLASH_SIZE = 512 * 1024


def image_bytes(length, seed):
    return bytes((i * 7 + seed + (i >> 8)) & 0xFF for i in range(length))


def pack(path, *args):
    subprocess.run([lvtest.tool_bin("birdtool"), "pack", "-o", str(path)] + [str(a) for a in args],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)


class RecoveryCase(unittest.TestCase):
    def setUp(self):
        self._dir = lvtest.temp_dir("lvrecover-")
        self.dir = self._dir.__enter__()
        self.addCleanup(self._dir.__exit__, None, None, None)
        self.store = os.path.join(self.dir, "store")
        self.root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(self.root, SERIAL))

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def serve(self, faults=()):
        server = lvtest.start_update_server(self.root, log_path=os.path.join(self.dir, "server.log"),
                                           faults=faults)
        self.addCleanup(server.stop)
        return server

    def updater(self, args, server=None, env=None, timeout=90):
        args = list(args) + (["-u", server.url] if server else [])
        started = time.monotonic()
        rc, out, err = lvtest.run_updater(args, store_dir=self.store, env=env, timeout=timeout)
        return rc, out, err, time.monotonic() - started


class LpcRecoveryTest(RecoveryCase):
    def lpc_image(self, length, address=0, extra=()):
        """A recovery image for UID on the server, and the plain image."""
        plain = image_bytes(length, 3)
        src = self.file("fw-%d.bin" % length, plain)
        pack(os.path.join(self.root, SERIAL, "%d.bird" % BUILD), "--build", BUILD, "--version",
             "2.12.3", "--model", "LV-Switch2", "--firmware", "%s@0x%X" % (src, address),
             "--encode", ",".join("%08X" % w for w in UID), *extra)
        with open(os.path.join(self.root, "fingerprints.txt"), "w") as f:
            f.write("%08X %08X %08X %08X %s %d\n" % (UID + (SERIAL, BUILD)))
        return plain

    def rom(self, faults=(), initial=None):
        rom = lvtest.start_lpc_rom(os.path.join(self.dir, "lpc.json"), uid=UID, faults=faults,
                                   initial_flash=initial)
        self.addCleanup(rom.stop)
        return rom

    def test_fingerprint_line_and_port_errors(self):
        rom = self.rom()
        rc, out, err, _ = self.updater(["-N", "-s", rom.pty])
        self.assertEqual(rc, 0, err)
        self.assertIn("[ %08X %08X %08X %08X ]" % UID, out.splitlines())
        self.assertEqual(rom.commands()[:4], ["?", "Synchronized", "14746", "N"])

        rc, out, err, _ = self.updater(["-N"])
        self.assertEqual(rc, 1)
        self.assertIn("Must specify the serial port used for connecting", err)

        missing = os.path.join(self.dir, "no-such-port")
        rc, out, err, _ = self.updater(["-U", "-t", "RECOVER", "-s", missing])
        self.assertEqual(rc, 1)
        self.assertIn("Cannot open serial port %s" % missing, err)

    def test_recovery_leaves_flash_equal_to_the_image(self):
        # 10002 bytes: chunks of 4096, 4096 and 1810, the last not whole words.
        plain = self.lpc_image(10002)
        server = self.serve()
        rom = self.rom(faults=["resend=2"], initial=self.file("old.bin", b"\x5A" * FLASH_SIZE))
        # A fingerprint first leaves the chip synchronised for the recovery.
        self.assertEqual(self.updater(["-N", "-s", rom.pty])[0], 0)
        rc, out, err, _ = self.updater(["-U", "-t", "RECOVER", "-s", rom.pty], server)
        self.assertEqual(rc, 0, out + err)
        flash = rom.flash()
        self.assertEqual(flash[:len(plain)], plain)
        self.assertEqual(set(flash[len(plain):]), {0xFF})
        fp = "%08X%%20%08X%%20%08X%%20%08X" % UID
        self.assertIn("/cgi/u?brief=true&fp=%s&op=fix&" % fp, server.targets())
        # G has no reply: the Updater may be gone before the chip took it.
        deadline = time.monotonic() + 5
        while not rom.state()["executing"] and time.monotonic() < deadline:
            time.sleep(0.02)
        state = rom.state()
        self.assertGreaterEqual(state["resends"], 1)
        self.assertTrue(state["executing"])
        commands = rom.commands()
        self.assertIn("E 0 29", commands)
        self.assertEqual([c for c in commands if c.startswith("C ")],
                         ["C 0 268439552 4096", "C 4096 268439552 4096",
                          "C 8192 268439552 4096"])
        self.assertEqual(len([c for c in commands if c.startswith("M ")]), 3)
        self.assertEqual(commands[-1], "G 0 T")
        self.assertIn("Transferred 0 blocks, 10002 total bytes", out)
        self.assertTrue(os.path.isfile(os.path.join(self.store, "updater", SERIAL, "%d.bird" % BUILD)))

    def test_refusals_erase_nothing(self):
        old = self.file("old.bin", b"\x5A" * FLASH_SIZE)
        cases = [
            ("offline image", ["--serial-offsets", "0x1010,0x1020"], (),
             "Updater does not support offline recovery"),
            ("unknown fingerprint", None, (), "Failed to retrieve recovery information"),
            ("build missing on the server", "missing", (), "Failed to load bird file"),
        ]
        for name, extra, faults, message in cases:
            with self.subTest(name):
                for f in os.listdir(os.path.join(self.root, SERIAL)):
                    os.remove(os.path.join(self.root, SERIAL, f))
                self.lpc_image(4096, extra=extra if isinstance(extra, list) else ())
                if extra is None:
                    os.remove(os.path.join(self.root, "fingerprints.txt"))
                elif extra == "missing":
                    with open(os.path.join(self.root, "fingerprints.txt"), "w") as f:
                        f.write("%08X %08X %08X %08X %s %d\n" % (UID + (SERIAL, 99)))
                server = self.serve(faults)
                rom = self.rom(initial=old)
                rc, out, err, _ = self.updater(["-U", "-t", "RECOVER", "-s", rom.pty], server)
                self.assertEqual(rc, 1, out)
                self.assertIn(message, err)
                self.assertNotIn("E 0 29", rom.commands())
                self.assertEqual(rom.flash(), b"\x5A" * FLASH_SIZE)
                rom.stop()
                server.stop()

    def test_silent_or_failing_chip_ends_in_bounded_time(self):
        self.lpc_image(4096)
        cases = [
            ("silent", ["silence"], "Could not get Device Identifier"),
            ("erase refused", ["code=E:9"], "the flash was not erased"),
            ("silent during the data", ["silent-after=2000"], "Recovery Error writing"),
        ]
        server = self.serve()
        for name, faults, message in cases:
            with self.subTest(name):
                rom = self.rom(faults=faults)
                rc, out, err, took = self.updater(["-U", "-t", "RECOVER", "-s", rom.pty], server)
                self.assertEqual(rc, 1, out)
                self.assertIn(message, err)
                self.assertLess(took, 30)
                rom.stop()


class ImxRecoveryTest(RecoveryCase):
    def setUp(self):
        super().setUp()
        self.devdir = os.path.join(self.dir, "dev")
        os.makedirs(self.devdir)
        self.env = {"LUMIVANCE_DEVICE_DIR": self.devdir}
        self.flash = os.path.join(self.dir, "imxflash.bin")

    def loader_file(self, name, start=None, firmware=None, extra=()):
        loader = self.file("loader.bin", bytes([0xD1, 0x00, 0x20, 0x41]) + image_bytes(2500, 1))
        args = ["--build", 5, "--version", "2.12.3", "--model", "LV-Switch2",
                "--loader", "%s@0x20000000" % loader] + list(extra)
        if start is not None:
            args += ["--loader-start", "0x%X" % start]
        if firmware is not None:
            args += ["--firmware", "%s@0x1000" % self.file("imxfw.bin", firmware)]
        path = os.path.join(self.dir, name)
        pack(path, *args)
        return path

    def rom(self):
        rom = lvtest.start_imx_rom(device_dir=self.devdir, log_path=os.path.join(self.dir, "imx.log"),
                                   uid=IMX_UID, extra_args=["--upgrade", "flash=" + self.flash])
        self.addCleanup(rom.stop)
        return rom

    def test_fingerprint_through_the_live_loader(self):
        bird = self.loader_file("live.bird")  # no start block
        rom = self.rom()
        rc, out, err, _ = self.updater(["-N", "-s", rom.pty, "-d", "40F5849A", "-f", bird],
                                       env=self.env)
        self.assertEqual(rc, 0, out + err)
        self.assertIn("[ 0000000D 0000000C 0000000B 0000000A ]", out.splitlines())
        writes = rom.events("write_file")
        self.assertEqual([(w["address"], w["length"]) for w in writes], [(0x20000000, 2504)])
        self.assertEqual([j["address"] for j in rom.events("jump")], [0x20000400])

    def test_bird_file_without_serial_number_is_refused_before_any_transfer(self):
        bird = self.loader_file("live.bird")
        rom = self.rom()
        rc, out, err, _ = self.updater(["-N", "-s", rom.pty, "-f", bird], env=self.env)
        self.assertEqual(rc, 1)
        self.assertIn("Add serial number or remove the bird filename to use a default recovery "
                      "image.", err)
        self.assertEqual(rom.events("write_file"), [])

    def test_recovery_writes_the_firmware_through_the_live_loader(self):
        firmware = image_bytes(20000, 9)
        bird = self.loader_file("recover.bird", start=0x20000400, firmware=firmware)
        rom = self.rom()
        rc, out, err, _ = self.updater(["-U", "-t", "RECOVER", "-s", rom.pty, "-d", "40F5849A",
                                        "-f", bird], env=self.env)
        self.assertEqual(rc, 0, out + err)
        with open(self.flash, "rb") as f:
            self.assertEqual(f.read(), firmware)
        self.assertEqual([j["address"] for j in rom.events("jump")], [0x20000400])

    def test_file_without_loader_blocks_is_refused(self):
        path = os.path.join(self.dir, "noloader.bird")
        pack(path, "--build", 5, "--version", "2.12.3", "--firmware",
             "%s@0x1000" % self.file("fw.bin", image_bytes(64, 2)))
        rom = self.rom()
        rc, out, err, _ = self.updater(["-N", "-s", rom.pty, "-d", "40F5849A", "-f", path],
                                       env=self.env)
        self.assertEqual(rc, 1)
        self.assertIn("has no loader blocks", err)
        self.assertEqual(rom.events("write_file"), [])


if __name__ == "__main__":
    unittest.main()
