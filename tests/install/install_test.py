#!/usr/bin/env python3
"""cmake --install of the build tree into a fresh prefix: exactly the tools,
rules, pages, completion, unit and package documents, nothing of tests; the
stand-ins only when the tools component is asked for; the binaries run from
there.

    install_test.py BUILD_DIR
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

BUILD = sys.argv[1]
MAIN = {
    "bin/Updater",
    "bin/lvctl",
    "lib/udev/rules.d/70-lumivance.rules",
    "lib/systemd/system/lvctl-serve@.service",
    "share/bash-completion/completions/Updater",
    "share/bash-completion/completions/lvctl",
    "share/man/man1/Updater.1.gz",
    "share/man/man1/lvctl.1.gz",
    "share/doc/lumivance-updater/copyright",
    "share/doc/lumivance-updater/changelog.gz",
}
# The stand-ins this tree builds (UPDATER_SKIP_TOOLS may leave some out).
TOOLS = {"libexec/lumivance-updater/" + t
         for t in ("simulator", "update_server", "birdtool", "lpcrom", "imx_rom")
         if os.path.isdir(os.path.join(BUILD, "tools", t))} | {
    "share/doc/lumivance-updater-tools/copyright",
    "share/doc/lumivance-updater-tools/changelog.gz",
}


def install(prefix, *extra):
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix, *extra], check=True,
                   capture_output=True, timeout=60)
    found = set()
    for root, _, files in os.walk(prefix):
        found.update(os.path.relpath(os.path.join(root, f), prefix) for f in files)
    return found


class Install(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_default_install_holds_the_tools_and_their_files(self):
        prefix = os.path.join(self.tmp.name, "usr")
        self.assertEqual(install(prefix), MAIN)
        unit = open(os.path.join(prefix, "lib/systemd/system/lvctl-serve@.service")).read()
        self.assertRegex(unit, r"(?m)^ExecStart=" + re.escape(prefix) + r"/bin/lvctl -d %i serve ")
        for path in ("bin/Updater", "bin/lvctl"):
            self.assertTrue(os.access(os.path.join(prefix, path), os.X_OK), path)

    def test_tools_component_holds_the_stand_ins_only(self):
        prefix = os.path.join(self.tmp.name, "opt")
        self.assertEqual(install(prefix, "--component", "tools"), TOOLS)

    def test_installed_binaries_run(self):
        prefix = os.path.join(self.tmp.name, "p")
        install(prefix)
        version = re.search(r"project\(Updater VERSION ([0-9.]+)",
                            open(self.source_cmakelists()).read()).group(1)
        r = subprocess.run([os.path.join(prefix, "bin/lvctl"), "--version"], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(version, r.stdout)
        r = subprocess.run([os.path.join(prefix, "bin/Updater"), "--help"], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Version: " + version, r.stdout)

    @staticmethod
    def source_cmakelists():
        cache = open(os.path.join(BUILD, "CMakeCache.txt")).read()
        source = re.search(r"(?m)^Updater_SOURCE_DIR:STATIC=(.*)$", cache).group(1)
        return os.path.join(source, "CMakeLists.txt")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
