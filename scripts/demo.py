#!/usr/bin/env python3
"""The main job against the bundled stand-ins, inside a private network.

Starts the reference update server (holding two builds of a module's firmware)
and a device simulator with two modules and a router with a module behind it,
then runs the Updater as a user would: discover, list the server's builds,
download the newest into the store, list the store, update the module and show
its new version. The builds are signed: the demo's home trusts the server's
root key, and a tampered build in the store is refused with nothing written.
Then share the module between processes (one serves it,
others reach it through that server); then recover a bricked LPC17xx module
through its ROM boot loader. Everything happens in private network namespaces and a temporary
directory that are removed afterwards.

Usage: scripts/demo.py [BUILD_DIR]   (needs root for the network namespaces)
"""

import os
import shlex
import signal
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ["BUILD_DIR"] = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
os.environ.setdefault("UPDATER_BIN", os.path.join(os.environ["BUILD_DIR"], "app", "Updater"))
import lvtest  # noqa: E402

SERIAL = "40F5849A"
MODEL = "LV-Switch2"  # model code 4
SIGN_KEY = None  # the publisher's secret key, made in the demo's directory


def make_firmware(work, path, build, version):
    """A BIRD file with a small loader and a 64 KiB firmware image, with places
    for the serial number (the Updater writes the module's own into them). The
    image carries the identity tag the simulated module reports after it reboots."""
    loader = os.path.join(work, "loader.bin")
    with open(loader, "wb") as f:
        f.write(bytes((i * 5 + 1) & 0xFF for i in range(512)))
    image = bytearray((i * 7 + build) & 0xFF for i in range(64 * 1024))
    tag = ("LVSIM-ID build=%d version=%s;" % (build, version)).encode()
    image[64:64 + len(tag)] = tag
    firmware = os.path.join(work, "firmware-%d.bin" % build)
    with open(firmware, "wb") as f:
        f.write(image)
    subprocess.run([lvtest.tool_bin("birdtool"), "pack", "-o", path, "--build", str(build),
                    "--version", version, "--model", MODEL, "--serial-offsets", "0x1010,0x1020",
                    "--loader", "%s@0x20000000" % loader, "--firmware", "%s@0x1000" % firmware],
                   check=True, timeout=30)


def show(net, store, args):
    print("\n$ Updater " + " ".join(shlex.quote(a) for a in args), flush=True)
    rc, out, err = net.run_updater(args, store_dir=store, timeout=300)
    sys.stdout.write(out)
    sys.stdout.write(err)
    print("(exit code %d)" % rc, flush=True)
    return rc


def main():
    if not lvtest.PrivateNetwork.available():
        print("demo: run as root (it makes private network namespaces)", file=sys.stderr)
        return 1
    with lvtest.temp_dir("lvdemo-") as work, lvtest.PrivateNetwork() as net:
        # The key pair that sharing makes goes into the demo's own home, which
        # is removed with everything else at the end.
        os.environ["HOME"] = os.path.join(work, "home")
        os.makedirs(os.environ["HOME"])
        # The publisher's root key signs what the server serves; this site
        # trusts it by having its public half in the trust folder.
        global SIGN_KEY
        trust_dir = os.path.join(os.environ["HOME"], ".morvanex", "trust")
        os.makedirs(trust_dir)
        SIGN_KEY = os.path.join(work, "root.key")
        subprocess.run([lvtest.tool_bin("birdtool"), "keygen", "-p",
                        os.path.join(trust_dir, "publisher.pub"), "-s", SIGN_KEY],
                       check=True, stdout=subprocess.DEVNULL, timeout=30)
        server_root = os.path.join(work, "server")
        os.makedirs(os.path.join(server_root, SERIAL))
        for build, version in ((1200, "2.12.0"), (1234, "2.12.3")):
            make_firmware(work, os.path.join(server_root, SERIAL, "%d.bird" % build), build, version)
        store = os.path.join(work, "store")
        ip = net.DEVICE_ADDRESS
        sim_args = [
            "--discovery", ip,
            "--module", "serial=%s,model=4,version=2.11.0,build=1100,name=Bench A,tcp=%s:0" % (SERIAL, ip),
            "--module", "serial=1A2B3C4D,model=3,version=2.10.3,build=900,name=Old hub,tcp=%s:0" % ip,
            "--module", "serial=D272031D,model=6,version=2.12.0,build=1201,name=Router,tcp=%s:0" % ip,
            "--module", "serial=22222222,model=5,version=2.12.0,build=1201,router=D272031D,address=4",
        ]
        with lvtest.start_update_server(server_root, prefix=net.host_prefix, max_seconds=600,
                                        extra_args=["--sign-key", SIGN_KEY]) as server, \
                lvtest.start_simulator(sim_args, prefix=net.device_prefix, max_seconds=600,
                                       log_path=os.path.join(work, "sim.log")) as sim:
            url = server.info["url"]
            print("Update server: %s   simulated modules on %s" % (url, ip))
            show(net, store, ["-h"])
            show(net, store, ["-D", "-t", "TCP"])
            show(net, store, ["-D", "-r", "D272031D", "-t", "TCP"])
            show(net, store, ["-B", "-d", SERIAL, "-u", url])
            rc = show(net, store, ["-G", "-d", SERIAL, "-u", url])
            show(net, store, ["-L", "-d", SERIAL])
            if rc != 0:
                return rc
            # Download (already stored) and update to the newest build, then look again.
            rc = show(net, store, ["-G", "-U", "-d", SERIAL, "-u", url])
            time.sleep(1.0)  # the module restarts into its new firmware (0.5 s)
            show(net, store, ["-D", "-t", "TCP"])
            if rc != 0:
                return rc
            rc = refuse_tampered_build(net, store, sim, url)
            if rc != 0:
                return rc
            rc = share_module(net, sim, ip)
            if rc != 0:
                return rc
            rc = recover_bricked_module(net, work, store, server_root, url)
            if rc != 0:
                return rc
            rc = update_rack(work, server_root)
    return rc


