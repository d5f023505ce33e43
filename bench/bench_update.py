#!/usr/bin/env python3
"""Update benchmark (not a test).

Over TCP: `Updater -U` of a 1 MiB firmware image on a simulated module in
packet mode (-m 0), in UEI byte-run mode and in UEI mode with pooled packets,
and through a router. Each mode is held against its floor: a raw-socket client
(bench_update_replay) that replays the same packets and exchanges of the
firmware transfer against the same simulated module, in the same run: 26-byte
DATA packets each waiting for its acknowledgement, or UEI byte runs of 24-byte
packets (each run in one write) waiting for one reply per run, with PREPARE,
SUM and WRITE. Both are
timed by the module itself (its `stats=` file: first firmware PREPARE to
REBOOT), and the packet counts of the two are checked to be equal.

Over a serial line: the Updater's transfer sequences (bench_update_serial; -U
has no serial transport) against a module whose terminal is paced at 115,200
and 921,600 baud (10 bit times per byte). Payload bytes per second are shown
against the ceiling the framing allows: a UEI packet carries 24 image bytes in
33 line bytes (address, length, 28 data bytes, CRC-8, one COBS code byte, the
zero delimiter), so the ceiling is baud / 10 * 24 / 33; and against the
replayed floor on the same line.

The Updater finds the module by TCP/IP discovery, so everything runs inside
private network namespaces (needs root). Usage:
    bench/bench_update.py [BUILD_DIR] [--size BYTES] [--block N] [--serial-size BYTES]
                          [--part all|tcp|serial]
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

SERIAL = "40F5849A"
GOAL = 1.3           # each mode within this factor of its replayed floor
SERIAL_GOAL = 0.90   # UEI over a serial line: at least this share of the framing's ceiling
# Runs per mode: the update and its replayed floor alternate, so that both see
# the same load on a shared machine; the median of each is reported.
RUNS = 5
SERIAL_RUNS = 3
BAUDS = (115200, 921600)
UEI_PAYLOAD, UEI_LINE_BYTES = 24, 33  # image bytes and line bytes of one full UEI packet


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build"))
    p.add_argument("--size", type=int, default=1 << 20, help="firmware image bytes (TCP)")
    p.add_argument("--block", type=int, default=1024, help="block size the module grants")
    p.add_argument("--serial-size", type=int, default=1 << 16,
                   help="firmware image bytes over the serial line")
    p.add_argument("--part", choices=("all", "tcp", "serial"), default="all")
    return p.parse_args()


ARGS = parse_args()
os.environ["BUILD_DIR"] = os.path.abspath(ARGS.build_dir)
os.environ.setdefault("UPDATER_BIN", os.path.join(os.environ["BUILD_DIR"], "app", "Updater"))
import lvtest  # noqa: E402


def bench_bin(name):
    return os.path.join(os.environ["BUILD_DIR"], "bench", name)


def make_bird(directory, name, size, serial):
    # The identity tag makes the module report build 900 after its reboot,
    # which the Updater reads back.
    body = bytearray((i * 7 + 3) & 0xFF for i in range(size))
    tag = b"LVSIM-ID build=900 version=2.13.0;"
    if size >= 64 + len(tag):
        body[64:64 + len(tag)] = tag
    image = bytes(body)
    src = os.path.join(directory, name + ".bin")
    with open(src, "wb") as f:
        f.write(image)
    path = os.path.join(directory, name + ".bird")
    subprocess.run([lvtest.tool_bin("birdtool"), "pack", "-o", path, "--build", "900",
                    "--version", "2.13.0", "--model", "LV-Switch2", "--serial", serial,
                    "--loader", "pattern:512@0x20000000", "--firmware", src + "@0x10000"],
                   check=True, timeout=60)
    return path, image


def run_once(directory, sim_args, upgrade, prefix, client):
    """Starts the simulator with sim_args, runs client(ready_info) and returns the
    module's transfer stats with the flashed image and the client's wall time."""
    stats = os.path.join(directory, "stats.json")
    flash = os.path.join(directory, "flash.bin")
    for p in (stats, flash):
        if os.path.exists(p):
            os.remove(p)
    args = list(sim_args) + ["--upgrade", "serial=%s,stats=%s,flash=%s,%s" % (
        SERIAL, stats, flash, upgrade)]
    with lvtest.start_simulator(args, prefix=prefix, max_seconds=900) as sim:
        start = time.monotonic()
        out = client(sim)
        wall = time.monotonic() - start
        # The module writes its stats at REBOOT, the client's last request.
        deadline = time.monotonic() + 10
        while not os.path.exists(stats) and time.monotonic() < deadline:
            time.sleep(0.05)
    with open(stats) as f:
        s = json.load(f)
    with open(flash, "rb") as f:
        s["flash"] = f.read()
    m = re.search(r"Update time: (\d+\.\d+) sec", out or "")
    s["update_time"] = float(m.group(1)) if m else float("nan")
    s["wall"] = wall
    return s


def median(runs):
    runs = sorted(runs, key=lambda s: s["transfer_seconds"])
    return runs[len(runs) // 2]


def paired(count, run_work, run_floor):
    """Alternates the work and its floor `count` times; the median of each."""
    work, floor = [], []
    for _ in range(count):
        work.append(run_work())
        floor.append(run_floor())
    return median(work), median(floor)


def checked(argv, timeout=900):
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError("%s failed: %s %s" % (argv[0], proc.stdout, proc.stderr))
    return proc.stdout


def packets(s):
    return s["data_packets"] + s["uei_packets"] + s["prepares"] + s["sums"] + s["writes"]


def exchanges(s):
    # Every DATA packet, UEI run, PREPARE, SUM and WRITE waits for its reply.
    return s["prepares"] + s["data_packets"] + s["uei_runs"] + s["sums"] + s["writes"]


def same_sequence(a, b):
    keys = ("prepares", "data_packets", "uei_runs", "uei_packets", "sums", "writes")
    return all(a[k] == b[k] for k in keys)


def tcp_section(d, net):
    bird, image = make_bird(d, "tcp", ARGS.size, SERIAL)
    ip = net.DEVICE_ADDRESS
    upgrade = "block=%d" % ARGS.block
    print("Update of a %d-byte image (block size %d) over TCP to a simulated module, median of"
          " %d runs;\nfloor: the same packets and exchanges replayed by a raw-socket client"
          " (same run)\n" % (ARGS.size, ARGS.block, RUNS))
    print("%-22s %9s %9s %10s %10s %8s %12s  %s" % (
        "mode", "exchanges", "packets", "transfer s", "floor s", "ratio", "bytes/s", "goal"))

    def updater(extra):
        def client(sim):
            rc, out, err = net.run_updater(["-U", "-d", SERIAL, "-f", bird] + extra,
                                           store_dir=d, timeout=900)
            if rc != 0:
                raise RuntimeError("update failed: %s %s" % (out, err))
            return out
        return client

    def replay(mode, address=2, serial_text=SERIAL):
        def client(sim):
            m = sim.module(serial_text)
            return checked(net.host_prefix + [bench_bin("bench_update_replay"), "tcp", m["host"],
                                              str(m["port"]), bird, mode, str(address)])
        return client

    modes = [
        ("packet (-m 0)", "features=0", ["-m", "0"], "packet"),
        ("UEI byte runs", "features=0", [], "uei"),
        ("UEI + pooled packets", "features=0x80000000", [], "uei"),
    ]
    results = {}
    for name, features, extra, mode in modes:
        sim_args = ["--module", "serial=%s,model=4,hb=0,%s,tcp=%s:0" % (SERIAL, features, ip),
                    "--discovery", ip]
        s, f = paired(RUNS,
                      lambda: run_once(d, sim_args, upgrade, net.device_prefix, updater(extra)),
                      lambda: run_once(d, sim_args, upgrade, net.device_prefix, replay(mode)))
        report(name, s, f, image)
        results[name] = s

    print("\nWhole -U against its transfer (seconds):")
    print("%-22s %8s %12s %10s %10s" % ("mode", "wall", "Update time", "transfer", "rest"))
    for name, s in results.items():
        print("%-22s %8.3f %12.3f %10.3f %10.3f" % (
            name, s["wall"], s["update_time"], s["transfer_seconds"],
            s["wall"] - s["transfer_seconds"]))
    print("(rest: process start, TCP/IP discovery, validation, loader, the wait for the\n"
          " loader after LOAD, the wait for the link to drop after REBOOT and the build read\n"
          " back once the device is back)\n")

    sim_args = ["--module", "serial=D272031D,model=4,hb=0,tcp=%s:0" % ip,
                "--module", "serial=%s,model=4,hb=0,router=D272031D,address=10" % SERIAL,
                "--discovery", ip]
    s, f = paired(RUNS,
                  lambda: run_once(d, sim_args, upgrade, net.device_prefix,
                                   updater(["-r", "D272031D"])),
                  lambda: run_once(d, sim_args, upgrade, net.device_prefix,
                                   replay("uei", 10, "D272031D")))
    report("router, UEI + pooled", s, f, image)


def report(name, s, f, image):
    ratio = s["transfer_seconds"] / f["transfer_seconds"]
    notes = ""
    if s["flash"] != image or f["flash"] != image:
        notes += "  FLASH MISMATCH"
    if not same_sequence(s, f):
        notes += "  PACKETS DIFFER (replay %d)" % packets(f)
    print("%-22s %9d %9d %10.3f %10.3f %7.2fx %12.0f  %s%s" % (
        name, exchanges(s), packets(s), s["transfer_seconds"], f["transfer_seconds"], ratio,
        s["flash_bytes"] / s["transfer_seconds"],
        "met" if ratio <= GOAL else "MISSED (> %.1fx)" % GOAL, notes))


def serial_section(d):
    bird, image = make_bird(d, "serial", ARGS.serial_size, SERIAL)
    print("\nUpdate of a %d-byte image over a serial line (pseudo terminal paced by the module,"
          "\n10 bit times per byte), UEI + pooled packets, median of %d runs; ceiling = baud/10"
          " * %d/%d\n" % (ARGS.serial_size, SERIAL_RUNS, UEI_PAYLOAD, UEI_LINE_BYTES))
    print("%-8s %6s %10s %10s %10s %10s %8s %8s  %s" % (
        "baud", "block", "transfer s", "bytes/s", "ceiling", "of ceil.", "floor s", "ratio",
        "goal (>= %d%% of ceiling)" % int(SERIAL_GOAL * 100)))

    def updater(sim):
        checked([bench_bin("bench_update_serial"), sim.module(SERIAL)["pty"], bird, SERIAL])

    def replay(sim):
        checked([bench_bin("bench_update_replay"), "serial", sim.module(SERIAL)["pty"], bird,
                 "uei"])

    for baud in BAUDS:
        for block in sorted({ARGS.block, 4096}):
            sim_args = ["--module", "serial=%s,model=4,hb=0,pty" % SERIAL,
                        "--fault", "transport=serial,baud=%d" % baud]
            upgrade = "block=%d" % block
            s, f = paired(SERIAL_RUNS, lambda: run_once(d, sim_args, upgrade, None, updater),
                          lambda: run_once(d, sim_args, upgrade, None, replay))
            rate = s["flash_bytes"] / s["transfer_seconds"]
            ceiling = baud / 10.0 * UEI_PAYLOAD / UEI_LINE_BYTES
            share = rate / ceiling
            notes = "" if s["flash"] == image and f["flash"] == image else "  FLASH MISMATCH"
            if not same_sequence(s, f):
                notes += "  PACKETS DIFFER"
            print("%-8d %6d %10.3f %10.0f %10.0f %9.1f%% %8.3f %7.2fx  %s%s" % (
                baud, block, s["transfer_seconds"], rate, ceiling, 100 * share,
                f["transfer_seconds"], s["transfer_seconds"] / f["transfer_seconds"],
                "met" if share >= SERIAL_GOAL else "MISSED", notes))
    print("(per chunk the run's reply, SUM and WRITE are three more line turn-arounds: with\n"
          " 1024-byte chunks they alone leave about 97% of the ceiling, less the latency of\n"
          " each turn-around)")


def main():
    if not lvtest.PrivateNetwork.available():
        print("needs root for network namespaces")
        return 1
    with lvtest.temp_dir() as d, lvtest.PrivateNetwork() as net:
        if ARGS.part in ("all", "tcp"):
            tcp_section(d, net)
        if ARGS.part in ("all", "serial"):
            serial_section(d)
    return 0


if __name__ == "__main__":
    sys.exit(main())
