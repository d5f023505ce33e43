"""Recovery end to end: the Updater's -N and -U -t RECOVER against the LPC17xx
ISP ROM stand-in and the i.MX RT1050 serial download ROM stand-in (whose live
loader is a simulated module on the USB driver's node), with the reference
update server answering the recovery query."""

import os
import signal
import struct
import subprocess
import termios
import time
import tty
import unittest

import lvtest

UID = (0x1A2B3C4D, 0x00C0FFEE, 0x12345678, 0x9ABCDEF0)
SERIAL = "4A11C0DE"
BUILD = 77
IMX_UID = (0xA, 0xB, 0xC, 0xD)
FLASH_SIZE = 512 * 1024
STUB = 0x10000200  # where the Updater puts the code that starts the image
CRP = {"CRP1": 0x12345678, "CRP2": 0x87654321, "CRP3": 0x43218765, "NO_ISP": 0x4E697370}


def image_bytes(length, seed):
    return bytes((i * 7 + seed + (i >> 8)) & 0xFF for i in range(length))


def firmware(length, seed, sp=0x10008000, reset=0x1C1):
    """An LPC17xx image: a vector table (initial stack pointer, reset vector)
    and a pattern."""
    body = bytearray(image_bytes(length, seed))
    struct.pack_into("<II", body, 0, sp, reset)
    return bytes(body)


