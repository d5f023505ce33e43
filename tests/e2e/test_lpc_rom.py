"""The LPC17xx ISP ROM stand-in (tools/lpcrom) as a process, driven over its
pseudo terminal: synchronisation, queries, programming flash through RAM,
reads, the state file, faults, pacing and stopping; and lpc21isp, an
independent ISP programmer, writing and verifying images through the same
terminal (skipped when lpc21isp is not installed)."""

import binascii
import os
import random
import select
import shutil
import signal
import subprocess
import termios
import time
import tty
import unittest

import lvtest

RAM = 0x10001000
XON, XOFF = b"\x11", b"\x13"
STUB = 0x10000200
MEMMAP, VTOR = 0x400FC040, 0xE000ED08
CRP = {"CRP1": 0x12345678, "CRP2": 0x87654321, "CRP3": 0x43218765, "NO_ISP": 0x4E697370}


def vector_image(reset=0x1C1, sp=0x10008000, crp=None):
    """Flash with a vector table whose words 0-7 add up to 0, code at the
    reset handler and, if given, a code read protection word at 0x2FC."""
    words = [sp, reset, 0x1C5, 0x1C5, 0, 0, 0]
    words.append(-sum(words) & 0xFFFFFFFF)
    image = bytearray(b"".join(w.to_bytes(4, "little") for w in words))
    image += b"\xff" * (0x400 - len(image))
    image[0x1C0:0x1C8] = b"\x00\xbf\x00\xbf\xfe\xe7\x00\xbf"
    if crp is not None:
        image[0x2FC:0x300] = crp.to_bytes(4, "little")
    return bytes(image)


def thumb(*ops, literals=()):
    return b"".join(op.to_bytes(2, "little") for op in ops) + \
        b"".join(w.to_bytes(4, "little") for w in literals)


# Loads the stack pointer and the reset handler from the flash vector table
# after mapping user flash at 0, and jumps.
START_STUB = thumb(0x4804, 0x2101, 0x6001, 0x4804, 0x2100, 0x6001, 0x680A, 0x4695, 0x684B, 0x4718,
                   literals=(MEMMAP, VTOR))
# The same without mapping user flash: it reads the boot ROM's vectors.
UNMAPPED_STUB = thumb(0x2100, 0x680A, 0x4695, 0x684B, 0x4718, 0xBF00)


class IspLine:
    """The host end of the ISP line: the stand-in's terminal, raw."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        termios.tcflush(self.fd, termios.TCIOFLUSH)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        os.write(self.fd, data)

    def read(self, count, timeout=3.0):
        """Up to count bytes, waiting at most timeout seconds in all."""
        out = b""
        deadline = time.monotonic() + timeout
        while len(out) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                break
            out += os.read(self.fd, count - len(out))
        return out

    def lines(self, count, timeout=3.0):
        """The next count CR LF lines, without their line ends."""
        out = b""
        deadline = time.monotonic() + timeout
        while out.count(b"\r\n") < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                break
            byte = os.read(self.fd, 1)
            if byte not in (XON, XOFF):  # flow control, not part of a line
                out += byte
        return [l.decode() for l in out.split(b"\r\n")[:count]]

    def follow_xon_xoff(self):
        """Lets the terminal stop sending on XOFF until XON, as a USB serial
        adapter does when the host's port settings ask for it."""
        attrs = termios.tcgetattr(self.fd)
        attrs[0] |= termios.IXON
        attrs[0] &= ~(termios.IXANY | termios.IXOFF)
        attrs[6][termios.VSTART] = XON
        attrs[6][termios.VSTOP] = XOFF
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def command(self, text, replies=1, timeout=3.0):
        """Sends a command line (echo off) and returns its reply lines."""
        self.send(text + "\r\n")
        return self.lines(replies, timeout)

    def sync(self):
        self.send("?")
        assert self.read(14) == b"Synchronized\r\n"
        self.send("Synchronized\r\n")
        assert self.read(18) == b"Synchronized\r\nOK\r\n"
        self.send("14746\r\n")
        assert self.read(11) == b"14746\r\nOK\r\n"

    def echo_off(self):
        """A 0: the command itself is still echoed, then its code."""
        self.send("A 0\r\n")
        assert self.read(8) == b"A 0\r\n0\r\n"

    def write_ram(self, address, data, bad_checksums=()):
        """W with UU lines (Python's own encoder) and a checksum after every
        20 lines and after the last. Returns the chip's checksum answers."""
        assert self.command("W %d %d" % (address, len(data))) == ["0"]
        answers = []
        sent = confirmed = lines = 0
        while sent < len(data) and len(answers) < 20:
            chunk = data[sent:sent + 45]
            self.send(binascii.b2a_uu(chunk, backtick=True).rstrip(b"\n") + b"\r\n")
            sent += len(chunk)
            lines += 1
            if lines < 20 and sent < len(data):
                continue
            lines = 0
            checksum = sum(data[confirmed:sent])
            if len(answers) + 1 in bad_checksums:
                checksum += 1
            answers += self.command(str(checksum))
            if answers[-1] == "OK":
                confirmed = sent
            else:
                sent = confirmed
        return answers

    def read_memory(self, address, count):
        """R, answering OK to each checksum; returns the bytes."""
        assert self.command("R %d %d" % (address, count)) == ["0"]
        out = b""
        block = b""
        lines = 0
        while len(out) < count:
            block += binascii.a2b_uu(self.lines(1)[0])
            lines += 1
            if lines == 20 or len(out) + len(block) >= count:
                assert int(self.lines(1)[0]) == sum(block)
                self.send("OK\r\n")
                out += block
                block = b""
                lines = 0
        return out


