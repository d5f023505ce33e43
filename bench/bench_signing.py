#!/usr/bin/env python3
"""Signed builds benchmark (not a test): what checking signatures costs.

1. `Updater -G -U` of a 1 MiB build onto a simulated module over TCP: with a
   signing server and a trusted root (the build's signature, the device's
   signed build list and the keyring look-up are all checked) against the same
   with a server that signs nothing and no key trusted. Goal: at most 1.02x.
2. `Updater -G` of a 16 MiB build, the same two ways. Goal: at most 1.05x.

Both sides alternate in one run (medians reported), so load on a shared
machine affects them alike. Everything runs inside private network
namespaces (needs root). Usage: bench/bench_signing.py [BUILD_DIR] [--runs N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

SERIAL = "40F5849A"
FIRMWARE = "bench-fw"


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build"))
    p.add_argument("--runs", type=int, default=5)
    return p.parse_args()


ARGS = parse_args()
os.environ["BUILD_DIR"] = os.path.abspath(ARGS.build_dir)
import lvtest  # noqa: E402  (reads BUILD_DIR)


def birdtool(*args):
    subprocess.run([lvtest.tool_bin("birdtool")] + [str(a) for a in args], check=True,
                   stdout=subprocess.DEVNULL, timeout=300)


def catalog(d, name, size, build):
    root = os.path.join(d, name)
    os.makedirs(os.path.join(root, SERIAL))
    with open(os.path.join(root, SERIAL, "firmware.txt"), "w") as f:
        f.write(FIRMWARE + "\n")
    src = os.path.join(d, name + ".bin")
    image = bytearray(os.urandom(size))  # incompressible: the file keeps its size
    # The identity the simulated module reports after its reboot.
    tag = ("LVSIM-ID build=%d version=2.13.0;" % build).encode()
    image[64:64 + len(tag)] = tag
    with open(src, "wb") as f:
        f.write(image)
    bird = os.path.join(root, SERIAL, "%d.bird" % build)
    birdtool("pack", "-o", bird, "--build", build, "--version", "2.13.0", "--model",
             "LV-Switch2", "--serial", SERIAL, "--loader", "pattern:512@0x20000000",
             "--firmware", src + "@0x10000")
    return root, bird


def timed_updater(net, args, store, home):
    if os.path.exists(store):
        shutil.rmtree(store)
    start = time.monotonic()
    rc, out, err = net.run_updater(args, store_dir=store, env={"HOME": home}, timeout=900)
    elapsed = time.monotonic() - start
    if rc != 0:
        raise RuntimeError("Updater failed: %s %s" % (out, err))
    return elapsed


def main():
    if not lvtest.PrivateNetwork.available():
        print("needs root for network namespaces")
        return 1
    runs = max(1, min(ARGS.runs, 20))
    with lvtest.temp_dir() as d, lvtest.PrivateNetwork() as net:
        pub, key = os.path.join(d, "root.pub"), os.path.join(d, "root.key")
        birdtool("keygen", "-p", pub, "-s", key)
        trusted = os.path.join(d, "home-trusted")
        os.makedirs(os.path.join(trusted, ".morvanex", "trust"))
        shutil.copy(pub, os.path.join(trusted, ".morvanex", "trust"))
        plain = os.path.join(d, "home-plain")
        os.makedirs(plain)
        store = os.path.join(d, "store")

        def servers(root, bird):
            # A publisher signs a build once; its server serves the .minisig
            # beside it (and signs the small lists as they are asked for).
            # The server without keys ignores the .minisig.
            birdtool("sign", "-s", key, bird)
            signed = lvtest.start_update_server(root, extra_args=["--sign-key", key],
                                                prefix=net.host_prefix, max_seconds=1800)
            unsigned = lvtest.start_update_server(root, prefix=net.host_prefix, max_seconds=1800)
            return signed, unsigned

        rows = []
        # 1: -G -U of a 1 MiB build.
        signed, unsigned = servers(*catalog(d, "small", 1 << 20, 901))
        sim_args = ["--module", "serial=%s,model=4,tcp=%s:0" % (SERIAL, net.DEVICE_ADDRESS),
                    "--upgrade", "serial=%s,flash=%s" % (SERIAL, os.path.join(d, "flash.bin")),
                    "--discovery", net.DEVICE_ADDRESS]
        with_sig, without = [], []
        try:
            for _ in range(runs):
                for url, home, out in ((signed.url, trusted, with_sig),
                                       (unsigned.url, plain, without)):
                    with lvtest.start_simulator(sim_args, prefix=net.device_prefix,
                                                max_seconds=900):
                        out.append(timed_updater(net, ["-G", "-U", "-d", SERIAL, "-u", url],
                                                 store, home))
        finally:
            signed.stop()
            unsigned.stop()
        rows.append(("-G -U, 1 MiB build", with_sig, without, 1.02))

        # 2: -G of a 16 MiB build.
        signed, unsigned = servers(*catalog(d, "large", 16 * 1024 * 1024 - 4096, 902))
        # A download takes a tenth of a second here: three samples per run
        # keep the medians steady.
        with_sig, without = [], []
        try:
            for _ in range(runs * 3):
                with_sig.append(timed_updater(net, ["-G", "-d", SERIAL, "-u", signed.url], store,
                                              trusted))
                without.append(timed_updater(net, ["-G", "-d", SERIAL, "-u", unsigned.url], store,
                                             plain))
        finally:
            signed.stop()
            unsigned.stop()
        rows.append(("-G, 16 MiB build", with_sig, without, 1.05))

        print("Signatures checked vs not, %d runs each (alternating; the 16 MiB download %d "
              "times), medians\n" % (runs, runs * 3))
        print("%-22s %14s %14s %8s  %s" % ("run", "signed (s)", "unsigned (s)", "ratio", "goal"))
        for name, a, b, goal in rows:
            ma, mb = statistics.median(a), statistics.median(b)
            ratio = ma / mb
            print("%-22s %14.3f %14.3f %8.3f  <= %.2f %s" % (
                name, ma, mb, ratio, goal, "MET" if ratio <= goal else "MISSED"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
