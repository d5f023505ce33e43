#!/usr/bin/env python3
"""Runs one command inside a throw-away Linux guest and returns its output and
exit code.

The guest boots Debian's stock kernel (fetched with `apt-get download`,
unpacked with `dpkg -x` into a cache outside the source tree, never installed
on this machine) under QEMU, with a small busybox initramfs that loads the
virtio, 9p and overlay modules and the USB and HID modules the tests need
(dummy_hcd, libcomposite, usb_f_fs, uhid, hid_generic). The host's root
filesystem is shared read-only over 9p with a tmpfs overlay for writes, so the
guest runs the binaries and the Python of this machine at the same paths. The
command's standard output, standard error and exit code come back through a
second, writable 9p share (the console is only a boot log). The guest has no
network device.

    tests/vm/vm.py [options] -- COMMAND [ARG...]

Exit code: the command's own, or
    77   the guest cannot be run here (no QEMU, no static busybox, no kernel
         package); 1 instead when UPDATER_VM_REQUIRED=1
    124  the run did not end within --timeout (QEMU was killed)
    125  the guest booted or ended wrongly (console log printed)

Environment:
    UPDATER_VM_CACHE           cache directory (default $XDG_CACHE_HOME/updater-vm,
                               else ~/.cache/updater-vm)
    UPDATER_VM_KERNEL_PACKAGE  kernel package to fetch (default: the versioned
                               package linux-image-amd64 depends on)
    UPDATER_VM_ACCEL           tcg or kvm (default: kvm only when /dev/kvm opens
                               and the CPU flags show vmx or svm)
    UPDATER_VM_REQUIRED        1: a guest that cannot run is a failure, not a skip
"""

import argparse
import contextlib
import fcntl
import hashlib
import io
import lzma
import os
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

EXIT_SKIP = 77
EXIT_TIMEOUT = 124
EXIT_BROKEN = 125

# Modules loaded by the guest's init, in this order after their dependencies.
BASE_MODULES = ["virtio_pci", "9pnet_virtio", "9p", "overlay"]
USB_MODULES = ["dummy_hcd", "libcomposite", "usb_f_fs", "uhid", "hid_generic"]
MODULE_PARAMS = {"dummy_hcd": "num={udcs}"}

ROOT_TAG = "hostroot"
OUT_TAG = "vmout"


class Unavailable(Exception):
    """The guest cannot be run on this machine (a missing prerequisite)."""


def log(text):
    sys.stderr.write("vm: %s\n" % text)
    sys.stderr.flush()


def run_bounded(argv, timeout, **kwargs):
    """subprocess.run with a time-out and captured output; raises Unavailable
    with the command's error text when it fails."""
    try:
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, **kwargs)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Unavailable("%s: %s" % (argv[0], e))
    if proc.returncode != 0:
        raise Unavailable("%s failed (%d): %s" % (" ".join(argv), proc.returncode,
                                                 proc.stderr.decode("utf-8", "replace").strip()))
    return proc.stdout.decode("utf-8", "replace")


def cache_dir():
    d = os.environ.get("UPDATER_VM_CACHE")
    if not d:
        base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        d = os.path.join(base, "updater-vm")
    os.makedirs(d, exist_ok=True)
    return d


@contextlib.contextmanager
def cache_lock(directory, timeout=600):
    """Serialises the fetch and unpack of several runs sharing one cache."""
    with open(os.path.join(directory, ".lock"), "w") as f:
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise Unavailable("the cache %s stays locked" % directory)
                time.sleep(0.2)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def kernel_package():
    """The versioned kernel package that Debian's linux-image-amd64 points at."""
    name = os.environ.get("UPDATER_VM_KERNEL_PACKAGE")
    if name:
        return name
    out = run_bounded(["apt-cache", "depends", "linux-image-amd64"], 60)
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "Depends:" and parts[1].startswith("linux-image-") \
                and parts[1].endswith("-amd64"):
            return parts[1]
    raise Unavailable("apt-cache knows no kernel for linux-image-amd64 (apt-get update?)")


def cached_kernels(cache):
    """Complete kernel directories in the cache, newest first."""
    homes = [os.path.join(cache, d) for d in os.listdir(cache)
             if os.path.exists(os.path.join(cache, d, ".complete"))]
    return sorted(homes, key=lambda h: os.path.getmtime(os.path.join(h, ".complete")),
                  reverse=True)


def fetch_kernel(cache):
    """The kernel directory to boot: the package Debian ships now, fetched
    once; when it cannot be fetched (offline), the newest one in the cache."""
    try:
        return fetch_package(cache, kernel_package())
    except Unavailable as e:
        older = cached_kernels(cache)
        if not older:
            raise
        log("%s; using the cached %s" % (e, os.path.basename(older[0])))
        return older[0]


