#!/usr/bin/env python3
"""Recovery benchmark (not a test).

LPC17xx: `Updater -U -t RECOVER` of a 64 KiB image into the ISP ROM stand-in
with its line paced at 115,200 baud (10 bit times per byte) and its datasheet
timing on (sector erase 100 ms, 1 ms per 256 bytes programmed, 16 ms reply
latency of a USB serial adapter), against
  - the ceiling: the UU-encoded stream at that rate (45 data bytes per line of
    61 characters and CR LF, a checksum line after every 20 lines, the
    characters of the host's side only) plus the datasheet's erase time of the
    sectors the image covers and its program time;
  - lpc21isp writing the same image into the same stand-in (a fresh one, paced
    alike), an independent ISP programmer.
Both are timed from the first prepare (before the erase) to the last compare
or copy as the stand-in itself saw them, so process start and synchronisation
do not count; whole-command times are shown as well.

i.MX RT1050: the host's serial download of a 64 KiB loader (sdp_load, built on
the same SDPLoader the Updater uses) into the ROM stand-in paced at 115,200
baud, against the byte rate of the line (with the 16-byte command and the
data reports counted), when the stand-in can pace its line (--baud).

Usage: bench/bench_recovery.py [BUILD_DIR] [--size BYTES] [--runs N]
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

UID = (0x1A2B3C4D, 0x00C0FFEE, 0x12345678, 0x9ABCDEF0)
SERIAL = "4A11C0DE"
BUILD = 7
BAUD = 115200
LPC_GOAL = 0.85  # share of the UU stream's ceiling


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build"))
    p.add_argument("--size", type=int, default=64 * 1024, help="image bytes")
    p.add_argument("--runs", type=int, default=3)
    return p.parse_args()


def uu_ceiling(size, baud):
    """Payload bytes per second the host's UU stream allows at this rate."""
    chars = 0
    left = size
    lines = 0
    confirmed = 0
    while left > 0:
        n = min(45, left)
        chars += 1 + 4 * ((n + 2) // 3) + 2
        left -= n
        confirmed += n
        lines += 1
        if lines == 20 or left == 0:
            chars += len("%d\r\n" % (confirmed * 255))  # a checksum of typical width
            lines = 0
            confirmed = 0
    return size / (chars * 10.0 / baud)


ERASE_MS_PER_SECTOR = 100
PROGRAM_MS_PER_256 = 1


def image(size):
    """A Cortex-M image: stack top, Thumb reset vector, then a pattern; word 7
    completes the vector checksum (the Updater and lpc21isp both write it)."""
    body = bytearray((i * 7 + 3 + (i >> 9)) & 0xFF for i in range(size))
    struct.pack_into("<II", body, 0, 0x10008000, 0x101)
    words = struct.unpack_from("<7I", body, 0)
    struct.pack_into("<I", body, 28, -sum(words) & 0xFFFFFFFF)
    return bytes(body)


def sectors_covered(size):
    end = size - 1
    last = end // 4096 if end < 0x10000 else 16 + (end - 0x10000) // 0x8000
    return last + 1


def flash_seconds(size):
    """The datasheet's erase time of the sectors the image covers and its
    program time."""
    return (sectors_covered(size) * ERASE_MS_PER_SECTOR
            + (size + 255) // 256 * PROGRAM_MS_PER_256) / 1000.0


def data_seconds(rom):
    """Seconds from the first P command to the last C or M, from the stand-in's
    command record (each command carries the time it arrived)."""
    commands = rom.state()["commands"]
    times = [c.get("t") for c in commands]
    if any(t is None for t in times):
        return None
    first = next(c["t"] for c in commands if c["line"].startswith("P "))
    last = max(c["t"] for c in commands if c["line"][:2] in ("C ", "M "))
    return last - first


def run_updater(lvtest, work, size):
    store = os.path.join(work, "store")
    root = os.path.join(work, "root")
    server = lvtest.start_update_server(root)
    rom = lvtest.start_lpc_rom(os.path.join(work, "lpc.json"), uid=UID, baud=BAUD)
    try:
        started = time.monotonic()
        rc, out, err = lvtest.run_updater(["-U", "-t", "RECOVER", "-s", rom.pty, "-u", server.url],
                                          store_dir=store, timeout=600)
        whole = time.monotonic() - started
        if rc != 0:
            raise RuntimeError("Updater failed: " + out + err)
        with open(os.path.join(work, "plain.bin"), "rb") as f:
            plain = f.read()
        if rom.flash()[:size] != plain:
            raise RuntimeError("flash differs from the image")
        return data_seconds(rom), whole
    finally:
        rom.stop()
        server.stop()


def run_lpc21isp(lvtest, work, size):
    rom = lvtest.start_lpc_rom(os.path.join(work, "lpc21isp.json"), uid=UID, baud=BAUD)
    try:
        started = time.monotonic()
        proc = subprocess.run(["lpc21isp", "-bin", os.path.join(work, "plain.bin"), rom.pty,
                               str(BAUD), "14746"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        whole = time.monotonic() - started
        if proc.returncode != 0:
            raise RuntimeError("lpc21isp failed: " + proc.stdout.decode("utf-8", "replace")[-2000:])
        return data_seconds(rom), whole
    finally:
        rom.stop()


def bench_lpc(lvtest, args, work):
    plain = image(args.size)
    with open(os.path.join(work, "plain.bin"), "wb") as f:
        f.write(plain)
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, SERIAL))
    subprocess.run([lvtest.tool_bin("birdtool"), "pack", "-o",
                    os.path.join(root, SERIAL, "%d.bird" % BUILD), "--build", str(BUILD),
                    "--version", "2.12.3", "--firmware", os.path.join(work, "plain.bin") + "@0x0",
                    "--encode", ",".join("%08X" % w for w in UID)], check=True, timeout=60)
    with open(os.path.join(root, "fingerprints.txt"), "w") as f:
        f.write("%08X %08X %08X %08X %s %d\n" % (UID + (SERIAL, BUILD)))

    ceiling = args.size / (args.size / uu_ceiling(args.size, BAUD) + flash_seconds(args.size))
    ours, theirs = [], []
    have_lpc21isp = shutil.which("lpc21isp") is not None
    for _ in range(args.runs):
        ours.append(run_updater(lvtest, work, args.size))
        if have_lpc21isp:
            theirs.append(run_lpc21isp(lvtest, work, args.size))

    def rate(samples):
        data = [s[0] for s in samples if s[0]]
        return (args.size / statistics.median(data)) if data else None, \
            statistics.median(s[1] for s in samples)

    our_rate, our_whole = rate(ours)
    print("LPC17xx ISP at %d baud, %d-byte image, median of %d runs" % (BAUD, args.size, args.runs))
    print("  %-34s %10s %10s %8s" % ("", "bytes/s", "whole s", "ratio"))
    print("  %-34s %10.0f %10s %8s" % ("ceiling: UU stream, erase, program", ceiling, "", ""))
    # The recovery erases the whole flash (sectors 0-29), not only the
    # image's sectors: the same ceiling with that erase, for reference.
    full = args.size / (args.size / uu_ceiling(args.size, BAUD) + flash_seconds(args.size)
                        + (30 - sectors_covered(args.size)) * ERASE_MS_PER_SECTOR / 1000.0)
    print("  %-34s %10.0f %10s %8s" % ("  the same with a full-flash erase", full, "", ""))
    ok = True
    if our_rate:
        # The goal is taken against the full-erase ceiling: that is the
        # erase the recovery does.
        share = our_rate / full
        print("  %-34s %10.0f %10.2f %7.1f%%  (%.1f%% of the full-erase one; goal >= %d%% of "
              "it)" % ("Updater -U -t RECOVER", our_rate, our_whole, 100 * our_rate / ceiling,
                       100 * share, 100 * LPC_GOAL))
        ok = ok and share >= LPC_GOAL
    if theirs:
        their_rate, their_whole = rate(theirs)
        print("  %-34s %10.0f %10.2f %7.1f%%" % ("lpc21isp -bin", their_rate or 0, their_whole,
                                               100 * (their_rate or 0) / ceiling))
        if our_rate and their_rate:
            print("  Updater / lpc21isp rate: %.2fx (goal >= 1.0)" % (our_rate / their_rate))
            ok = ok and our_rate >= their_rate
    else:
        print("  lpc21isp is not installed: no comparison")
    return ok


def bench_imx(lvtest, args, work):
    probe = subprocess.run([lvtest.tool_bin("imx_rom"), "--help"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=10).stdout.decode()
    if "--baud" not in probe:
        print("i.MX: the ROM stand-in cannot pace its line (--baud): skipped")
        return True
    loader = os.path.join(work, "loader.bin")
    with open(loader, "wb") as f:
        f.write(image(args.size))
    # The line carries the status exchanges, the 16-byte command and the data.
    line_bytes = args.size + 16 * 7
    ceiling = args.size / (line_bytes * 10.0 / BAUD)
    times = []
    for _ in range(args.runs):
        rom = lvtest.start_imx_rom(extra_args=["--baud", str(BAUD)])
        try:
            started = time.monotonic()
            proc = subprocess.run([os.path.join(lvtest.build_dir(), "tools", "imx_rom", "sdp_load"),
                                   rom.pty, "--write", "0x20000000", loader],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
            elapsed = time.monotonic() - started
            if proc.returncode != 0:
                raise RuntimeError("sdp_load failed: " + proc.stdout.decode())
            times.append(elapsed)
        finally:
            rom.stop()
    # sdp_load opens the port with a 1 s settling pause, as the Updater does.
    t = statistics.median(times) - 1.0
    rate = args.size / t
    print("i.MX serial download at %d baud, %d-byte loader, median of %d runs"
          % (BAUD, args.size, args.runs))
    print("  ceiling %.0f bytes/s, sdp_load %.0f bytes/s (%.1f%%)" % (ceiling, rate,
                                                                    100 * rate / ceiling))
    return True


def main():
    args = parse_args()
    os.environ["BUILD_DIR"] = os.path.abspath(args.build_dir)
    os.environ.setdefault("UPDATER_BIN", os.path.join(os.environ["BUILD_DIR"], "app", "Updater"))
    import lvtest
    work = tempfile.mkdtemp(prefix="bench-recovery-")
    try:
        ok = bench_lpc(lvtest, args, work)
        ok = bench_imx(lvtest, args, work) and ok
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("goals met" if ok else "goal missed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
