"""Helpers for tests that run inside the test machine (tests/vm/vm.py), where
the kernel has a USB host and device controller pair (dummy_hcd) and no udev
unless a test starts it: the USB devices the simulator's gadgets make, found
through sysfs, and what a test does to them (claim an interface, take the
device node away); udevd with the project's rules, and a user who is not root."""

import fcntl
import glob
import grp
import os
import shutil
import struct
import subprocess
import time

IN_VM = os.environ.get("UPDATER_IN_VM") == "1"
VENDOR_ID = 0x2E4C

# usbdevfs ioctls: _IOR('U', 15, unsigned int) and _IOR('U', 16, unsigned int).
USBDEVFS_CLAIMINTERFACE = 0x8004550F
USBDEVFS_RELEASEINTERFACE = 0x80045510


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def usb_devices():
    """The USB devices the host side sees: dicts with vid, pid, serial (None
    when the device has none), busnum, devnum, node and configured (the host
    has set its configuration, so its interfaces exist)."""
    found = []
    for d in sorted(glob.glob("/sys/bus/usb/devices/*")):
        vid = _read(os.path.join(d, "idVendor"))
        if vid is None:
            continue
        bus, dev = int(_read(os.path.join(d, "busnum"))), int(_read(os.path.join(d, "devnum")))
        found.append({
            "sys": d, "vid": int(vid, 16), "pid": int(_read(os.path.join(d, "idProduct")), 16),
            "serial": _read(os.path.join(d, "serial")), "busnum": bus, "devnum": dev,
            "node": "/dev/bus/usb/%03d/%03d" % (bus, dev),
            "configured": bool(glob.glob(d + ":*")),
        })
    return found


def gadgets():
    """The devices with the maker's vendor ID, keyed by serial string."""
    return {d["serial"]: d for d in usb_devices() if d["vid"] == VENDOR_ID}


def wait_for(serials, present=True, timeout=20):
    """Waits (bounded) until every serial string in `serials` is on the bus,
    configured and with its device node (or, with present=False, until none
    is). Returns the devices."""
    deadline = time.monotonic() + timeout
    while True:
        now = gadgets()
        if present:
            ready = {s: now[s] for s in serials
                     if s in now and now[s]["configured"] and os.path.exists(now[s]["node"])}
            if len(ready) == len(serials):
                return ready
        elif not any(s in now for s in serials):
            return {}
        if time.monotonic() > deadline:
            raise AssertionError("USB devices %r not %s: bus has %r" %
                                 (serials, "ready" if present else "gone", sorted(now)))
        time.sleep(0.05)


class Claim:
    """Holds interface 0 of a USB device through usbdevfs, as another program
    using the device would."""

    def __init__(self, device):
        self.fd = os.open(device["node"], os.O_RDWR)
        try:
            fcntl.ioctl(self.fd, USBDEVFS_CLAIMINTERFACE, struct.pack("I", 0))
        except OSError:
            os.close(self.fd)
            raise

    def release(self):
        if self.fd is not None:
            try:
                fcntl.ioctl(self.fd, USBDEVFS_RELEASEINTERFACE, struct.pack("I", 0))
            except OSError:
                pass  # the device may be gone already
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


# The rules the package installs, and the user and group that run without root.
SOURCE_DIR = (os.environ.get("SOURCE_DIR")
              or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
RULES = os.path.join(SOURCE_DIR, "dist", "udev", "70-lumivance.rules")
RUN_RULES = "/run/udev/rules.d"
NOBODY = 65534
PLUGDEV = grp.getgrnam("plugdev").gr_gid


# The guest's root is entered with chroot, where udevadm would otherwise
# ignore trigger and settle requests.
UDEVADM_ENV = dict(os.environ, SYSTEMD_IGNORE_CHROOT="1")


def as_nobody(groups=()):
    """A setpriv prefix that runs a command as uid and gid 65534, with these
    supplementary groups only (none: no groups at all)."""
    prefix = ["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY)]
    if groups:
        prefix += ["--groups", ",".join(str(g) for g in groups)]
    else:
        prefix += ["--clear-groups"]
    return prefix + ["--"]


class Udev:
    """udevd with the project's rules in /run/udev/rules.d (the guest's /run
    is its own), for the time of a with-block: the devices present are
    triggered, the ones that come later are handled as they come."""

    def __init__(self, log_path):
        self.log_path = log_path
        self.proc = None

    def __enter__(self):
        os.makedirs(RUN_RULES, exist_ok=True)
        self.rules = os.path.join(RUN_RULES, os.path.basename(RULES))
        shutil.copyfile(RULES, self.rules)
        self.log = open(self.log_path, "wb")
        try:
            self.proc = subprocess.Popen(["/lib/systemd/systemd-udevd"], stdin=subprocess.DEVNULL,
                                         stdout=self.log, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 20
            while not os.path.exists("/run/udev/control"):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("udevd did not start (exit %r)" % self.proc.poll())
                time.sleep(0.05)
            subprocess.run(["udevadm", "trigger", "--action=add", "--subsystem-match=usb",
                            "--subsystem-match=hidraw"], check=True, timeout=30, env=UDEVADM_ENV)
            self.settle()
        except BaseException:
            self.__exit__()
            raise
        return self

    def settle(self):
        """Returns once udevd has handled every event queued so far."""
        subprocess.run(["udevadm", "settle", "--timeout=20"], check=True, timeout=30,
                       env=UDEVADM_ENV)

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()
        if os.path.exists(self.rules):
            os.unlink(self.rules)


def owner(node):
    """(group id, permission bits) of a device node."""
    st = os.stat(node)
    return st.st_gid, st.st_mode & 0o777
