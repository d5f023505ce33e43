"""The store and keys of a user whose home in the user database does not
exist (uid 65534, home /nonexistent) but whose HOME is writable: everything
goes under HOME with one hint line; a store that cannot be made says why and
names -i. Runs as root, dropping to uid 65534 with setpriv, each run inside a
private network namespace."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import lvtest

SERIAL = "40F5849A"
NOBODY = 65534


def lvctl_bin():
    return os.path.join(lvtest.build_dir(), "lvctl", "lvctl")


@unittest.skipUnless(lvtest.PrivateNetwork.available() and shutil.which("setpriv"),
                     "needs root, iproute2 and setpriv")
class HomeForEveryUser(lvtest.ClassResources):
    @classmethod
    def _setup(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lvhome-")
        cls.released_at_end(lambda: shutil.rmtree(cls.tmp, ignore_errors=True))
        os.chmod(cls.tmp, 0o755)
        root = os.path.join(cls.tmp, "server")
        os.makedirs(os.path.join(root, SERIAL))
        lvtest.make_bird(os.path.join(root, SERIAL, "1234.bird"), 1234, "2.12.2")
        with open(os.path.join(root, SERIAL, "firmware.txt"), "w") as f:
            f.write("fw\n")
        net = lvtest.PrivateNetwork().__enter__()
        cls.released_at_end(lambda: net.__exit__(None, None, None))
        cls.net = net
        cls.server = lvtest.start_update_server(root, os.path.join(cls.tmp, "server.log"),
                                                max_seconds=250, prefix=net.host_prefix)
        cls.released_at_end(cls.server.stop)

    def home(self, owner=NOBODY):
        """A fresh home directory owned by `owner`."""
        d = tempfile.mkdtemp(dir=self.tmp)
        os.chown(d, owner, owner)
        return d

    def run_as_nobody(self, argv, home, mount_read_only=None):
        """argv as uid/gid 65534 without groups, HOME=home, in the private
        network; with mount_read_only, a read-only tmpfs there first (in a
        mount namespace of the run's own)."""
        inner = ["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups",
                 "--"] + [str(a) for a in argv]
        if mount_read_only:
            inner = ["unshare", "-m", "sh", "-c",
                     'mount -t tmpfs -o ro none "$0" && exec "$@"', mount_read_only] + inner
        env = dict(os.environ, HOME=home)
        r = subprocess.run(self.net.host_prefix + inner, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, env=env, timeout=60)
        return r.returncode, r.stdout, r.stderr

    @staticmethod
    def hints(err):
        return [line for line in err.splitlines() if line.startswith("hint: ")]

    def test_store_and_keys_go_under_home(self):
        home = self.home()
        rc, out, err = self.run_as_nobody(
            [lvtest.updater_bin(), "-G", "-d", SERIAL, "-u", self.server.url], home)
        self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.isfile(os.path.join(home, ".morvanex/updater", SERIAL,
                                                    "1234.bird")))
        hints = self.hints(err)
        self.assertEqual(len(hints), 1, err)
        self.assertIn("/nonexistent does not exist", hints[0])
        self.assertIn("HOME (%s)" % home, hints[0])

        # The next run finds what the first one stored.
        rc, out, err = self.run_as_nobody([lvtest.updater_bin(), "-L", "-d", SERIAL], home)
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"(?m)^1234\s+2\.12\.2")

        rc, out, err = self.run_as_nobody([lvctl_bin(), "keys"], home)
        self.assertEqual(rc, 0, err)
        keys = json.loads(out)
        self.assertEqual(keys["certificate"], os.path.join(home, ".morvanex/keys/local.cert"))
        self.assertTrue(os.path.isfile(keys["certificate"]))

    def test_a_store_that_cannot_be_made_says_why(self):
        locked = self.home(owner=0)  # root's: uid 65534 cannot write into it
        plain_file = os.path.join(self.home(), "file")
        open(plain_file, "w").close()
        read_only = self.home()
        cases = [
            # (what, argv after the binary, HOME, read-only mount, message, hint words)
            ("neither home writable", ["-L", "-d", SERIAL], locked, None,
             "Could not find updater directory at /nonexistent/.morvanex/updater",
             ["cannot create /nonexistent: Permission denied", "-i DIR"]),
            ("-i on a read-only file system", ["-L", "-d", SERIAL, "-i", read_only + "/x"],
             self.home(), read_only,
             "Could not find updater directory at %s/x/updater" % read_only,
             [read_only + " is on a read-only file system", "-i DIR"]),
            ("-i below a file", ["-L", "-d", SERIAL, "-i", plain_file], self.home(), None,
             "Could not find updater directory at %s/updater" % plain_file,
             [plain_file + " exists and is not a directory"]),
        ]
        for what, args, home, ro, message, words in cases:
            with self.subTest(what):
                rc, out, err = self.run_as_nobody([lvtest.updater_bin()] + args, home, ro)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                hints = self.hints(err)
                self.assertEqual(len(hints), 1, err)
                for w in words:
                    self.assertIn(w, hints[0])

    def test_lvctl_update_says_why_its_store_cannot_be_made(self):
        read_only = self.home()
        rc, out, err = self.run_as_nobody(
            [lvctl_bin(), "update", "--dry-run", "-d", SERIAL, "-i", read_only + "/x"],
            self.home(), read_only)
        self.assertEqual(rc, 1, err)
        self.assertIn("%s is on a read-only file system" % read_only, err)
        self.assertIn("-i DIR", err)


if __name__ == "__main__":
    unittest.main()
