#!/usr/bin/env python3
"""Checks the man pages built from dist/man: they render without a warning,
and every option and command the tools' own help lists appears in them, so
the pages cannot fall behind the command lines unnoticed.

    man_test.py UPDATER LVCTL MANDIR
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

UPDATER, LVCTL, MANDIR = sys.argv[1:4]
TOKEN = re.compile(r"(?<![\w-])--?[A-Za-z][\w-]*")


def run(argv, env):
    return subprocess.run(argv, capture_output=True, text=True, timeout=30, env=env)


def rendered(page):
    """The page as a reader sees it, without formatting."""
    out = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", os.path.join(MANDIR, page)],
                         capture_output=True, text=True, timeout=30, check=True).stdout
    return out


def mentions(text, word):
    return re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text) is not None


def updater_options(env):
    # The extended help (-X) lists every option; sample lines start at column 0.
    r = run([UPDATER, "-X", "1", "-h"], env)
    text = r.stdout + r.stderr  # the usage text goes to standard error
    found = set()
    for line in text.splitlines():
        if re.match(r"^\s+-", line):
            found.update(TOKEN.findall(re.split(r"\s-\s", line, maxsplit=1)[0]))
    return found


def cli11_sections(text):
    """Options and subcommands of one CLI11 help text."""
    options, commands, section = set(), [], None
    for line in text.splitlines():
        if line in ("Options:", "Subcommands:"):
            section = line
            continue
        if section == "Options:" and re.match(r"^  -", line):
            head = re.split(r"\s{2,}", line.strip())[0]
            options.update(TOKEN.findall(head.split(" Excludes:")[0]))
        elif section == "Subcommands:" and re.match(r"^  \w", line):
            commands.append(line.split()[0])
    return options, commands


def lvctl_words(env):
    """(command path, option or command) for everything lvctl's help lists."""
    words, pending = [], [[]]
    while pending:
        path = pending.pop()
        options, commands = cli11_sections(run([LVCTL, *path, "--help"], env).stdout)
        words += [(path, o) for o in options]
        for c in dict.fromkeys(commands):
            words.append((path, c))
            pending.append(path + [c])
    return words


class ManPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory()
        cls.env = dict(os.environ, HOME=cls.home.name)

    @classmethod
    def tearDownClass(cls):
        cls.home.cleanup()

    def test_pages_render_without_warnings(self):
        for page in ("Updater.1", "lvctl.1"):
            with self.subTest(page=page):
                r = subprocess.run(["groff", "-ww", "-man", "-z", os.path.join(MANDIR, page)],
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                text = rendered(page)
                for section in ("SYNOPSIS", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
                                "EXAMPLES"):
                    self.assertIn("\n" + section + "\n", text)

    def test_every_updater_option_is_documented(self):
        options = updater_options(self.env)
        # A help text the parse no longer understands must not pass silently.
        self.assertTrue({"-D", "-U", "-d", "-i", "-X", "--https"} <= options, options)
        text = rendered("Updater.1")
        missing = sorted(o for o in options if not mentions(text, o))
        self.assertEqual(missing, [], "options in Updater's help but not in Updater(1)")

    def test_every_lvctl_option_and_command_is_documented(self):
        words = lvctl_words(self.env)
        found = {w for _, w in words}
        self.assertTrue({"-d", "--direct", "list", "serve", "update", "--dry-run", "write"} <= found,
                        found)
        text = rendered("lvctl.1")
        missing = sorted({" ".join(p + [w]) for p, w in words if not mentions(text, w)})
        self.assertEqual(missing, [], "options and commands in lvctl's help but not in lvctl(1)")

    def test_files_name_the_store_keys_and_locks(self):
        for page in ("Updater.1", "lvctl.1"):
            text = rendered(page)
            for path in (".morvanex/updater", ".morvanex/keys", "/run/lock/lumivance-update-",
                         "70-lumivance.rules"):
                with self.subTest(page=page, path=path):
                    self.assertIn(path, text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