def fetch_package(cache, package):
    """Downloads and unpacks a kernel package once; returns its directory
    (with root/ holding the unpacked package and vmlinux the bare kernel).
    Kernels of other versions are removed from the cache once it is there."""
    home = os.path.join(cache, package)
    done = os.path.join(home, ".complete")
    if os.path.exists(done):
        return home
    with cache_lock(cache):
        if os.path.exists(done):
            return home
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        log("fetching %s into %s" % (package, home))
        try:
            unpack_package(home, package)
        except BaseException:
            shutil.rmtree(home, ignore_errors=True)
            raise
        with open(done, "w") as f:
            f.write(package + "\n")
        for other in cached_kernels(cache):
            if other != home:
                shutil.rmtree(other, ignore_errors=True)
    return home


def unpack_package(home, package):
    """apt-get download, dpkg -x, the bare kernel, the modules kept."""
    work = tempfile.mkdtemp(dir=home, prefix="download-")
    run_bounded(["apt-get", "download", "-q", package], 600, cwd=work)
    debs = [f for f in os.listdir(work) if f.endswith(".deb")]
    if len(debs) != 1:
        raise Unavailable("apt-get download left %r" % debs)
    root = os.path.join(home, "root")
    run_bounded(["dpkg", "-x", os.path.join(work, debs[0]), root], 600)
    shutil.rmtree(work)
    write_atomic(os.path.join(home, "vmlinux"), bare_kernel(root))
    # Only the modules a guest may load are kept; the rest is 400 MB.
    keep = set(module_order(root, BASE_MODULES + USB_MODULES))
    for top, _dirs, files in os.walk(os.path.join(root, "lib", "modules")):
        for f in files:
            if f.endswith(".ko") and module_name(f) not in keep:
                os.unlink(os.path.join(top, f))


def write_atomic(path, data):
    tmp = path + ".tmp%d" % os.getpid()
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def bare_kernel(root):
    """The uncompressed ELF kernel inside the package's bzImage. QEMU boots it
    through its PVH entry, which saves the decompression (seconds under TCG)."""
    boot = os.path.join(root, "boot")
    images = [f for f in os.listdir(boot) if f.startswith("vmlinuz-")]
    if len(images) != 1:
        raise Unavailable("no single vmlinuz in %s" % boot)
    with open(os.path.join(boot, images[0]), "rb") as f:
        image = f.read()
    start = image.find(b"\xfd7zXZ\x00")
    if start < 0:
        raise Unavailable("the kernel image is not XZ-compressed")
    decompressor = lzma.LZMADecompressor()
    elf = decompressor.decompress(image[start:])
    if not elf.startswith(b"\x7fELF"):
        raise Unavailable("the kernel image does not hold an ELF kernel")
    return elf


def module_name(filename):
    return os.path.basename(filename)[:-len(".ko")].replace("-", "_")


