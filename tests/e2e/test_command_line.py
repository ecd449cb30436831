"""End-to-end tests of attrbyte's command line: arguments to command tail, names as typed, host
paths, host options, exit statuses and the reasons on stderr.

    ATTRBYTE=build/attrbyte python3 tests/e2e/test_command_line.py
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from attrbyte_e2e import ATTRBYTE, DISPLAY_ERROR, IPE, UPDATE_ERROR, as_user, current, needs_root, new

NAME = "user.DOSATTRIB"


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="attrbyte-cli-")
        os.chmod(self.dir, 0o755)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def file(self, name, content=b"x"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def run_attrbyte(self, *args, user=None):
        command = as_user(user, args) if user else [ATTRBYTE, *args]
        p = subprocess.run(command, cwd=self.dir, capture_output=True, timeout=30)
        return p.returncode, p.stdout, p.stderr

    def assertRun(self, args, status, out):
        code, stdout, _ = self.run_attrbyte(*args)
        self.assertEqual((code, stdout), (status, out), args)

    def test_messages_and_exit_statuses(self):
        self.file("f")
        self.assertRun([], 2, IPE)
        self.assertRun(["/NOMSG"], 2, IPE)
        self.assertRun(["f", "121"], 2, IPE)
        self.assertRun(["f", "XY"], 2, IPE)
        self.assertRun(["f", ""], 2, IPE)          # an empty attribute value changes nothing
        self.assertRun(["--tail= F,,"], 2, IPE)
        self.assertRun(["missing"], 1, DISPLAY_ERROR)
        self.assertRun(["missing", "21"], 1, UPDATE_ERROR)
        self.assertRun(["f", "08"], 1, UPDATE_ERROR)  # a bit that cannot be set
        self.assertRun(["f", "10"], 1, UPDATE_ERROR)
        self.assertRun(["f", "80", "/nomsg"], 1, UPDATE_ERROR)
        self.assertRun(["f\t", "21"], 2, IPE)  # a tab would be read as a blank: another file
        self.assertRun(["f"], 0, current(0))
        with self.assertRaises(OSError):
            os.getxattr(os.path.join(self.dir, "f"), NAME)  # nothing was written
        code, _, err = self.run_attrbyte()
        self.assertIn(b"--help", err)

    def test_quoting_and_case(self):
        self.file("README.md")
        self.file("My Notes.txt")
        self.file("twin.txt")
        self.file("TWIN.txt")
        self.assertRun(["readme.md"], 0, current(0))
        self.assertRun(["My Notes.txt", "1"], 0, new(1))
        self.assertRun(["'My Notes.txt'"], 0, current(1))
        self.assertRun(["my notes.txt"], 0, current(1))
        self.assertRun(["twin.txt"], 1, DISPLAY_ERROR)  # TWIN.TXT: two candidates, no guess
        self.assertRun(["'twin.txt'"], 0, current(0))   # the exact name
        self.assertRun(["'TWIN.txt'", "2"], 0, new(2))
        self.assertRun(["'twin.txt'"], 0, current(0))

    def test_tail_option(self):
        self.file("F")
        self.assertRun(["--tail", " f 21 /nomsg"], 0, b"")
        self.assertRun(["--tail= f"], 0, current(0x21))
        code, out, err = self.run_attrbyte("--tail= f", "extra")
        self.assertEqual((code, out), (2, b""))
        self.assertIn(b"--tail", err)

    def test_explain(self):
        code, out, _ = self.run_attrbyte("--explain", "a.b", "/X")
        self.assertEqual(code, 2)
        lines = out.split(b"\n")
        self.assertEqual(lines[:4], [b"tail:  a.b /X", b"result: 12 PR_NO_MATCH", b"error_column: 5",
                                     b"values_stored: 1"])
        self.assertEqual(lines[4], b"file_name: 41 2E 42" + b" 00" * 60)
        self.assertEqual(lines[5:7], [b"attribute_value: 00 00 00 00 00", b"message_switch: 01"])
        self.assertEqual(lines[7], b" " * 10 + b"^")
        code, out, _ = self.run_attrbyte("--explain", "x", "2f", "/nomsg")
        self.assertEqual(code, 0)
        self.assertNotIn(b"error_column", out)
        self.assertIn(b"attribute_value: 01 01 20 00 2F\nmessage_switch: 00\n", out)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "X")))

    def test_help_version_and_usage(self):
        code, out, _ = self.run_attrbyte("--help")
        self.assertEqual(code, 0)
        for text in (b"Usage: attrbyte", b"read only", b"archive", b"Exit status", b"user.DOSATTRIB"):
            self.assertIn(text, out)
        code, out, _ = self.run_attrbyte("--version")
        self.assertEqual(code, 0)
        self.assertRegex(out, rb"^attrbyte \d+\.\d+\.\d+\n$")
        for bad in (["--nope"], ["--drive"], ["--drive", "1=/"], ["--drive", "X=/nonexistent"]):
            code, out, err = self.run_attrbyte(*bad)
            self.assertEqual((code, out), (2, b""), bad)
            self.assertIn(b"attrbyte:", err)
        self.file("--help")
        self.assertRun(["--", "--help"], 0, current(0))  # after "--" it is a file

    def test_tail_limit(self):
        name = "n" * 60
        self.file(name.upper())
        self.assertRun([name, "2", "/NOMSG"], 0, b"")
        longest = " " + "x" * 125
        self.assertEqual(len(longest), 126)
        self.assertRun(["--tail=" + longest], 2, IPE)  # fits, but 125 characters is no file name
        self.assertRun(["--tail=" + longest + "x"], 2, IPE)
        code, out, err = self.run_attrbyte("--tail= " + name + " 21" + " " * 70)
        self.assertEqual((code, out), (2, IPE))
        self.assertIn(b"126", err)
        self.assertRun([name], 0, current(2))  # nothing was done


if __name__ == "__main__":
    unittest.main()