def refuse_tampered_build(net, store, sim, url):
    """The stored build altered after it was downloaded (one byte of its
    header): the update refuses it before anything reaches the module, and
    nothing is written."""
    print("\n# Someone alters the stored build; the signature no longer matches.", flush=True)
    lvctl(net, ["trust", "-i", store])
    path = os.path.join(store, "updater", SERIAL, "1234.bird")
    with open(path, "r+b") as f:
        f.seek(5)
        version = f.read(1)
        f.seek(5)
        f.write(bytes([version[0] ^ 0x02]))
    before = sorted(os.listdir(os.path.dirname(path)))
    sent = len([e for e in sim.log() if e["event"] == "rx"])
    rc = show(net, store, ["-U", "-d", SERIAL, "-b", "1234", "-u", url])
    untouched = (sorted(os.listdir(os.path.dirname(path))) == before and
                 len([e for e in sim.log() if e["event"] == "rx"]) == sent)
    print("Refused (exit %d); nothing sent to the module, nothing written: %s"
          % (rc, "yes" if untouched else "NO"), flush=True)
    with open(path, "r+b") as f:  # put the genuine byte back for what follows
        f.seek(5)
        f.write(version)
    return 0 if rc == 1 and untouched else 1


def lvctl(net, args):
    print("\n$ lvctl " + " ".join(shlex.quote(a) for a in args), flush=True)
    p = subprocess.run(net.device_prefix + [os.path.join(os.environ["BUILD_DIR"], "lvctl", "lvctl")]
                       + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    sys.stdout.write(p.stdout.decode())
    sys.stdout.write(p.stderr.decode())
    print("(exit code %d)" % p.returncode, flush=True)
    return p.returncode


def share_module(net, sim, ip):
    """One process holds the module and serves it on the loopback interface;
    other processes on the same computer reach it through that server."""
    print("\n# Sharing a module: one process holds it and serves it to the others.", flush=True)
    address = "%s:%d" % (ip, sim.module(SERIAL)["port"])
    argv = net.device_prefix + [os.path.join(os.environ["BUILD_DIR"], "lvctl", "lvctl"),
                                "-d", SERIAL, "-a", address, "serve", "--seconds", "60"]
    print("\n$ lvctl -d %s -a %s serve --seconds 60 &" % (SERIAL, address), flush=True)
    serve = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        ready = serve.stdout.readline().decode()
        sys.stdout.write(ready)
        if not ready.startswith("READY"):
            return 1
        rc = lvctl(net, ["list", "-t", "ANET"])
        rc = rc or lvctl(net, ["-d", SERIAL, "info"])
        serve.send_signal(signal.SIGINT)
        _, err = serve.communicate(timeout=20)
        sys.stdout.write(err.decode())
        print("(serve stopped by Ctrl+C, exit code %d)" % serve.returncode, flush=True)
        return rc or serve.returncode
    finally:
        if serve.poll() is None:
            serve.kill()
            serve.communicate(timeout=10)


def recover_bricked_module(net, work, store, server_root, url):
    """A module whose LPC17xx flash holds a broken image, brought back through
    the chip's ROM boot loader: read its fingerprint, then recover it from the
    image the update server keeps for that fingerprint."""
    print("\n# A bricked LPC17xx module on a serial port: its ROM boot loader still answers.",
          flush=True)
    uid = (0x1A2B3C4D, 0x00C0FFEE, 0x12345678, 0x9ABCDEF0)
    serial, build = "5EC0BE11", 1300
    # A Cortex-M image: initial stack pointer at the top of the local RAM,
    # reset handler at 0x101 (Thumb), then code.
    plain = bytearray((i * 13 + 7) & 0xFF for i in range(48 * 1024))
    struct.pack_into("<II", plain, 0, 0x10008000, 0x101)
    plain = bytes(plain)
    # In flash, word 7 completes the vector checksum the boot code checks.
    words = struct.unpack_from("<7I", plain, 0)
    expected = plain[:28] + struct.pack("<I", -sum(words) & 0xFFFFFFFF) + plain[32:]
    plain_path = os.path.join(work, "recovery.bin")
    with open(plain_path, "wb") as f:
        f.write(plain)
    os.makedirs(os.path.join(server_root, serial))
    subprocess.run([lvtest.tool_bin("birdtool"), "pack", "-o",
                    os.path.join(server_root, serial, "%d.bird" % build), "--build", str(build),
                    "--version", "2.12.3", "--model", MODEL, "--firmware", plain_path + "@0x0",
                    "--encode", ",".join("%08X" % w for w in uid)], check=True, timeout=30)
    with open(os.path.join(server_root, "fingerprints.txt"), "w") as f:
        f.write("%08X %08X %08X %08X %s %d\n" % (uid + (serial, build)))
    broken = os.path.join(work, "broken.bin")
    with open(broken, "wb") as f:
        f.write(bytes(512 * 1024))
    with lvtest.start_lpc_rom(os.path.join(work, "lpc.json"), uid=uid, initial_flash=broken,
                              max_seconds=300) as rom:
        show(net, store, ["-N", "-s", rom.pty])
        rc = show(net, store, ["-U", "-t", "RECOVER", "-s", rom.pty, "-u", url])
        flash = rom.flash()
        restored = flash[:len(plain)] == expected and set(flash[len(plain):]) == {0xFF}
        print("Flash of the recovered module holds build %d's image, erased beyond it: %s"
              % (build, "yes" if restored else "NO"), flush=True)
        state = rom.state()
        print("At its next reset the chip starts: %s" % (
            "the new firmware" if state["boots_user_code"] else "its boot loader"), flush=True)
        return rc if restored else 1


RACK = ["5A000001", "5A000002", "5A000003", "5A000004"]


def update_rack(work, server_root):
    """A test rack of four modules updated at once with lvctl: the plan first
    (a dry run), then the update, in which one module fails in the middle of
    its firmware; the summary names it and the run exits with 1; then that
    module is updated again. Piped, lvctl writes JSON lines (progress lines
    are left out here)."""
    print("\n# A rack of four modules, updated at once; one fails mid-transfer.", flush=True)
    for serial in RACK:
        os.makedirs(os.path.join(server_root, serial))
        make_firmware(work, os.path.join(server_root, serial, "1300.bird"), 1300, "2.13.0")
    store = os.path.join(work, "rack-store")
    # A network of its own, so that the rack alone answers discovery.
    with lvtest.PrivateNetwork() as rnet:
        ip = rnet.DEVICE_ADDRESS
        args = ["--discovery", ip]
        for serial in RACK:
            args += ["--module",
                     "serial=%s,model=4,version=2.12.0,build=1201,tcp=%s:0" % (serial, ip)]
        args += ["--upgrade", "serial=%s,drop-after-runs=20" % RACK[2]]
        with lvtest.start_simulator(args, prefix=rnet.device_prefix, max_seconds=300), \
                lvtest.start_update_server(server_root, prefix=rnet.host_prefix,
                                           max_seconds=300,
                                           extra_args=["--sign-key", SIGN_KEY]) as server:
            url = server.info["url"]

            def rack(extra):
                argv = ["update", "-t", "TCP", "-u", url, "-i", store] + extra
                print("\n$ lvctl " + " ".join(shlex.quote(a) for a in argv), flush=True)
                p = subprocess.run(rnet.host_prefix + [
                    os.path.join(os.environ["BUILD_DIR"], "lvctl", "lvctl")] + argv,
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    timeout=300)
                for line in p.stdout.decode().splitlines():
                    if '"event": "progress"' not in line:
                        print(line)
                sys.stdout.write(p.stderr.decode())
                print("(exit code %d)" % p.returncode, flush=True)
                return p.returncode

            rack(["--all", "--dry-run"])
            rc = rack(["--all"])
            if rc != 1:
                print("demo: the rack update should have failed for %s" % RACK[2])
                return 1
            time.sleep(1.5)  # the failed module's link is back after 1 s
            return rack(["-d", RACK[2]])


if __name__ == "__main__":
    sys.exit(main())