def modinfo_depends(path):
    """The depends= list of a module's .modinfo section (ELF64)."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

    def section(i):
        base = shoff + i * shentsize
        name, = struct.unpack_from("<I", data, base)
        offset, size = struct.unpack_from("<QQ", data, base + 0x18)
        return name, offset, size

    _, stroff, _ = section(shstrndx)
    for i in range(shnum):
        name, offset, size = section(i)
        if data[stroff + name:data.index(b"\0", stroff + name)] == b".modinfo":
            for entry in data[offset:offset + size].split(b"\0"):
                if entry.startswith(b"depends="):
                    value = entry[len(b"depends="):].decode()
                    return [d.replace("-", "_") for d in value.split(",") if d]
            return []
    return []


def module_paths(root):
    paths = {}
    for top, _dirs, files in os.walk(os.path.join(root, "lib", "modules")):
        for f in files:
            if f.endswith(".ko"):
                paths[module_name(f)] = os.path.join(top, f)
    return paths


def module_order(root, wanted):
    """The modules to load for `wanted`, dependencies first."""
    paths = module_paths(root)
    order = []

    def visit(name, depth=0):
        if name in order:
            return
        if name not in paths:
            raise Unavailable("kernel module %s is missing" % name)
        if depth > 32:
            raise Unavailable("module dependencies loop at %s" % name)
        for dep in modinfo_depends(paths[name]):
            visit(dep, depth + 1)
        order.append(name)

    for name in wanted:
        visit(name)
    return order


INIT = r"""#!/bin/busybox sh
# Guest init: mounts the host's root read-only under a tmpfs overlay, runs the
# command script in it, records its exit code in the output share, powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
arg() { sed -n "s/.*\bvm\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
out=$(arg out)
udcs=$(arg udcs)
while read -r name params; do
  insmod /modules/$name.ko $(echo "$params" | sed "s/{udcs}/$udcs/") ||
    echo "vm-init: insmod $name failed"
done < /modules/order
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot /lower &&
mount -t tmpfs -o mode=755 tmpfs /upper &&
mkdir -p /upper/u /upper/w &&
mount -t overlay overlay -o lowerdir=/lower,upperdir=/upper/u,workdir=/upper/w /newroot || {
  echo "vm-init: cannot mount the root"; poweroff -f; }
r=/newroot
mount -t proc proc $r/proc
mount -t sysfs sys $r/sys
mount -t devtmpfs dev $r/dev
mkdir -p $r/dev/pts $r/dev/shm
mount -t devpts devpts $r/dev/pts
mount -t tmpfs tmpfs $r/dev/shm
# /tmp stays the host's (written through the overlay): a checkout or build
# tree under /tmp must be visible to the guest.
mount -t tmpfs tmpfs $r/run
mount -t configfs configfs $r/sys/kernel/config
mkdir -p $r$out
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 vmout $r$out || {
  echo "vm-init: cannot mount the output share"; poweroff -f; }
echo "vm-init: running"
chroot $r /bin/sh $out/command.sh </dev/null >$r$out/stdout 2>$r$out/stderr
echo $? > $r$out/rc.tmp
mv $r$out/rc.tmp $r$out/rc
sync
poweroff -f
"""


def newc(entries):
    """A cpio archive (newc format) from (path, mode, data, rdev) tuples."""
    buf = io.BytesIO()
    for ino, (path, mode, data, rdev) in enumerate(entries + [("TRAILER!!!", 0, b"", (0, 0))]):
        name = path.encode() + b"\0"
        fields = (ino + 1, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name), 0)
        buf.write(b"070701" + b"".join(b"%08X" % v for v in fields) + name)
        buf.write(b"\0" * (-(110 + len(name)) % 4))
        buf.write(data)
        buf.write(b"\0" * (-len(data) % 4))
    return buf.getvalue()


def static_busybox():
    path = shutil.which("busybox") or "/bin/busybox"
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        raise Unavailable("no busybox (install busybox-static)")
    if b"/lib64/ld-linux" in data[:4096] or b"/lib/ld-linux" in data[:4096]:
        raise Unavailable("%s is not static (install busybox-static)" % path)
    return data


def initramfs(home):
    """Builds (once per content) the initramfs and returns its path."""
    root = os.path.join(home, "root")
    order = module_order(root, BASE_MODULES + USB_MODULES)
    paths = module_paths(root)
    busybox = static_busybox()
    entries = [(d, 0o40755, b"", (0, 0)) for d in
               ("bin", "dev", "proc", "sys", "lower", "upper", "newroot", "modules")]
    entries.append(("dev/console", 0o20600, b"", (5, 1)))
    entries.append(("bin/busybox", 0o100755, busybox, (0, 0)))
    entries.append(("init", 0o100755, INIT.encode(), (0, 0)))
    lines = ""
    for name in order:
        with open(paths[name], "rb") as f:
            entries.append(("modules/%s.ko" % name, 0o100644, f.read(), (0, 0)))
        lines += "%s %s\n" % (name, MODULE_PARAMS.get(name, ""))
    entries.append(("modules/order", 0o100644, lines.encode(), (0, 0)))
    archive = newc(entries)
    path = os.path.join(home, "initramfs-%s.cpio" % hashlib.sha256(archive).hexdigest()[:16])
    if not os.path.exists(path):
        write_atomic(path, archive)
        for old in os.listdir(home):  # made from an earlier init or busybox
            if old.startswith("initramfs-") and os.path.join(home, old) != path:
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(home, old))
    return path


def accelerator():
    choice = os.environ.get("UPDATER_VM_ACCEL")
    if choice:
        return choice
    # /dev/kvm may open on a host whose CPU cannot run a guest kernel (no
    # hardware virtualisation exposed): only the CPU flags tell.
    try:
        with open("/proc/cpuinfo") as f:
            flags = set(f.read().split())
    except OSError:
        flags = set()
    if ("vmx" in flags or "svm" in flags) and os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "kvm"
    return "tcg"


def qemu_argv(home, out, udcs, memory, smp):
    accel = accelerator()
    append = " ".join([
        "console=ttyS0", "quiet", "loglevel=4", "panic=-1", "rdinit=/init",
        "tsc=reliable", "mitigations=off", "vm.out=%s" % out, "vm.udcs=%d" % udcs])
    return [
        "qemu-system-x86_64",
        "-machine", "pc,accel=%s" % accel,
        "-cpu", "host" if accel == "kvm" else "max",
        "-m", str(memory), "-smp", str(smp),
        "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
        "-nic", "none",
        "-kernel", os.path.join(home, "vmlinux"),
        "-initrd", initramfs(home),
        "-append", append,
        "-serial", "file:%s" % os.path.join(out, "console.log"),
        "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
        "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=%s" % ROOT_TAG,
        "-fsdev", "local,id=vmout,path=%s,security_model=none,multidevs=remap" % out,
        "-device", "virtio-9p-pci,fsdev=vmout,mount_tag=%s" % OUT_TAG,
    ]


def command_script(argv, cwd, env):
    lines = ["export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
             "export HOME=/root LANG=C.UTF-8 UPDATER_IN_VM=1"]
    lines += ["export %s=%s" % (k, shlex.quote(v)) for k, v in env]
    lines += ["cd %s || exit 126" % shlex.quote(cwd), "exec " + shlex.join(argv)]
    return "\n".join(lines) + "\n"


def run(argv, timeout=300, cwd=None, env=(), udcs=4, memory=1024, smp=2, keep=None):
    """Boots the guest, runs argv in it, powers off. Returns (exit code,
    stdout bytes, stderr bytes, seconds). Raises Unavailable when the guest
    cannot be run here."""
    if not shutil.which("qemu-system-x86_64"):
        raise Unavailable("no qemu-system-x86_64 (install qemu-system-x86)")
    static_busybox()
    home = fetch_kernel(cache_dir())
    out = keep or tempfile.mkdtemp(prefix="updater-vm-")
    os.makedirs(out, exist_ok=True)
    try:
        with open(os.path.join(out, "command.sh"), "w") as f:
            f.write(command_script(argv, cwd or os.getcwd(), env))
        started = time.monotonic()
        proc = subprocess.Popen(qemu_argv(home, out, udcs, memory, smp),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)
        try:
            qemu_out, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate(timeout=30)
            qemu_out = None
        seconds = time.monotonic() - started

        def read(name):
            try:
                with open(os.path.join(out, name), "rb") as f:
                    return f.read()
            except OSError:
                return b""

        stdout, stderr = read("stdout"), read("stderr")
        if qemu_out is None:
            log("no end within %d s; QEMU killed" % timeout)
            sys.stderr.write(read("console.log").decode("utf-8", "replace")[-4000:])
            return EXIT_TIMEOUT, stdout, stderr, seconds
        rc = read("rc").strip()
        if not rc.isdigit():
            log("the guest ended without a result (QEMU exit %d)" % proc.returncode)
            sys.stderr.write(qemu_out.decode("utf-8", "replace")[-2000:])
            sys.stderr.write(read("console.log").decode("utf-8", "replace")[-4000:])
            return EXIT_BROKEN, stdout, stderr, seconds
        return int(rc), stdout, stderr, seconds
    finally:
        if not keep:
            shutil.rmtree(out, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--timeout", type=float, default=300, help="seconds for the whole run")
    p.add_argument("--cwd", help="working directory in the guest (default: this one)")
    p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    p.add_argument("--pass-env", action="append", default=[], metavar="NAME",
                   help="pass this variable of the current environment")
    p.add_argument("--udcs", type=int, default=4, help="dummy USB controllers (ports)")
    p.add_argument("--memory", type=int, default=1024, help="guest memory in MiB")
    p.add_argument("--smp", type=int, default=2)
    p.add_argument("--keep", help="keep the output share in this directory")
    p.add_argument("--fetch-only", action="store_true",
                   help="fetch the kernel and build the initramfs, do not boot")
    p.add_argument("command", nargs="*")
    a = p.parse_args()
    env = []
    for item in a.env:
        name, _, value = item.partition("=")
        env.append((name, value))
    for name in a.pass_env:
        if name in os.environ:
            env.append((name, os.environ[name]))
    required = os.environ.get("UPDATER_VM_REQUIRED") == "1"
    try:
        if a.fetch_only:
            home = fetch_kernel(cache_dir())
            print(initramfs(home))
            return 0
        if not a.command:
            p.error("no command")
        rc, stdout, stderr, seconds = run(a.command, a.timeout, a.cwd, env, a.udcs, a.memory,
                                          a.smp, a.keep)
    except Unavailable as e:
        log("cannot run a guest here: %s" % e)
        if required:
            log("UPDATER_VM_REQUIRED=1: failing")
            return 1
        return EXIT_SKIP
    sys.stdout.buffer.write(stdout)
    sys.stdout.flush()
    sys.stderr.buffer.write(stderr)
    log("guest run took %.1f s, exit code %d" % (seconds, rc))
    return rc


if __name__ == "__main__":
    sys.exit(main())
