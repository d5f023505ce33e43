#!/usr/bin/env python3
"""Rack update benchmark (not a test).

`lvctl update --all -t TCP` of a rack of simulated modules (8 by default, and
32 with --jobs 8), each getting the same 1 MiB firmware (one BIRD file with
serial offsets, personalised per device) in UEI mode with pooled packets,
against the same update of one module alone, in the same run. Reported: wall
time and CPU time (user + system) of the lvctl process for the rack against
one module's, and where a device's time goes: the median seconds per step
over the rack's devices, from the JSON step events.

Goals: rack wall time at most 1.15x one module's, CPU at most 8x (for 8
modules). Everything runs inside private network namespaces (needs root).
Usage:
    bench/bench_rack.py [BUILD_DIR] [--size BYTES] [--sizes 8,32] [--runs N]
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

WALL_GOAL = 1.15
CPU_GOAL = 8.0
STEPS = ["open", "find", "resolve", "image", "loader", "load", "firmware", "reboot",
         "confirm", "record"]


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build"))
    p.add_argument("--size", type=int, default=1 << 20, help="firmware bytes per device")
    p.add_argument("--sizes", default="8,32", help="rack sizes to run")
    p.add_argument("--runs", type=int, default=3, help="runs of each (median reported)")
    return p.parse_args()


def serials(count):
    return ["%08X" % (0x51000000 + i) for i in range(1, count + 1)]


def make_bird(lvtest, directory, size):
    """One BIRD file for every device: 1 MiB whose identity tag gives build 200,
    with serial offsets so that each device gets its own copy."""
    body = bytearray((i * 13 + 5) & 0xFF for i in range(size))
    tag = b"LVSIM-ID build=200 version=2.14.0;"
    body[64:64 + len(tag)] = tag
    src = os.path.join(directory, "fw.bin")
    with open(src, "wb") as f:
        f.write(body)
    path = os.path.join(directory, "rack.bird")
    subprocess.run([lvtest.tool_bin("birdtool"), "pack", "-o", path, "--build", "200",
                    "--version", "2.14.0", "--model", "LV-Switch2",
                    "--serial-offsets", "0x%X,0x%X" % (0x1000 + 0x200, 0x1000 + 0x300),
                    "--firmware", "%s@0x1000" % src],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
    return path


def run_rack(lvtest, net, directory, count, bird, jobs=None):
    """One `lvctl update --all` against `count` fresh modules: wall seconds,
    CPU seconds of lvctl, and the per-device step seconds."""
    # One simulator process per module: real modules are independent devices,
    # and one process serving them all would add a shared bottleneck that a
    # rack does not have.
    store = os.path.join(directory, "store-%d-%f" % (count, time.monotonic()))
    os.mkdir(store)
    sims = []
    try:
        for s in serials(count):
            sims.append(lvtest.start_simulator(
                ["--module", "serial=%s,model=4,build=100,tcp=%s:0" % (s, net.DEVICE_ADDRESS),
                 "--upgrade", "serial=%s,reboot=200" % s, "--discovery", net.DEVICE_ADDRESS],
                prefix=net.device_prefix, max_seconds=900))
        argv = net.host_prefix + [os.path.join(lvtest.build_dir(), "lvctl", "lvctl"), "update",
                                  "--all", "-t", "TCP", "-f", bird, "-i", store,
                                  "-u", "http://127.0.0.1:9/cgi/u"]
        if jobs:
            argv += ["--jobs", str(jobs)]
        started = time.monotonic()
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = proc.stdout.read()
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - started
        proc.returncode = os.waitstatus_to_exitcode(status)
    finally:
        for sim in sims:
            sim.stop()
    if proc.returncode != 0:
        raise RuntimeError("lvctl update failed (%d): %s" % (proc.returncode, err.decode()))
    records = [json.loads(line) for line in out.decode().splitlines()]
    results = [r for r in records if "result" in r]
    if len(results) != count or any(r["result"] != "updated" for r in results):
        raise RuntimeError("not every device was updated: %s" % results)
    steps = {}
    for s in serials(count):
        events = [r for r in records if r["serial"] == s and "event" in r
                  and r["event"] != "progress"]
        end = [r["seconds"] for r in results if r["serial"] == s][0]
        for a, b in zip(events, events[1:] + [{"t": end}]):
            steps.setdefault(a["event"], []).append(b["t"] - a["t"])
    return wall, usage.ru_utime + usage.ru_stime, steps


def main():
    args = parse_args()
    os.environ.setdefault("BUILD_DIR", os.path.abspath(args.build_dir))
    import lvtest
    if not lvtest.PrivateNetwork.available():
        sys.exit("bench_rack needs root for network namespaces")
    sizes = [int(s) for s in args.sizes.split(",")]
    with lvtest.temp_dir("bench-rack-") as d, lvtest.PrivateNetwork() as net:
        bird = make_bird(lvtest, d, args.size)
        print("firmware %d bytes per device, UEI byte runs with pooled packets, %d runs each "
              "(medians)" % (args.size, args.runs))
        ok = True
        for count in sizes:
            jobs = 8 if count > 8 else None
            singles, racks = [], []
            for _ in range(args.runs):  # alternating, so both see the same load
                singles.append(run_rack(lvtest, net, d, 1, bird))
                racks.append(run_rack(lvtest, net, d, count, bird, jobs))
            one_wall = statistics.median(r[0] for r in singles)
            one_cpu = statistics.median(r[1] for r in singles)
            wall = statistics.median(r[0] for r in racks)
            cpu = statistics.median(r[1] for r in racks)
            print("\n%d modules%s:" % (count, " (--jobs 8)" if jobs else ""))
            print("  one module:  wall %6.2f s  cpu %6.2f s" % (one_wall, one_cpu))
            print("  the rack:    wall %6.2f s  cpu %6.2f s   (%.2fx wall, %.2fx cpu)"
                  % (wall, cpu, wall / one_wall, cpu / one_cpu))
            if count == 8:
                met = wall / one_wall <= WALL_GOAL and cpu / one_cpu <= CPU_GOAL
                ok = ok and met
                print("  goal (<= %.2fx wall, <= %.0fx cpu): %s"
                      % (WALL_GOAL, CPU_GOAL, "met" if met else "NOT met"))
            steps = racks[len(racks) // 2][2]
            one_steps = singles[len(singles) // 2][2]
            print("  per-device step seconds (median over the rack's devices; one module):")
            for name in STEPS + ["download"]:
                if name in steps:
                    print("    %-9s %7.3f   %7.3f" % (name, statistics.median(steps[name]),
                                                      statistics.median(one_steps.get(name, [0]))))
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
