#!/usr/bin/env python3
"""Benchmark (not a test): a whole `Updater -G -U` of 1 MiB over TCP/IP (the
download from the reference update server, then the update of a simulated
module) against its firmware transfer as the module times it (first
firmware PREPARE to REBOOT), and against the same update from the same file
already at hand (`Updater -U -f`). Both runs end when the module is back on
its new build (it stays away 200 ms after its reboot).

Goal: `-G -U` at most 0.3 s beyond its transfer. Everything runs inside
private network namespaces (needs root).
Usage: bench/bench_get_update.py [BUILD_DIR] [--size BYTES] [--runs N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

SERIAL = "52000001"
GOAL_SECONDS = 0.3
# The module's own time after REBOOT, which the read-back of the new build
# waits for: the simulator answers and keeps the link 100 ms, then stays away
# for the reboot= time given below.
REBOOT_MS = 200
MODULE_REBOOT_SECONDS = 0.1 + REBOOT_MS / 1000.0


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build"))
    p.add_argument("--size", type=int, default=1 << 20, help="firmware bytes")
    p.add_argument("--runs", type=int, default=3, help="runs of each (median reported)")
    return p.parse_args()


def make_bird(lvtest, directory, path, size):
    body = bytearray((i * 13 + 5) & 0xFF for i in range(size))
    tag = b"LVSIM-ID build=200 version=2.14.0;"
    body[64:64 + len(tag)] = tag
    src = os.path.join(directory, "fw.bin")
    with open(src, "wb") as f:
        f.write(body)
    subprocess.run([lvtest.tool_bin("birdtool"), "pack", "-o", path, "--build", "200",
                    "--version", "2.14.0", "--model", "LV-Switch2", "--serial", SERIAL,
                    "--firmware", "%s@0x1000" % src],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)


def timed_update(lvtest, net, directory, args):
    """Wall seconds of one Updater run against a fresh module on build 100,
    and the module's transfer seconds."""
    store = os.path.join(directory, "store-%f" % time.monotonic())
    os.mkdir(store)
    stats = os.path.join(store, "stats.json")
    sim = lvtest.start_simulator(
        ["--module", "serial=%s,model=4,build=100,tcp=%s:0" % (SERIAL, net.DEVICE_ADDRESS),
         "--upgrade", "serial=%s,reboot=%d,stats=%s" % (SERIAL, REBOOT_MS, stats),
         "--discovery", net.DEVICE_ADDRESS],
        prefix=net.device_prefix, max_seconds=300)
    try:
        started = time.monotonic()
        rc, out, err = lvtest.run_updater(args, store_dir=store, prefix=net.host_prefix,
                                          timeout=300)
        wall = time.monotonic() - started
    finally:
        sim.stop()
    if rc != 0 or "Updating firmware with build: 200" not in out and "-f" not in args:
        raise RuntimeError("Updater failed (%d): %s" % (rc, err))
    with open(stats) as f:
        return wall, json.load(f)["transfer_seconds"]


def main():
    args = parse_args()
    os.environ.setdefault("BUILD_DIR", os.path.abspath(args.build_dir))
    import lvtest
    if not lvtest.PrivateNetwork.available():
        sys.exit("bench_get_update needs root for network namespaces")
    with lvtest.temp_dir("bench-get-update-") as d, lvtest.PrivateNetwork() as net:
        root = os.path.join(d, "server")
        os.makedirs(os.path.join(root, SERIAL))
        bird = os.path.join(root, SERIAL, "200.bird")
        make_bird(lvtest, d, bird, args.size)
        srv = lvtest.start_update_server(root, prefix=net.host_prefix, max_seconds=900)
        try:
            transfers, wholes = [], []
            for _ in range(args.runs):  # alternating, so both see the same load
                transfers.append(timed_update(lvtest, net, d, ["-U", "-d", SERIAL, "-f", bird]))
                wholes.append(timed_update(lvtest, net, d, ["-G", "-U", "-d", SERIAL,
                                                            "-u", srv.url]))
        finally:
            srv.stop()
    from_file = statistics.median(w for w, _ in transfers)
    whole = statistics.median(w for w, _ in wholes)
    transfer = statistics.median(t for _, t in wholes)
    print("firmware %d bytes over TCP/IP, %d runs each (medians)" % (args.size, args.runs))
    print("  its transfer (module's clock):  %6.2f s" % transfer)
    print("  Updater -U -f (file at hand):   %6.2f s" % from_file)
    print("  Updater -G -U (whole):          %6.2f s   (transfer +%.2f s)"
          % (whole, whole - transfer))
    print("  of that, the module's own reboot: %4.2f s; the rest (process start, "
          "download, discovery, loader, read-back): %.2f s"
          % (MODULE_REBOOT_SECONDS, whole - transfer - MODULE_REBOOT_SECONDS))
    met = whole - transfer <= GOAL_SECONDS
    print("  goal (<= transfer + %.1f s): %s" % (GOAL_SECONDS, "met" if met else "NOT met"))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
