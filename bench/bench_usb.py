#!/usr/bin/env python3
"""USB benchmark (not a test), on the emulated USB bus of the test machine.

Outside a guest it boots one (tests/vm/vm.py) and runs itself inside. There
the simulated module is a USB gadget (FunctionFS on dummy_hcd) and:

1. Round trip of one request and reply through a USB link against a raw
   libusb bulk write/read loop to the same gadget (bench_usb roundtrip).
   Goal: median at most 1.5x.
2. Re-find after LOAD: the module restarts into its loader without answering
   LOAD and leaves the bus for 1.5 s; the time from its return (the host has
   enumerated and configured it again) to the Updater's first packet to it.
   Without udev a libusb context lists only the devices present when it was
   made.
   Goal: at most 0.5 s.
3. A 1 MiB update in UEI mode against a raw libusb replay of its packets and
   exchanges (bench_usb replay), both timed by the module (first PREPARE
   after LOAD to REBOOT, its stats= file): with pooled packets (the
   simulator's default features; a run is one bulk transfer in the floor) and
   without (features=0; one transfer per packet in the floor).
   Goal: at most 1.3x.
4. Replies of exactly one high-speed packet (512 bytes) that the module
   sends with no zero-length packet after them, against the same replies
   ended by a short packet (bench_usb boundary).
   Goal: delivered within 5 ms (median).

Absolute figures under TCG mean little; the ratios are the point.
Usage: bench/bench_usb.py [BUILD_DIR] [--size BYTES] [--runs N] [--iterations N]
                          [--only roundtrip|refind|pooled|plain|boundary]...
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(ROOT, "tests", "e2e"), os.path.join(ROOT, "tests", "vm")]

SERIAL = "40F5849A"
ROUND_TRIP_SERIAL = "0B000002"
ALIGNED_SERIAL, SHORT_SERIAL = "0B0DA512", "0B0DA511"


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build"))
    p.add_argument("--size", type=int, default=1 << 20, help="firmware image bytes")
    p.add_argument("--runs", type=int, default=3, help="runs per measurement (median)")
    p.add_argument("--iterations", type=int, default=1000, help="round trips")
    p.add_argument("--only", choices=("roundtrip", "refind", "pooled", "plain", "boundary"), action="append",
                   help="run only these parts (repeatable; default: all)")
    return p.parse_args()


ARGS = parse_args()
ARGS.build_dir = os.path.abspath(ARGS.build_dir)
os.environ["BUILD_DIR"] = ARGS.build_dir
os.environ.setdefault("UPDATER_BIN", os.path.join(ARGS.build_dir, "app", "Updater"))
import lvtest  # noqa: E402
import usbguest  # noqa: E402


def in_guest():
    """Boots the test machine and runs this script in it."""
    argv = [sys.executable, os.path.join(ROOT, "tests", "vm", "vm.py"), "--timeout", "1800",
            "--cwd", ROOT, "--", sys.executable] + sys.argv
    return subprocess.run(argv, timeout=1900).returncode


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def simulator(d, module, upgrade):
    sim = lvtest.start_simulator(["--module", module, "--upgrade", upgrade],
                                 log_path=os.path.join(d, "sim.log"), max_seconds=1200,
                                 ready_timeout=30)
    usbguest.wait_for([m["usb_serial"] for m in sim.modules])
    return sim


def stopped(sim):
    serials = [m["usb_serial"] for m in sim.modules]
    sim.stop()
    usbguest.wait_for(serials, present=False)


def make_bird(d, size):
    image = bytes((i * 7 + 3) & 0xFF for i in range(size))
    src = os.path.join(d, "fw.bin")
    with open(src, "wb") as f:
        f.write(image)
    path = os.path.join(d, "fw.bird")
    subprocess.run([lvtest.tool_bin("birdtool"), "pack", "-o", path, "--build", "900",
                    "--version", "2.13.0", "--model", "LV-Switch2", "--serial", SERIAL,
                    "--loader", "pattern:512@0x20000000", "--firmware", src + "@0x10000"],
                   check=True, timeout=60)
    return path, image


def round_trip():
    with lvtest.temp_dir() as d:
        sim = simulator(d, "serial=%s,address=6,model=13,hb=0,ffs" % ROUND_TRIP_SERIAL,
                        "flash=%s/unused" % d)
        try:
            subprocess.run([os.path.join(ARGS.build_dir, "bench", "bench_usb"), "roundtrip",
                            ROUND_TRIP_SERIAL, str(ARGS.iterations)], timeout=900)
        finally:
            stopped(sim)


def refind():
    print("\nRe-find after LOAD (the module leaves the bus for 1.5 s), %d runs" % ARGS.runs)
    with lvtest.temp_dir() as d:
        bird, _ = make_bird(d, 2048)
        delays = []
        for _ in range(ARGS.runs):
            sim = simulator(d, "serial=%s,model=4,ffs" % SERIAL,
                            "flash=%s/flash.bin,loader-drop=1500" % d)
            try:
                rc, out, err = lvtest.run_updater(["-U", "-d", SERIAL, "-f", bird], store_dir=d,
                                                  timeout=300, prefix=["unshare", "-n"])
                log = sim.log()
            finally:
                stopped(sim)
            if rc != 0:
                print("  update failed: %s %s" % (out, err))
                return
            bound = [e["t"] for e in log if e["event"] == "up"][1]
            configured = next(e["t"] for e in log
                              if e["event"] == "usb_configured" and e["t"] >= bound)
            first = next(e["t"] for e in log if e["event"] == "rx" and e["t"] > bound)
            delays.append((first - configured, first - bound))
        m = median([c for c, _ in delays])
        print("  configured by the host again -> first packet from the Updater: median %.2f s"
              " (runs: %s)  %s" % (m, ", ".join("%.2f" % c for c, _ in delays),
                                   "goal met (<= 0.5 s)" if m <= 0.5 else "goal MISSED (> 0.5 s)"))
        print("  (from the gadget's bind, before the host enumerated it: %s s)"
              % ", ".join("%.2f" % b for _, b in delays))


def update():
    print("\nUpdate of a %d-byte image in UEI mode over USB, median of %d runs; floor: the same"
          " packets and exchanges replayed with raw libusb (same run)" % (ARGS.size, ARGS.runs))
    print("  %-28s %10s %10s %8s" % ("", "transfer s", "floor s", "ratio"))
    modes = (("pooled", "UEI + pooled packets", "0x80000000", "uei-pooled"),
             ("plain", "UEI, no pooling", "0", "uei"))
    for part, name, features, mode in modes:
        if wanted(part):
            update_mode(name, features, mode)


def update_mode(name, features, mode):
    with lvtest.temp_dir() as d:
        bird, image = make_bird(d, ARGS.size)
        stats = os.path.join(d, "stats.json")
        flash = os.path.join(d, "flash.bin")

        def once(client):
            for p in (stats, flash):
                if os.path.exists(p):
                    os.remove(p)
            sim = simulator(d, "serial=%s,model=4,hb=0,features=%s,ffs" % (SERIAL, features),
                            "stats=%s,flash=%s" % (stats, flash))
            try:
                client()
                deadline = time.monotonic() + 30
                while not os.path.exists(stats) and time.monotonic() < deadline:
                    time.sleep(0.05)
            finally:
                stopped(sim)
            with open(stats) as f:
                s = json.load(f)
            with open(flash, "rb") as f:
                s["flash_ok"] = f.read() == image
            return s

        def updater():
            rc, out, err = lvtest.run_updater(["-U", "-d", SERIAL, "-f", bird], store_dir=d,
                                              timeout=1200, prefix=["unshare", "-n"])
            if rc != 0:
                raise RuntimeError("update failed: %s %s" % (out, err))

        def raw():
            subprocess.run([os.path.join(ARGS.build_dir, "bench", "bench_usb"), "replay", SERIAL,
                            bird, mode], check=True, timeout=1200, stdout=subprocess.DEVNULL)

        subject = [once(updater) for _ in range(ARGS.runs)]
        floor = [once(raw) for _ in range(ARGS.runs)]
        s = median([x["transfer_seconds"] for x in subject])
        f = median([x["transfer_seconds"] for x in floor])
        ok = all(x["flash_ok"] for x in subject + floor)
        same = all(subject[0][k] == floor[0][k] for k in ("uei_runs", "uei_packets", "sums"))
        print("  %-28s %10.3f %10.3f %7.2fx  %s%s%s" % (
            name, s, f, s / f,
            "goal met (<= 1.3x)" if s / f <= 1.3 else "goal MISSED (> 1.3x)",
            "" if ok else "  FLASH MISMATCH", "" if same else "  SEQUENCES DIFFER"))


def boundary():
    with lvtest.temp_dir() as d:
        sim = lvtest.start_simulator(
            ["--module", "serial=%s,address=6,model=13,hb=0,ffs,ffs-write=4096" % ALIGNED_SERIAL,
             "--module", "serial=%s,address=6,model=13,hb=0,ffs" % SHORT_SERIAL],
            log_path=os.path.join(d, "sim.log"), max_seconds=1200, ready_timeout=30)
        usbguest.wait_for([m["usb_serial"] for m in sim.modules])
        try:
            subprocess.run([os.path.join(ARGS.build_dir, "bench", "bench_usb"), "boundary",
                            ALIGNED_SERIAL, SHORT_SERIAL, "200"], timeout=900)
        finally:
            stopped(sim)


def wanted(part):
    return not ARGS.only or part in ARGS.only


def main():
    if not usbguest.IN_VM:
        return in_guest()
    if wanted("roundtrip"):
        round_trip()
    if wanted("refind"):
        refind()
    if wanted("pooled") or wanted("plain"):
        update()
    if wanted("boundary"):
        boundary()
    return 0


if __name__ == "__main__":
    sys.exit(main())