def with_checksum(image):
    """The image as it lands in flash: word 7 makes words 0-7 add up to 0."""
    words = struct.unpack_from("<7I", image, 0)
    return image[:28] + struct.pack("<I", -sum(words) & 0xFFFFFFFF) + image[32:]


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
    def lpc_image(self, length, address=0, extra=(), plain=None, uid=UID):
        """A recovery image (encoded for uid) on the server for UID, and the
        plain image."""
        plain = firmware(length, 3) if plain is None else plain
        src = self.file("fw-%d.bin" % len(plain), plain)
        pack(os.path.join(self.root, SERIAL, "%d.bird" % BUILD), "--build", BUILD, "--version",
             "2.12.3", "--model", "LV-Switch2", "--firmware", "%s@0x%X" % (src, address),
             "--encode", ",".join("%08X" % w for w in uid), *extra)
        with open(os.path.join(self.root, "fingerprints.txt"), "w") as f:
            f.write("%08X %08X %08X %08X %s %d\n" % (UID + (SERIAL, BUILD)))
        return plain

    def rom(self, faults=(), initial=None, baud=None):
        rom = lvtest.start_lpc_rom(os.path.join(self.dir, "lpc.json"), uid=UID, faults=faults,
                                   initial_flash=initial, baud=baud)
        self.addCleanup(rom.stop)
        return rom

    def wait_state(self, rom, predicate, timeout=5):
        deadline = time.monotonic() + timeout
        while not predicate(rom.state()) and time.monotonic() < deadline:
            time.sleep(0.02)
        return rom.state()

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
        self.assertNotIn("hint: ", err)

        server = self.serve()
        rc, out, err, _ = self.updater(["-U", "-t", "RECOVER"], server)
        self.assertEqual(rc, 1)
        self.assertIn("Cannot open serial port", err)
        self.assertIn("hint: recovery needs the port of the chip's boot loader: -s PORT", err)
        self.assertIn("-s USB", err)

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
        self.assertEqual(flash[:len(plain)], with_checksum(plain))
        self.assertEqual(set(flash[len(plain):]), {0xFF})
        fp = "%08X%%20%08X%%20%08X%%20%08X" % UID
        self.assertIn("/cgi/u?brief=true&fp=%s&op=fix&" % fp, server.targets())
        # Started at its reset handler (0x1C0) with the vector table's stack
        # pointer, through the start stub in RAM.
        state = self.wait_state(rom, lambda s: s["executing"])
        self.assertEqual((state["running"], state["boots_user_code"]), ("user", True))
        self.assertEqual((state["execute_address"], state["execute_sp"]), (0x1C0, 0x10008000))
        self.assertGreaterEqual(state["resends"], 1)
        commands = rom.commands()
        self.assertIn("E 0 29", commands)
        # Sectors 1 and 2 staged in RAM together, each copied, compared as
        # one; the vector table's sector last.
        self.assertEqual([c for c in commands if c[0] in "WCM"],
                         ["W 268439552 8192", "C 4096 268439552 4096", "C 8192 268443648 4096",
                          "M 4096 268439552 8192", "W 268439552 4096", "C 0 268439552 4096",
                          "M 64 268439616 4032", "W %d 28" % STUB])
        self.assertEqual(commands[-1], "G %d T" % STUB)
        self.assertIn("Transferred 0 blocks, 10002 total bytes", out)
        self.assertIn("hint: the new firmware was started at its reset handler 0x000001C0", err)
        self.assertTrue(os.path.isfile(os.path.join(self.store, "updater", SERIAL, "%d.bird" % BUILD)))

    def pack_blocks(self, blocks):
        """A recovery image of several firmware blocks [(address, bytes)] on
        the server; returns the plain flash image they make."""
        args = ["--build", BUILD, "--version", "2.12.3", "--model", "LV-Switch2"]
        flash = bytearray(b"\xff" * FLASH_SIZE)
        for address, data in blocks:
            args += ["--firmware", "%s@0x%X" % (self.file("b%X.bin" % address, data), address)]
            flash[address:address + len(data)] = data
        pack(os.path.join(self.root, SERIAL, "%d.bird" % BUILD), *args,
             "--encode", ",".join("%08X" % w for w in UID))
        with open(os.path.join(self.root, "fingerprints.txt"), "w") as f:
            f.write("%08X %08X %08X %08X %s %d\n" % (UID + (SERIAL, BUILD)))
        return with_checksum(bytes(flash))

    def test_vector_table_is_copied_last_whatever_the_layout(self):
        vectors = firmware(0x100, 3)
        cases = [
            # The first sector split: the vector table alone at 0, code at
            # 0x100 running on into sector 1.
            ("split first sector", [(0, vectors), (0x100, image_bytes(5000, 4))],
             ["C 256 ", "C 4352 ", "C 0 "]),
            # One block over sectors 0-2 beside a block further up.
            ("one block", [(0, firmware(9000, 5)), (0x20000, image_bytes(700, 6))],
             ["C 4096 ", "C 8192 ", "C 131072 ", "C 0 "]),
        ]
        server = self.serve()
        for name, blocks, copies in cases:
            with self.subTest(name):
                self.store = os.path.join(self.dir, "store-" + name.replace(" ", "-"))
                image = self.pack_blocks(blocks)
                rom = self.rom(baud=115200)
                rc, out, err, _ = self.updater(["-U", "-t", "RECOVER", "-s", rom.pty], server)
                self.assertEqual(rc, 0, out + err)
                self.assertEqual(rom.flash(), image)
                state = self.wait_state(rom, lambda s: s["executing"])
                lines = [c["line"] for c in state["commands"]]
                self.assertEqual([l[:len(p)] for l, p in
                                  zip([l for l in lines if l.startswith("C ")], copies)], copies)
                self.assertEqual(len([l for l in lines if l.startswith("C ")]), len(copies))
                # Every command waited for the answer to the one before.
                self.assertEqual(state["early_commands"], 0)
                self.assertEqual(state["running"], "user")
                rom.stop()

    def test_halfword_aligned_reset_handler_is_started_through_the_stub(self):
        # A Thumb reset handler at 0x1C2: the ISP takes G only on a word
        # boundary, so the stub in RAM loads the stack pointer and the
        # handler from the flash vector table.
        plain = self.lpc_image(3000, plain=firmware(3000, 7, sp=0x10007F00, reset=0x1C3))
        server = self.serve()
        rom = self.rom(baud=115200)
        rc, out, err, _ = self.updater(["-U", "-t", "RECOVER", "-s", rom.pty], server)
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(rom.flash()[:len(plain)], with_checksum(plain))
        state = self.wait_state(rom, lambda s: s["executing"])
        self.assertEqual((state["running"], state["execute_address"], state["execute_sp"]),
                         ("user", 0x1C2, 0x10007F00))
        self.assertEqual(rom.commands()[-3:], ["W %d 28" % STUB, "A 1", "G %d T" % STUB])
        self.assertIn("hint: the new firmware was started at its reset handler 0x000001C2", err)

    def test_refused_start_fails_the_run(self):
        # The image is written, but a chip that refuses the start leaves it
        # unstarted: said so, and the run fails.
        self.lpc_image(3000)
        server = self.serve()
        rom = self.rom(faults=["code=G:13"])
        rc, out, err, _ = self.updater(["-U", "-t", "RECOVER", "-s", rom.pty], server)
        self.assertEqual(rc, 1, out + err)
        self.assertIn("the firmware is written and verified, but the chip did not take the "
                      "command that starts it", err)
        self.assertIn("hint: reset or power-cycle the module to start the new firmware", err)

    def test_code_read_protection_is_refused_before_the_erase_unless_allowed(self):
        old = self.file("old.bin", b"\x5A" * FLASH_SIZE)
        server = self.serve()
        for level, word in CRP.items():
            with self.subTest(level):
                self.store = os.path.join(self.dir, "store-" + level)
                plain = bytearray(firmware(0x400, 2))
                struct.pack_into("<I", plain, 0x2FC, word)
                self.lpc_image(0x400, plain=bytes(plain))
                rom = self.rom(initial=old)
                rc, out, err, _ = self.updater(["-U", "-t", "RECOVER", "-s", rom.pty], server)
                self.assertEqual(rc, 1, out + err)
                self.assertIn("sets code read protection %s (0x%08X at 0x2FC)" % (level, word), err)
                self.assertIn("hint: add --allow-crp", err)
                self.assertFalse([c for c in rom.commands() if c[0] in "UPEWC"])
                self.assertEqual(rom.flash(), b"\x5A" * FLASH_SIZE)
                rom.stop()
        # Allowed: written, and from the next reset on the chip ignores its
        # ISP entry pin and runs the image.
        rom = self.rom(initial=old)
        rc, out, err, _ = self.updater(["-U", "-t", "RECOVER", "-s", rom.pty, "--allow-crp"],
                                       server)
        self.assertEqual(rc, 0, out + err)
        self.assertIn("warning: the image sets code read protection NO_ISP", err)
        self.assertEqual(rom.flash()[:0x400], with_checksum(bytes(plain)))
        os.kill(rom.pid, signal.SIGUSR2)
        state = self.wait_state(rom, lambda s: s["crp"] == "NO_ISP")
        self.assertEqual(state["running"], "user")

    def test_xon_xoff_paces_the_transfer_at_230400(self):
        # At 230400 baud the ISP takes data more slowly than the line brings
        # it and stops the host with XOFF; nothing may be lost.
        plain = self.lpc_image(12000)
        server = self.serve()
        rom = self.rom(baud=115200)
        rc, out, err, _ = self.updater(["-U", "-t", "RECOVER", "-s", rom.pty, "-o", "230400"],
                                       server)
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(rom.flash()[:len(plain)], with_checksum(plain))
        state = rom.state()
        self.assertEqual(state["line_baud"], 230400)
        self.assertGreater(state["xoffs"], 0)
        self.assertEqual((state["bytes_lost"], state["resends"], state["early_commands"]),
                         (0, 0, 0))

    def test_refusals_erase_nothing(self):
        old = self.file("old.bin", b"\x5A" * FLASH_SIZE)
        other = (0x1A2B3C4E,) + UID[1:]
        cases = [
            ("offline image", dict(extra=["--serial-offsets", "0x1010,0x1020"]),
             "Updater does not support offline recovery"),
            ("unknown fingerprint", dict(fingerprints=False),
             "Failed to retrieve recovery information"),
            ("server not reached", dict(no_server=True),
             "Failed to retrieve recovery information"),
            ("build missing on the server", dict(build=99), "Failed to load bird file"),
            ("image for another chip", dict(uid=other), "vector table does not fit this chip"),
            ("truncated image", dict(truncate=True), "Failed to load bird file"),
            ("block off a 256-byte boundary", dict(address=0x1080),
             "not on a 256-byte boundary"),
            ("block beyond flash", dict(address=0x90000), "ends past the last flash sector"),
            ("image larger than flash", dict(length=FLASH_SIZE + 4096),
             "ends past the last flash sector"),
            ("only a 4-byte image", dict(plain=b"\x00\x80\x00\x10"), "no firmware to write"),
            ("no vector table at 0", dict(address=0x2000), "no firmware block at flash address 0"),
        ]
        for name, how, message in cases:
            with self.subTest(name):
                self.store = os.path.join(self.dir, "store-" + name.replace(" ", "-"))
                for f in os.listdir(os.path.join(self.root, SERIAL)):
                    os.remove(os.path.join(self.root, SERIAL, f))
                self.lpc_image(how.get("length", 4096), address=how.get("address", 0),
                               extra=how.get("extra", ()), plain=how.get("plain"),
                               uid=how.get("uid", UID))
                bird = os.path.join(self.root, SERIAL, "%d.bird" % BUILD)
                if how.get("truncate"):
                    with open(bird, "r+b") as f:
                        f.truncate(os.path.getsize(bird) // 2)
                if how.get("fingerprints") is False:
                    os.remove(os.path.join(self.root, "fingerprints.txt"))
                if "build" in how:
                    with open(os.path.join(self.root, "fingerprints.txt"), "w") as f:
                        f.write("%08X %08X %08X %08X %s %d\n" % (UID + (SERIAL, how["build"])))
                server = self.serve()
                rom = self.rom(initial=old)
                argv = ["-U", "-t", "RECOVER", "-s", rom.pty]
                if how.get("no_server"):
                    server.stop()  # nothing listens at its address any more
                    argv += ["-u", server.url]
                rc, out, err, _ = self.updater(argv, None if how.get("no_server") else server)
                self.assertEqual(rc, 1, out)
                self.assertIn(message, err)
                fp = "[ %08X %08X %08X %08X ]" % UID
                if how.get("fingerprints") is False:
                    self.assertIn("hint: the update server does not know the fingerprint " + fp,
                                  err)
                if how.get("no_server"):
                    self.assertIn("hint: the update server at %s could not be reached; the "
                                  "fingerprint to look up is %s" % (server.url, fp), err)
                # One line names the problem (and a hint may follow it).
                if "build" not in how and not how.get("truncate"):
                    self.assertEqual(len([l for l in err.splitlines()
                                          if l and not l.startswith("hint: ")]), 1, err)
                self.assertFalse([c for c in rom.commands() if c[0] in "PEC"], rom.commands())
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
                self.assertEqual(rom.state()["binary_bytes"], 0)
                rom.stop()
        # A wait that ends names the command and how long it waited.
        self.assertRegex(err, r"hint: W 268439552 4096: no answer to the checksum after byte 1800 "
                              r"within \d+ ms")

    def test_interrupted_run_leaves_the_boot_loader_and_a_rerun_completes(self):
        plain = self.lpc_image(3 * 4096)
        server = self.serve()
        # Paced at 115200, so that a RAM write lasts long enough to be cut.
        rom = self.rom(initial=self.file("old.bin", b"\x5A" * FLASH_SIZE), baud=115200)
        argv = [lvtest.updater_bin(), "-U", "-t", "RECOVER", "-s", rom.pty, "-u", server.url,
                "-i", self.store]
        log = open(os.path.join(self.dir, "first-run.log"), "w+")
        self.addCleanup(log.close)
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            # Killed inside the data phase of the RAM write after the first copy.
            def inside_second_write(state):
                lines = [c["line"] for c in state["commands"]]
                copies = [i for i, l in enumerate(lines) if l.startswith("C ")]
                return copies and lines[-1].startswith("W ") and len(lines) - 1 > copies[0]
            state = self.wait_state(rom, inside_second_write, timeout=60)
            log.seek(0)
            self.assertTrue(inside_second_write(state), (state["commands"], log.read()))
            time.sleep(0.1)
        finally:
            proc.kill()
            proc.wait(timeout=10)
        state = rom.state()
        self.assertFalse(state["echo"])
        self.assertFalse(state["boots_user_code"])  # a reset would start the boot loader
        self.assertEqual(rom.flash()[:4096], b"\xff" * 4096)

        rc, out, err, took = self.updater(["-U", "-t", "RECOVER", "-s", rom.pty], server)
        self.assertEqual(rc, 0, out + err)
        self.assertLess(took, 60)
        self.assertEqual(rom.flash()[:len(plain)], with_checksum(plain))
        state = rom.state()
        self.assertEqual(state["binary_bytes"], 0)  # no i.MX bytes down the LPC's line
        self.assertTrue(state["boots_user_code"])

    def test_chip_stuck_beyond_help_is_named_and_not_taken_for_an_imx(self):
        # A chip left inside a RAM write whose every checksum is refused
        # never leaves it.
        rom = self.rom(faults=["resend=%d" % n for n in range(1, 1000)])
        fd = os.open(rom.pty, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(fd)
            attrs = termios.tcgetattr(fd)
            attrs[4] = attrs[5] = termios.B115200  # the speed a previous run synchronised at
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            for text in ("?", "Synchronized\r\n", "14746\r\n", "A 0\r\n",
                         "W 268439552 8192\r\n"):
                os.write(fd, text.encode())
                time.sleep(0.2)
        finally:
            os.close(fd)
        self.assertFalse(rom.state()["echo"])
        rc, out, err, took = self.updater(["-N", "-s", rom.pty])
        self.assertEqual(rc, 1)
        self.assertLess(took, 30)
        self.assertIn("answers but does not take ISP commands", err)
        self.assertIn("hint: it is probably still inside a command of an interrupted run", err)
        self.assertEqual(rom.state()["binary_bytes"], 0)

    def test_line_speed_option(self):
        plain = self.lpc_image(4096)
        server = self.serve()
        rom = self.rom(baud=115200)
        rc, out, err, _ = self.updater(["-U", "-t", "RECOVER", "-s", rom.pty, "-o", "57600"],
                                       server)
        self.assertEqual(rc, 0, out + err)
        state = rom.state()
        self.assertEqual(state["line_baud"], 57600)
        self.assertIn("B 57600 1", [c["line"] for c in state["commands"]])
        self.assertEqual(rom.flash()[:len(plain)], with_checksum(plain))
        rom.stop()

        rom = self.rom(initial=self.file("old.bin", b"\x5A" * FLASH_SIZE))
        rc, out, err, _ = self.updater(["-U", "-t", "RECOVER", "-s", rom.pty, "-o", "100000"],
                                       server)
        self.assertEqual(rc, 1, out)
        self.assertIn("cannot run at 100000 baud", err)
        self.assertFalse([c for c in rom.commands() if c[0] in "PEC"])
        self.assertEqual(rom.flash(), b"\x5A" * FLASH_SIZE)


class ImxRecoveryTest(RecoveryCase):
    def setUp(self):
        super().setUp()
        self.devdir = os.path.join(self.dir, "dev")
        os.makedirs(self.devdir)
        self.env = {"LUMIVANCE_DEVICE_DIR": self.devdir}
        self.flash = os.path.join(self.dir, "imxflash.bin")

    def loader_file(self, name, start=None, firmware=None, extra=(), address=0x20000000):
        loader = self.file("loader.bin", bytes([0xD1, 0x00, 0x20, 0x41]) + image_bytes(2500, 1))
        args = ["--build", 5, "--version", "2.12.3", "--model", "LV-Switch2",
                "--loader", "%s@0x%X" % (loader, address)] + list(extra)
        if start is not None:
            args += ["--loader-start", "0x%X" % start]
        if firmware is not None:
            args += ["--firmware", "%s@0x1000" % self.file("imxfw.bin", firmware)]
        path = os.path.join(self.dir, name)
        pack(path, *args)
        return path

    def rom(self, extra=()):
        rom = lvtest.start_imx_rom(device_dir=self.devdir, log_path=os.path.join(self.dir, "imx.log"),
                                   uid=IMX_UID,
                                   extra_args=["--upgrade", "flash=" + self.flash] + list(extra))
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

    def test_closed_part_refusing_the_jump_ends_the_run(self):
        bird = self.loader_file("recover.bird", start=0x20000400, firmware=image_bytes(64, 9))
        rom = self.rom(extra=["--security", "closed"])
        rc, out, err, took = self.updater(["-U", "-t", "RECOVER", "-s", rom.pty, "-d", "40F5849A",
                                           "-f", bird], env=self.env)
        self.assertEqual(rc, 1, out)
        self.assertLess(took, 20)
        self.assertIn("The i.MX ROM refused to start the recovery loader at 0x20000400 "
                      "(status 0x3333C3C3)", err)
        self.assertIn("hint: a closed (secured) part starts only signed code", err)
        self.assertIn("Could not get Device Identifier", err)
        self.assertEqual([j["accepted"] for j in rom.events("jump")], [False])

    def test_loader_outside_the_memory_map_is_refused_before_anything_is_sent(self):
        cases = [
            (0x60000000, ": it starts in FlexSPI flash"),
            (0x2007FC00, ": it starts in DTCM"),  # runs past the end of DTCM
            (0x80000000, ": it starts in SEMC SDRAM"),
            (0x30000000, ""),
        ]
        rom = self.rom()
        for address, where in cases:
            with self.subTest(hex(address)):
                bird = self.loader_file("far.bird", address=address)
                rc, out, err, _ = self.updater(["-N", "-s", rom.pty, "-d", "40F5849A", "-f", bird],
                                               env=self.env)
                self.assertEqual(rc, 1, out + err)
                self.assertIn("loader block 1 (2504 bytes at 0x%08X) is not inside the RT1050's "
                              "RAM (ITCM 0x00000000-0x0007FFFF, DTCM 0x20000000-0x2007FFFF, OCRAM "
                              "0x20200000-0x2027FFFF)%s\n" % (address, where), err)
        self.assertEqual(rom.events("command"), [])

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
