"""The i.MX RT1050 serial-download ROM stand-in (tools/imx_rom) as a process:
the host's Serial_SDPLoader (through sdp_load) loads a loader over its
pseudo terminal and jumps, and the live loader appears as the USB module
CDBFBBEB; faults end the host with its codes in bounded time; and imx_uart,
an independent UART download tool, loads and verifies an image through it."""

import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import lvtest

LOADER = "CDBFBBEB"


def sdp_load(pty, *args, timeout=30):
    """Runs sdp_load on the port; returns (returncode, stdout lines, stderr, seconds)."""
    t0 = time.monotonic()
    proc = subprocess.run([lvtest.tool_bin("imx_rom").replace("imx_rom/imx_rom", "imx_rom/sdp_load"),
                           pty] + [str(a) for a in args],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return (proc.returncode, proc.stdout.decode().splitlines(), proc.stderr.decode(),
            time.monotonic() - t0)


class RomCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lvtest-imx-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.devdir = os.path.join(self.dir, "dev")
        os.mkdir(self.devdir)
        self.log_path = os.path.join(self.dir, "rom.jsonl")
        self.memory_path = os.path.join(self.dir, "ram.json")

    def start(self, **kw):
        rom = lvtest.start_imx_rom(device_dir=self.devdir, log_path=self.log_path,
                                   memory_path=self.memory_path, **kw)
        self.addCleanup(rom.stop)
        return rom

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    @staticmethod
    def commands(rom):
        return [e["name"] for e in rom.events("command")]


class ImxRomWithSerialSDPLoader(RomCase):
    def test_loader_blocks_written_then_jump_starts_live_loader(self):
        flash = os.path.join(self.dir, "flash.bin")
        sim_log = os.path.join(self.dir, "loader.jsonl")
        rom = self.start(uid=[0x0A0B0C0D, 0x11111111, 0x22222222, 0x33333333],
                         fuses=[0x12345678, 0x9ABCDEF0],
                         extra_args=["--upgrade", "flash=" + flash, "--loader-log", sim_log])
        a, b = os.urandom(2500), os.urandom(1500)
        rc, out, err, _ = sdp_load(rom.pty, "--fingerprint",
                                   "--write", "0x20000400", self.file("a", a),
                                   "--write", "0x20200000", self.file("b", b),
                                   "--jump", "0x20000400")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, ["init: 0", "fingerprint 0x9ABCDEF012345678: 0",
                               "write 0x20000400 2500 bytes: 0",
                               "write 0x20200000 1500 bytes: 0", "jump 0x20000400"])
        self.assertEqual(rom.memory(), [(0x20000400, a), (0x20200000, b)])
        self.assertEqual(self.commands(rom), [
            "ERROR_STATUS", "READ_REGISTER", "READ_REGISTER", "ERROR_STATUS", "WRITE_FILE",
            "ERROR_STATUS", "WRITE_FILE", "JUMP_ADDRESS"])
        self.assertEqual([(w["address"], w["length"], w["sha256"]) for w in rom.events("write_file")],
                         [(0x20000400, 2500, hashlib.sha256(a).hexdigest()),
                          (0x20200000, 1500, hashlib.sha256(b).hexdigest())])
        self.assertEqual([(j["address"], j["accepted"]) for j in rom.events("jump")],
                         [(0x20000400, True)])

        ready = rom.wait_for_loader()
        self.assertIsNotNone(ready, rom.log())
        module = ready["modules"][0]
        self.assertEqual((module["serial"], module["usb_node"]), (LOADER, rom.node))
        self.assertTrue(os.path.islink(rom.node))
        argv = rom.events("loader_start")[0]["argv"]
        self.assertIn("uid=0x0A0B0C0D:0x11111111:0x22222222:0x33333333", argv)
        self.assertIn("--upgrade live-loader,flash=" + flash, argv)

        # The host finds the live loader as a USB device.
        with lvtest.temp_dir() as store:
            rc, out, err = lvtest.run_updater(["-D"], store_dir=store,
                                              env={"LUMIVANCE_DEVICE_DIR": self.devdir})
        self.assertEqual(rc, 0, err)
        self.assertTrue(any(line.strip().startswith(LOADER) for line in out.splitlines()), out)

        # Stopping the ROM stops the live loader and its node goes.
        pid = rom.events("loader_start")[0]["pid"]
        self.assertEqual(rom.stop(), 0)
        self.assertFalse(os.path.exists(rom.node))
        self.assertEqual(len(rom.events("loader_exit")), 1)
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)

    def test_rom_faults_give_the_hosts_codes_in_bounded_time(self):
        data = self.file("l", os.urandom(3000))
        cases = [  # fault, code, commands the ROM saw
            ("silent", 2, ["ERROR_STATUS"] * 5),
            ("bad-complete", 4, ["ERROR_STATUS", "WRITE_FILE"]),
        ]
        for fault, code, commands in cases:
            with self.subTest(fault=fault):
                rom = self.start(faults=[fault])
                rc, out, err, seconds = sdp_load(rom.pty, "--write", "0x20000000", data,
                                                 "--jump", "0x20000000")
                self.assertEqual(rc, code, (out, err))
                self.assertEqual(out[-1], "write 0x20000000 3000 bytes: %d" % code)
                self.assertLess(seconds, 10)
                rom.stop()
                self.assertEqual(self.commands(rom), commands)
                self.assertEqual(rom.events("jump"), [])

    def test_jump_outside_written_ram_starts_nothing(self):
        rom = self.start()
        rc, out, err, _ = sdp_load(rom.pty, "--write", "0x20000000", self.file("l", b"\x01" * 16),
                                   "--jump", "0x20000010")
        self.assertEqual(rc, 0, err)
        self.assertIsNone(rom.wait_for_loader(timeout=1))
        self.assertEqual([(j["address"], j["accepted"]) for j in rom.events("jump")],
                         [(0x20000010, False)])
        self.assertFalse(os.path.exists(rom.node))
        # The ROM is still there and reports the refused jump.
        rc, out, err, _ = sdp_load(rom.pty, "--write", "0x20000010", self.file("m", b"\x02" * 4),
                                   "--jump", "0x20000010")
        self.assertEqual(rc, 0, err)
        self.assertIsNotNone(rom.wait_for_loader())
        self.assertEqual(rom.memory(), [(0x20000000, b"\x01" * 16 + b"\x02" * 4)])

    def test_paced_line_carries_a_large_loader(self):
        # 24 KiB at 115,200 baud: more than the terminal buffers ahead of the
        # paced stand-in, so the completion arrives well after the last write.
        rom = self.start(extra_args=["--baud", "115200"])
        self.assertEqual(rom.info["baud"], 115200)
        data = os.urandom(24 * 1024)
        rc, out, err, _ = sdp_load(rom.pty, "--write", "0x20200000", self.file("l", data))
        self.assertEqual(rc, 0, (out, err))
        self.assertEqual(rom.memory(), [(0x20200000, data)])
        command = [e for e in rom.events("command") if e["name"] == "WRITE_FILE"][0]
        done = rom.events("write_file")[0]
        # Pacing can only slow the line down: the data took at least most of its line time.
        self.assertGreater(done["t"] - command["t"], 0.9 * len(data) * 10 / 115200)

    def test_run_is_bounded_and_command_line_checked(self):
        rom = self.start(max_seconds=1)
        self.assertEqual(rom.proc.wait(timeout=10), 0)
        self.assertEqual(rom.events("stop")[-1]["reason"], "max-seconds")
        rom = self.start()
        rom.proc.send_signal(signal.SIGINT)
        self.assertEqual(rom.proc.wait(timeout=10), 0)
        self.assertEqual(rom.events("stop")[-1]["reason"], "SIGINT")
        for bad in (["--fault", "odd"], ["--uid", "1,2"], ["--max-seconds", "0"], ["--baud", "x"]):
            proc = subprocess.run([lvtest.tool_bin("imx_rom")] + bad, capture_output=True,
                                  timeout=10)
            self.assertEqual(proc.returncode, 2, bad)
            self.assertIn(b"imx_rom: ", proc.stderr)


