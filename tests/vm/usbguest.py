"""Helpers for tests that run inside the test machine (tests/vm/vm.py), where
the kernel has a USB host and device controller pair (dummy_hcd) and no udev:
the USB devices the simulator's gadgets make, found through sysfs, and what a
test does to them (claim an interface, take the device node away)."""

import fcntl
import glob
import os
import struct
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