class LpcRomTest(unittest.TestCase):

    def setUp(self):
        self._tmp = lvtest.temp_dir()
        self.dir = self._tmp.__enter__()
        self.addCleanup(self._tmp.__exit__, None, None, None)
        self.state = os.path.join(self.dir, "rom.json")

    def start(self, **kw):
        rom = lvtest.start_lpc_rom(self.state, **kw)
        self.addCleanup(rom.stop)
        line = IspLine(rom.pty)
        self.addCleanup(line.close)
        return rom, line

    def wait_state(self, rom, predicate, timeout=3.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            state = rom.state()
            if predicate(state):
                return state
            time.sleep(0.02)
        return rom.state()

    def test_ready_line_and_initial_state(self):
        rom, _ = self.start()
        self.assertEqual(set(rom.info), {"pid", "pty", "state", "flash_file"})
        self.assertTrue(rom.pty.startswith("/dev/pts/"))
        self.assertEqual(rom.pid, rom.proc.pid)
        state = rom.state()
        self.assertFalse(state["synchronized"])
        self.assertEqual(state["commands"], [])
        self.assertEqual(rom.flash(), b"\xff" * 0x80000)

    def test_sync_queries_and_a_second_sync(self):
        uid = [0x12345678, 0, 4294967295, 42]
        rom, line = self.start(uid=uid)
        line.sync()
        line.echo_off()
        self.assertEqual(line.command("N", 5), ["0"] + [str(w) for w in uid])
        self.assertEqual(line.command("J", 2), ["0", str(0x26113F37)])
        self.assertEqual(line.command("K", 3), ["0", "4", "1"])
        # Synchronised for the power cycle: "?" is now the start of a command.
        line.send("?")
        self.assertEqual(line.read(14, timeout=0.3), b"")
        self.assertEqual(line.command("Synchronized"), ["1"])
        state = self.wait_state(rom, lambda s: len(s["commands"]) == 8)
        self.assertTrue(state["synchronized"])
        self.assertFalse(state["echo"])
        self.assertEqual([c["line"] for c in state["commands"]],
                         ["?", "Synchronized", "14746", "A 0", "N", "J", "K", "?Synchronized"])
        self.assertEqual([c["code"] for c in state["commands"]],
                         [None, None, None, 0, 0, 0, 0, 1])

    def test_program_flash_through_ram_and_read_it_back(self):
        rom, line = self.start()
        line.sync()
        line.echo_off()
        self.assertEqual(line.command("E 0 0"), ["15"])  # locked
        self.assertEqual(line.command("U 23130"), ["0"])
        image = bytes(random.Random(1).randrange(256) for _ in range(4096))
        self.assertEqual(line.command("P 0 29"), ["0"])
        started = time.monotonic()
        self.assertEqual(line.command("E 0 29", timeout=10), ["0"])
        # The chip erases its 30 sectors one after the other, 100 ms each.
        self.assertGreater(time.monotonic() - started, 2.9)
        self.assertEqual(line.write_ram(RAM, image, bad_checksums=(2,)),
                         ["OK", "RESEND", "OK", "OK", "OK", "OK"])
        self.assertEqual(line.command("C 8192 %d 4096" % RAM), ["9"])  # not prepared
        self.assertEqual(line.command("P 2 2"), ["0"])
        self.assertEqual(line.command("C 8192 %d 4096" % RAM), ["0"])
        self.assertEqual(line.command("M 8192 %d 4096" % RAM), ["0"])
        self.assertEqual(line.command("M 8188 %d 8" % RAM, 2), ["10", "0"])
        self.assertEqual(line.read_memory(8192, 1000), image[:1000])
        self.assertEqual(line.command("W 268435456 4"), ["14"])  # the ROM's own RAM
        state = self.wait_state(rom, lambda s: s["commands"][-1]["line"] == "W 268435456 4")
        self.assertEqual(state["checksums"], 6)
        self.assertEqual(state["resends"], 1)
        flash = rom.flash()
        self.assertEqual(flash[8192:12288], image)
        self.assertEqual(flash[:8192] + flash[12288:], b"\xff" * (0x80000 - 4096))

    def test_boot_model_go_and_reset(self):
        # Blank flash has no valid vector checksum: a G brings the chip back
        # to its boot loader, which wants the auto-baud again.
        rom, line = self.start()
        line.sync()
        line.echo_off()
        line.command("U 23130")
        self.assertEqual(line.command("G 0 T"), ["0"])
        state = self.wait_state(rom, lambda s: not s["synchronized"])
        self.assertEqual((state["running"], state["executing"]), ("bootloader", False))
        self.assertFalse(state["boots_user_code"])
        line.sync()
        rom.stop()
        line.close()

        # A vector table whose words 0-7 add up to 0, reset handler 0x1C0.
        words = [0x10008000, 0x1C1, 0x1C3, 0x1C5, 0, 0, 0]
        words.append(-sum(words) & 0xFFFFFFFF)
        image = b"".join(w.to_bytes(4, "little") for w in words)
        image += b"\xff" * (0x1C0 - len(image)) + b"\x00\xbf\xfe\xe7"
        path = os.path.join(self.dir, "vectors.bin")
        with open(path, "wb") as f:
            f.write(image)
        rom, line = self.start(initial_flash=path)
        self.assertTrue(rom.state()["boots_user_code"])
        for go, running in (("G 448 T", "user"), ("G 0 T", "fault")):
            line.sync()
            line.echo_off()
            line.command("U 23130")
            self.assertEqual(line.command(go), ["0"])
            line.send("J\r\n")
            self.assertEqual(line.read(3, timeout=0.3), b"")  # left ISP: silent
            state = self.wait_state(rom, lambda s: s["executing"])
            self.assertEqual(state["running"], running)
            # A reset with the ISP entry pin held brings the boot loader back.
            os.kill(rom.pid, signal.SIGUSR2)
            self.assertEqual(self.wait_state(rom, lambda s: not s["executing"])["running"],
                             "bootloader")
        # A plain reset runs the image behind its valid vector checksum.
        os.kill(rom.pid, signal.SIGUSR1)
        self.assertEqual(self.wait_state(rom, lambda s: s["executing"])["running"], "user")
        line.send("?")
        self.assertEqual(line.read(1, timeout=0.3), b"")

    def flash_file(self, image):
        path = os.path.join(self.dir, "initial-%d.bin" % len(os.listdir(self.dir)))
        with open(path, "wb") as f:
            f.write(image)
        return path

    def test_go_takes_word_addresses_and_runs_code_from_ram(self):
        image = vector_image(reset=0x1C3)  # a reset handler on a halfword
        cases = [
            ("halfword G", None, "G 450 T", "13", None),
            ("start stub", START_STUB, "G %d T" % STUB, "0", ("user", 0x1C2, 0x10008000)),
            # Without user flash mapped at 0 the stub reads the boot ROM's
            # vectors and lands in the boot loader again.
            ("stub without MEMMAP", UNMAPPED_STUB, "G %d T" % STUB, "0", ("bootloader", None, None)),
            ("stub on a halfword", START_STUB, "G %d T" % (STUB + 2), "13", None),
        ]
        for name, stub, go, code, outcome in cases:
            with self.subTest(name):
                rom, line = self.start(initial_flash=self.flash_file(image))
                line.sync()
                line.echo_off()
                line.command("U 23130")
                if stub:
                    self.assertEqual(line.write_ram(STUB, stub), ["OK"])
                self.assertEqual(line.command(go), [code])
                if outcome:
                    running, address, sp = outcome
                    state = self.wait_state(rom, lambda s: s["commands"][-1]["line"] == go and
                                            s["running"] == running)
                    self.assertEqual(state["running"], running)
                    if address is not None:
                        self.assertEqual((state["execute_address"], state["execute_sp"]),
                                         (address, sp))
                else:
                    self.assertEqual(line.command("J", 2), ["0", str(0x26113F37)])  # still in ISP
                rom.stop()
                line.close()

    def test_code_read_protection_takes_effect_at_reset(self):
        # (level, valid vector table) -> what runs after a reset with the ISP
        # pin held, and what the ISP then refuses.
        cases = [
            ("CRP1", True, "bootloader", {"R 0 4": "19", "M 0 %d 4" % RAM: "19",
                                          "C 0 %d 256" % RAM: "19", "E 0 0": "19",
                                          "C 4096 %d 256" % RAM: "0", "E 0 29": "0"}),
            ("CRP2", True, "bootloader", {"W %d 4" % RAM: "19", "G %d T" % RAM: "19",
                                          "E 1 1": "19", "E 0 29": "0"}),
            ("CRP3", True, "user", None),
            ("NO_ISP", True, "user", None),
            # Without a valid image the boot code enters the ISP whatever.
            ("CRP3", False, "bootloader", {"R 0 4": "19"}),
        ]
        for level, valid, running, refusals in cases:
            with self.subTest(level=level, valid=valid):
                image = bytearray(vector_image(crp=CRP[level]))
                if not valid:
                    image[28] ^= 1
                rom, line = self.start(initial_flash=self.flash_file(bytes(image)))
                state = rom.state()
                self.assertEqual((state["crp"], state["running"]), (level, running))
                if refusals is None:
                    line.send("?")
                    self.assertEqual(line.read(1, timeout=0.3), b"")  # the ISP is locked out
                else:
                    line.sync()
                    line.echo_off()
                    line.command("U 23130")
                    for command, code in refusals.items():
                        line.command("P 0 29")
                        self.assertEqual((command, line.command(command, timeout=5)),
                                         (command, [code]))
                rom.stop()
                line.close()
        # Protection written in this power cycle counts only after a reset.
        rom, line = self.start()
        line.sync()
        line.echo_off()
        line.command("U 23130")
        self.assertEqual(line.write_ram(RAM, vector_image(crp=CRP["CRP2"])), ["OK"] * 2)
        line.command("P 0 0")
        self.assertEqual(line.command("C 0 %d 1024" % RAM), ["0"])
        self.assertEqual(line.command("R 0 4", 3)[0], "0")
        self.assertEqual(rom.state()["crp"], "none")
        os.kill(rom.pid, signal.SIGUSR2)
        self.assertEqual(self.wait_state(rom, lambda s: s["crp"] == "CRP2")["crp"], "CRP2")

    def test_command_sent_before_the_previous_answer_is_refused(self):
        rom, line = self.start(baud=115200)
        line.sync()
        line.echo_off()
        line.send("P 0 0\r\nP 1 1\r\n")  # the second while "0" is still on its way
        self.assertEqual(line.lines(2), ["0", "1"])
        self.assertEqual(line.command("P 1 1"), ["0"])
        state = self.wait_state(rom, lambda s: len(s["commands"]) == 7)
        self.assertEqual([c["code"] for c in state["commands"][-3:]], [0, 1, 0])
        self.assertEqual(state["early_commands"], 1)

    def test_xon_xoff_at_230400(self):
        # The ISP takes data more slowly than 230400 baud brings it and sends
        # XOFF; a host that keeps sending overruns it, one that stops does not.
        data = bytes(random.Random(2).randrange(256) for _ in range(3000))
        for follows in (False, True):
            with self.subTest(follows_xoff=follows):
                rom, line = self.start(baud=230400)
                line.sync()
                line.echo_off()
                if follows:
                    line.follow_xon_xoff()
                answers = line.write_ram(RAM, data)
                state = rom.state()
                self.assertGreater(state["xoffs"], 0)
                if follows:
                    self.assertEqual(answers, ["OK"] * 4)
                    self.assertEqual(state["bytes_lost"], 0)
                    self.assertEqual(line.read_memory(RAM, 3000), data)
                else:
                    self.assertIn("RESEND", answers)
                    self.assertGreater(state["bytes_lost"], 0)
                rom.stop()
                line.close()

    def test_bytes_sent_while_erasing_overflow_the_receive_fifo(self):
        rom, line = self.start()
        line.sync()
        line.echo_off()
        line.command("U 23130")
        line.command("P 0 29")
        # Eight queries (24 bytes) right behind the erase: the chip is deaf
        # but for its 16-byte FIFO, so five of them and a "J" survive.
        line.send("E 0 29\r\n" + "J\r\n" * 8)
        self.assertEqual(line.lines(11, timeout=10), ["0"] + ["0", str(0x26113F37)] * 5)
        self.assertEqual(line.read(1, timeout=0.3), b"")
        state = self.wait_state(rom, lambda s: len(s["commands"]) >= 11)
        lines = [c["line"] for c in state["commands"]]
        self.assertEqual(lines[lines.index("E 0 29") + 1:], ["J"] * 5)

    def test_initial_flash(self):
        path = os.path.join(self.dir, "initial.bin")
        image = bytes(range(256)) * 8
        with open(path, "wb") as f:
            f.write(image)
        rom, line = self.start(initial_flash=path)
        self.assertEqual(rom.flash()[:2048], image)
        line.sync()
        line.echo_off()
        self.assertEqual(line.read_memory(0, 2048), image)

    def test_silence_faults(self):
        rom, line = self.start(faults=["silence"])
        line.send("?")
        self.assertEqual(line.read(1, timeout=0.5), b"")

        state = os.path.join(self.dir, "after.json")
        rom = lvtest.start_lpc_rom(state, faults=["silent-after=16"])
        self.addCleanup(rom.stop)
        line = IspLine(rom.pty)
        self.addCleanup(line.close)
        line.send("?")
        self.assertEqual(line.read(14), b"Synchronized\r\n")
        line.send("Synchronized\r\n")
        self.assertEqual(line.read(18), b"Synchronized\r\nOK\r\n")
        line.send("14746\r\n")  # only its first byte is heard (and echoed)
        self.assertEqual(line.read(11, timeout=0.5), b"1")
        self.assertEqual(self.wait_state(rom, lambda s: s["bytes_received"] == 22)
                         ["bytes_received"], 22)

    def test_forced_code_and_resend_faults(self):
        rom, line = self.start(faults=["code=E:11", "code=J:1", "resend=1"])
        line.sync()
        line.echo_off()
        line.command("U 23130")
        line.command("P 0 0")
        self.assertEqual(line.command("E 0 0"), ["11"])
        self.assertEqual(line.command("J"), ["1"])
        self.assertEqual(line.write_ram(RAM, bytes(100)), ["RESEND", "OK"])

    def test_pacing_holds_replies_to_the_line_speed(self):
        rom, line = self.start(baud=9600)
        line.sync()
        line.echo_off()
        start = time.monotonic()
        data = line.read_memory(0, 360)  # 8 lines of 61 characters and more
        elapsed = time.monotonic() - start
        self.assertEqual(data, b"\xff" * 360)
        # About 520 characters each way of 10 bits at 9600 baud: at least 0.5 s.
        self.assertGreater(elapsed, 0.5)

    def test_stops_by_itself_and_on_sigterm(self):
        rom = lvtest.start_lpc_rom(self.state, max_seconds=1)
        try:
            self.assertEqual(rom.proc.wait(timeout=10), 0)
        finally:
            rom.stop()
        rom = lvtest.start_lpc_rom(self.state)
        self.assertEqual(rom.stop(), 0)
        self.assertFalse(rom.state()["synchronized"])


@unittest.skipUnless(shutil.which("lpc21isp"), "lpc21isp is not installed")
class Lpc21ispCrossCheck(unittest.TestCase):
    """lpc21isp programs the stand-in through its pseudo terminal (no modem
    control lines) and verifies every sector with the compare command."""

    def setUp(self):
        self._tmp = lvtest.temp_dir()
        self.dir = self._tmp.__enter__()
        self.addCleanup(self._tmp.__exit__, None, None, None)

    def program(self, image_path, rom, fmt="-bin"):
        proc = subprocess.run(["lpc21isp", fmt, "-verify", "-debug3", image_path, rom.pty,
                               "115200", "14746"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120)
        return proc.returncode, proc.stdout.decode("utf-8", "replace")

    def check_flash(self, rom, image):
        flash = rom.flash()
        # lpc21isp writes the vector checksum into word 7 (0x1C) so that the
        # first eight words add up to 0: everything else is the image.
        self.assertEqual(flash[:0x1C], image[:0x1C])
        self.assertEqual(flash[0x20:len(image)], image[0x20:])
        words = [int.from_bytes(flash[i:i + 4], "little") for i in range(0, 32, 4)]
        self.assertEqual(sum(words) & 0xFFFFFFFF, 0)
        # Whole 4 KiB chunks are copied; past the last one flash stays erased.
        end = (len(image) + 4095) // 4096 * 4096
        self.assertEqual(flash[end:], b"\xff" * (0x80000 - end))

    def test_binary_image_programmed_and_verified(self):
        image = bytes(random.Random(7).randrange(256) for _ in range(70000))
        path = os.path.join(self.dir, "image.bin")
        with open(path, "wb") as f:
            f.write(image)
        rom = lvtest.start_lpc_rom(os.path.join(self.dir, "rom.json"), faults=["resend=3"])
        with rom:
            code, out = self.program(path, rom)
            self.assertEqual(code, 0, out)
            self.assertIn("Download Finished and Verified correct", out)
            self.check_flash(rom, image)
            state = rom.state()
            letters = [c["line"].split(" ")[0] for c in state["commands"]]
            self.assertEqual(letters[:5], ["?", "Synchronized", "14746", "U", "K"])
            self.assertEqual(letters.count("C"), 18)  # 70000 bytes: 18 chunks of 4 KiB
            self.assertEqual(letters.count("M"), 18)  # each verified by compare
            self.assertEqual(letters[-1], "G")
            self.assertEqual(state["resends"], 1)     # the RESEND was survived
            self.assertTrue(all(c["code"] in (None, 0) for c in state["commands"]))
            self.assertTrue(state["executing"])

    def test_hex_image_programmed_and_verified(self):
        image = bytes(random.Random(8).randrange(256) for _ in range(10000))
        path = os.path.join(self.dir, "image.hex")
        with open(path, "w") as f:
            for offset in range(0, len(image), 16):
                chunk = image[offset:offset + 16]
                record = bytes([len(chunk), offset >> 8 & 0xFF, offset & 0xFF, 0]) + chunk
                f.write(":%s%02X\n" % (record.hex().upper(), -sum(record) & 0xFF))
            f.write(":00000001FF\n")
        rom = lvtest.start_lpc_rom(os.path.join(self.dir, "rom.json"))
        with rom:
            code, out = self.program(path, rom, "-hex")
            self.assertEqual(code, 0, out)
            self.check_flash(rom, image)


if __name__ == "__main__":
    unittest.main()