RT1050_CONFIG = "mx1050\nhid,1024,0x20000000,0x20000000,512K,0x20200000,512K\n"


def ivt_image(size=0x1000, seed=7):
    """An i.MX boot image loaded at 0x20000000: random bytes with an image vector
    table at 0x400 (self 0x20000400) and boot data naming the whole image."""
    import random
    import struct
    rnd = random.Random(seed)
    img = bytearray(rnd.getrandbits(8) for _ in range(size))
    img[0x400:0x420] = bytes([0xD1, 0x00, 0x20, 0x41]) + struct.pack(
        "<7I", 0x20000500, 0, 0, 0x20000420, 0x20000400, 0, 0)
    img[0x420:0x42C] = struct.pack("<3I", 0x20000000, size, 0)
    return bytes(img)


@unittest.skipUnless(shutil.which("imx_uart"), "imx_uart (package imx-usb-loader) not installed")
class ImxUartCrossCheck(RomCase):
    """imx_uart loads, verifies (READ_REGISTER) and jumps. After the jump it
    waits for a status word that a ROM that jumped never sends, so the test
    ends it once the live loader is up."""

    def imx_uart(self, rom, image):
        conf = self.file("rt1050.conf", RT1050_CONFIG.encode())
        out_path = os.path.join(self.dir, "imx_uart.out")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(["stdbuf", "-o0", "imx_uart", "-n", "-v", rom.pty, conf,
                                     self.file("image.imx", image)],
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    cwd=self.dir)
            try:
                ready = rom.wait_for_loader(timeout=15)
                proc.wait(timeout=0.5)
            except subprocess.TimeoutExpired:
                pass
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.wait(timeout=10)
        with open(out_path, "rb") as f:
            return ready, f.read().decode("utf-8", "replace")

    def test_imx_uart_loads_verifies_and_jumps(self):
        image = ivt_image()
        rom = self.start()
        ready, out = self.imx_uart(rom, image)
        self.assertIn("association phase succeeded, response was 0x23454523", out)
        self.assertIn("HAB security state: development mode (0x56787856)", out)
        self.assertIn("succeeded (security 0x56787856, status 0x88888888)", out)
        self.assertIn("Verify success", out)
        self.assertIn("jumping to 0x20000400", out)
        self.assertEqual(rom.memory(), [(0x20000000, image)])
        names = self.commands(rom)
        self.assertEqual(names[:2], ["ERROR_STATUS", "WRITE_FILE"])
        self.assertEqual(names[-1], "JUMP_ADDRESS")
        self.assertEqual(set(names[2:-1]), {"READ_REGISTER"})  # the verification
        self.assertEqual([(j["address"], j["accepted"], j["ivt"]) for j in rom.events("jump")],
                         [(0x20000400, True, True)])
        self.assertIsNotNone(ready)
        self.assertTrue(os.path.islink(rom.node))

    def test_imx_uart_sees_closed_security_and_corrupt_reads(self):
        image = ivt_image(seed=8)
        rom = self.start(faults=["corrupt-read"], extra_args=["--security", "closed"])
        _, out = self.imx_uart(rom, image)
        self.assertIn("HAB security state: production mode (0x12343412)", out)
        self.assertIn("succeeded (security 0x12343412, status 0x88888888)", out)
        self.assertIn("mismatch", out)
        self.assertNotIn("Verify success", out)


if __name__ == "__main__":
    unittest.main()
