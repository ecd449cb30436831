"""End-to-end tests of attrbyte's command line: arguments to command tail, names as typed, host
paths, host options, exit statuses and the reasons on stderr.

    ATTRBYTE=build/attrbyte python3 tests/e2e/test_command_line.py
"""

import os
import pty
import subprocess
import unittest

from attrbyte_e2e import (ATTRBYTE, DISPLAY_ERROR, IPE, UPDATE_ERROR, InTemporaryDirectory, current,
                          new)

NAME = "user.DOSATTRIB"


class CommandLine(InTemporaryDirectory):

    def assertFails(self, args, status, out, reason):
        """The command's line on stdout, exactly one reason line on stderr."""
        code, stdout, stderr = self.run_attrbyte(*args)
        self.assertEqual((code, stdout, stderr), (status, out, reason), args)

    def test_messages_exit_statuses_and_reasons(self):
        self.file("F")
        for args, status, out, reason in (
            ([], 2, IPE, b"attrbyte: no file given; try 'attrbyte --help'\n"),
            (["/NOMSG"], 2, IPE, b"attrbyte: no file given; try 'attrbyte --help'\n"),
            (["F", "121"], 2, IPE,
             b"attrbyte: '121' is more than one byte: a byte is 00 to FF (PR_NO_ROOM at column 3)\n"),
            (["F", ""], 2, IPE, b"attrbyte: the attribute value is empty\n"),
            (["--tail= F,,"], 2, IPE, b"attrbyte: the attribute value is empty\n"),
            # After the file, signs and letters are a relative change; any other letter is refused.
            (["F", "+RX"], 2, IPE,
             b"attrbyte: +RX: 'X' is no attribute letter; the letters are R (read only),"
             b" H (hidden), S (system) and A (archive)\n"),
            (["F", "21", "+R"], 2, b"",
             b"attrbyte: give an attribute byte or changes such as +R, not both;"
             b" try 'attrbyte --help'\n"),
            (["F", "0x21"], 2, IPE,
             b"attrbyte: '0x21' is no attribute byte; the attribute is one byte in hexadecimal,"
             b" e.g. 21 for read only and archive (01 read only, 02 hidden, 04 system, 20 archive)"
             b" (PR_BAD_VALUE at column 3)\n"),
            (["missing"], 1, DISPLAY_ERROR, b"attrbyte: missing: no such file\n"),
            (["missing", "21"], 1, UPDATE_ERROR, b"attrbyte: missing: no such file\n"),
            (["nodir/f"], 1, DISPLAY_ERROR, b"attrbyte: nodir/f: no such directory\n"),
            (["F/G"], 1, DISPLAY_ERROR, b"attrbyte: F/G: not a directory\n"),
            (["F", "10"], 1, UPDATE_ERROR, b"attrbyte: F: only 01 (read only), 02 (hidden),"
             b" 04 (system) and 20 (archive) can be set\n"),
            # A file name's tab reaches the command through a stand-in; another argument's cannot.
            (["F\t", "21"], 1, UPDATE_ERROR, b"attrbyte: F\\x09: no such file\n"),
            (["F", "2\t"], 2, IPE,
             b"attrbyte: an argument holds a tab, which a command tail cannot carry\n"),
            (["F", "21", "/NOMGS"], 2, IPE,
             b"attrbyte: '/NOMGS' is neither /MSG nor /NOMSG, and no file or directory of that name"
             b" exists (PR_NO_MATCH at column 6)\n"),
            # Control characters never reach the terminal: a planted name may hold escapes, C0
            # or C1 (U+009B is CSI), or bytes that are no UTF-8; the rest of UTF-8 passes.
            (["a\x1b[31m"], 1, DISPLAY_ERROR, b"attrbyte: a\\x1B[31m: no such file\n"),
            ([b"\xc2\x9b1m".decode("utf-8", "surrogateescape")], 1, DISPLAY_ERROR,
             b"attrbyte: \\xC2\\x9B1m: no such file\n"),
            ([b"CAF\xc3\x89\x9b".decode("utf-8", "surrogateescape")], 1, DISPLAY_ERROR,
             b"attrbyte: CAF\xc3\x89\\x9B: no such file\n"),
            (["Q:\\F"], 1, DISPLAY_ERROR, b"attrbyte: Q:\\F: drive Q: is not mapped (--drive Q=PATH)\n"),
        ):
            self.assertFails(args, status, out, reason)
        for bits in ("08", "40", "80"):
            self.assertFails(["F", bits, "/nomsg"], 1, UPDATE_ERROR, b"attrbyte: F: only 01 (read only),"
                             b" 02 (hidden), 04 (system) and 20 (archive) can be set\n")
        self.assertRun(["F"], 0, current(0))
        with self.assertRaises(OSError):
            os.getxattr(os.path.join(self.dir, "F"), NAME)  # nothing was written

    def test_names_reach_the_service_as_typed(self):
        self.file("README.md")
        self.file("My Notes.txt")
        self.file("notes.txt")
        self.file("NOTES.TXT")
        self.assertRun(["readme.md"], 0, current(0))   # the one name equal ignoring case
        self.assertRun(["My Notes.txt", "1"], 0, new(1))
        self.assertRun(["'My Notes.txt'"], 0, current(1))
        self.assertRun(["my notes.txt"], 0, current(1))
        # Case twins: the spelling typed is taken first, on the command line or quoted.
        self.assertRun(["notes.txt", "21"], 0, new(0x21))
        self.assertRun(["NOTES.TXT"], 0, current(0))
        self.assertRun(["'notes.txt'"], 0, current(0x21))
        self.assertEqual(os.getxattr(os.path.join(self.dir, "notes.txt"), NAME)[12], 0x21)
        with self.assertRaises(OSError):
            os.getxattr(os.path.join(self.dir, "NOTES.TXT"), NAME)
        # Through --tail, unquoted text is upper-cased on its way: its case says nothing, so twins
        # are refused, even the one spelt as it arrived.
        for tail in (" notes.txt 2", " NOTES.TXT 2"):
            self.assertFails(["--tail=" + tail], 1, UPDATE_ERROR,
                             b"attrbyte: NOTES.TXT: 2 names match: NOTES.TXT, notes.txt\n")
        self.assertRun(["--tail= 'NOTES.TXT' 2"], 0, new(2))
        self.assertRun(["notes.txt"], 0, current(0x21))
        self.assertRun(["Notes.Txt"], 1, DISPLAY_ERROR)  # neither is spelt so: no guess

    def test_one_argument_is_one_parameter(self):
        self.file("a.txt")
        odd = self.file("'a.txt' 0")
        self.assertRun(["'a.txt' 0", "1"], 0, new(1))
        self.assertEqual(os.getxattr(odd, NAME)[12], 1)
        with self.assertRaises(OSError):
            os.getxattr(os.path.join(self.dir, "a.txt"), NAME)  # a.txt was left alone
        self.file("++")
        self.assertRun(["++", "2"], 0, new(2))
        self.file("x=1")
        self.assertRun(["x=1"], 0, current(0))

    def test_tail_option(self):
        self.file("F")
        self.assertRun(["--tail", " f 21 /nomsg"], 0, b"")
        self.assertRun(["--tail= f"], 0, current(0x21))
        code, out, err = self.run_attrbyte("--tail= f", "extra")
        self.assertEqual((code, out), (2, b""))
        self.assertIn(b"--tail", err)

    def test_explain(self):
        code, out, _ = self.run_attrbyte("--explain", "A.B", "/X")
        self.assertEqual(code, 2)
        lines = out.split(b"\n")
        # The caret stands under the column, directly below the tail.
        self.assertEqual(lines[:5], [b"tail:  A.B /X", b" " * 10 + b"^", b"result: 12 PR_NO_MATCH",
                                     b"error_column: 5", b"values_stored: 1"])
        self.assertEqual(lines[5], b"file_name: 41 2E 42" + b" 00" * 60)
        self.assertEqual(lines[6:8], [b"attribute_value: 00 00 00 00 00", b"message_switch: 01"])
        code, out, _ = self.run_attrbyte("--explain", "x", "2f", "/nomsg")
        self.assertEqual(code, 0)
        self.assertNotIn(b"error_column", out)
        self.assertIn(b"tail:  'x' 2f /nomsg\n", out)
        self.assertIn(b"attribute_value: 01 01 20 00 2F\nmessage_switch: 00\n", out)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "X")))
        code, out, _ = self.run_attrbyte("--explain", "\x1b[2J")
        self.assertTrue(out.startswith(b"tail:  \\x1B[2J\n"), out)

    def test_help_version_and_usage(self):
        for flag in ("--help", "-h"):
            code, out, _ = self.run_attrbyte(flag)
            self.assertEqual(code, 0)
            for text in (b"Usage: attrbyte", b"read only", b"archive", b"Exit status", b"user.DOSATTRIB"):
                self.assertIn(text, out)
        for flag in ("--version", "-V"):
            code, out, _ = self.run_attrbyte(flag)
            self.assertEqual(code, 0)
            self.assertRegex(out, rb"^attrbyte \d+\.\d+\.\d+\n$")
        for bad in (["--nope"], ["--drive"], ["--drive", "1=/"], ["--drive", "X=/nonexistent"],
                    ["-x"], ["-rq", "f"], ["-"]):
            code, out, err = self.run_attrbyte(*bad)
            self.assertEqual((code, out), (2, b""), bad)
            self.assertTrue(err.startswith(b"attrbyte: "), bad)
        self.file("--help")
        self.file("-x")
        self.assertRun(["--", "--help"], 0, current(0))  # after "--" it is a file
        self.assertRun(["--", "-x", "2"], 0, new(2))
        self.assertRun(["--explain", "--", "-x"], 0, b"tail:  '-x'\nresult: 0 PR_OK\n"
                       b"values_stored: 1\nfile_name: 2D 78" + b" 00" * 61 +
                       b"\nattribute_value: 00 00 00 00 00\nmessage_switch: 01\n"
                       b"attributes in: samba (user.DOSATTRIB)\n")

    def test_lost_output_is_a_failure(self):
        self.file("f")
        with open("/dev/full", "wb") as full:
            p = subprocess.run([ATTRBYTE, "f"], cwd=self.dir, stdout=full, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, b"attrbyte: cannot write the output: No space left on device\n")
        p = subprocess.run(["sh", "-c", 'exec >&-; "$0" f', ATTRBYTE], cwd=self.dir,
                           capture_output=False, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"cannot write the output", p.stderr)
        p = subprocess.run([ATTRBYTE, "f", "/nomsg"], cwd=self.dir, stdout=open("/dev/full", "wb"))
        self.assertEqual(p.returncode, 0)  # nothing to write, nothing lost

    def test_a_terminal_gets_each_line_as_it_is_made(self):
        """On a terminal the output goes line by line: each file's line comes before the reason
        of a later file, which stderr writes at once."""
        self.file("f")
        self.file("g")
        leader, follower = pty.openpty()
        try:
            p = subprocess.Popen([ATTRBYTE, "--format=line", "f", "missing", "g"], cwd=self.dir,
                                 stdin=subprocess.DEVNULL, stdout=follower, stderr=follower)
            os.close(follower)
            seen = b""
            while True:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # EIO: the program has ended and its terminal is closed
                    break
                if not chunk:
                    break
                seen += chunk
            self.assertEqual(p.wait(timeout=30), 1)
        finally:
            os.close(leader)
        self.assertEqual(seen, b"00 f\r\nattrbyte: missing: no such file\r\n00 g\r\n")

    def test_host_paths(self):
        deep = os.path.join(self.dir, "a directory with blanks " + "d" * 30, "and another one, longer",
                            "Sub Dir")
        os.makedirs(deep)
        target = os.path.join(deep, "Notes File.txt")
        with open(target, "w") as f:
            f.write("x")
        self.assertGreater(len(target), 100)
        self.assertRun([target, "21"], 0, new(0x21))
        self.assertEqual(os.getxattr(target, NAME)[12], 0x21)
        self.assertRun([target], 0, current(0x21))
        # Every component is looked up as typed first, then ignoring case, however long the path.
        self.assertRun([os.path.join(deep, "NOTES FILE.TXT")], 0, current(0x21))
        self.assertRun([target.upper().replace(self.dir.upper(), self.dir)], 0, current(0x21))
        self.assertRun([deep + "/", "/NOMSG"], 0, b"")
        self.assertRun([deep + "/.", "/nom"], 0, b"")
        self.assertRun([deep + "/../Sub Dir/Notes File.txt"], 0, current(0x21))
        code, out, _ = self.run_attrbyte("--explain", target, "/NOMSG")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith(b"tail:  'Notes File.txt' /NOMSG\ndirectory: " +
                                       deep.encode() + b"\n"), out)
        # A relative path longer than the command can carry is taken from its directory too.
        relative = os.path.relpath(target, self.dir)
        self.assertGreater(len(relative), 63)
        self.assertRun([relative], 0, current(0x21))
        # Switches are the command's; "/X" is no host path.
        self.assertRun([target, "/M"], 0, current(0x21))
        self.assertFails(["/X"], 2, IPE, b"attrbyte: '/X' is neither /MSG nor /NOMSG, and no file or"
                         b" directory of that name exists (PR_NO_MATCH at column 1)\n")
        self.assertFails(["/"], 1, DISPLAY_ERROR, b"attrbyte: /: the root directory has no attributes\n")
        missing = os.path.join(self.dir, "nowhere", "f.txt")
        self.assertFails([missing], 1, DISPLAY_ERROR,
                         b"attrbyte: " + missing.encode() + b": no such directory\n")
        long_last = os.path.join(self.dir, "x" * 64)
        self.assertFails([long_last], 1, DISPLAY_ERROR,
                         b"attrbyte: " + long_last.encode() + b": no such file\n")

    def test_dot_steps_on_the_current_drive_are_the_kernels(self):
        # ".." of a linked directory is its target's parent, as for every Unix tool, whatever the
        # length of the path; a separator or "." after a file asks for a directory.
        far = os.path.join(self.dir, "far")
        os.makedirs(os.path.join(far, "deep"))
        os.mkdir(os.path.join(self.dir, "here"))
        os.symlink(os.path.join(far, "deep"), os.path.join(self.dir, "here", "dl"))
        near = self.file(os.path.join("here", "target"))
        remote = self.file(os.path.join("far", "target"))
        self.assertRun(["here/dl/../target", "2", "/nomsg"], 0, b"")
        self.assertEqual(os.getxattr(remote, NAME)[12], 2)
        with self.assertRaises(OSError):
            os.getxattr(near, NAME)
        padded = "./" * 30 + "here/dl/../target"
        self.assertRun([padded], 0, current(2))
        self.assertRun([os.path.join(self.dir, "here/dl/../target")], 0, current(2))
        self.file("F.TXT")
        for path, reason in (("F.TXT/", b"not a directory"), ("F.TXT/.", b"not a directory"),
                             ("F.TXT/..", b"not a directory"), ("here/none/..", b"no such directory")):
            self.assertFails([path, "1"], 1, UPDATE_ERROR, b"attrbyte: " + path.encode() + b": " +
                             reason + b"\n")
        self.assertRun(["here/", "/nomsg"], 0, b"")
        self.assertRun(["here/."], 0, current(0x10))
        self.assertRun(["here/.."], 0, current(0x10))

    def test_a_long_path_on_a_drive(self):
        root = os.path.join(self.dir, "drive")
        deep = os.path.join(root, "FIRST_LONG_DIRECTORY", "SECOND_LONG_DIRECTORY", "THIRD_ONE")
        os.makedirs(deep)
        with open(os.path.join(deep, "FILE.TXT"), "w") as f:
            f.write("x")
        path = r"X:\FIRST_LONG_DIRECTORY\SECOND_LONG_DIRECTORY\THIRD_ONE\FILE.TXT"
        self.assertGreater(len(path), 63)
        self.assertRun(["--drive", "X=" + root, path, "4"], 0, new(4))
        code, out, _ = self.run_attrbyte("--drive", "X=" + root, "--explain", path)
        self.assertTrue(out.startswith(b"tail:  X:FILE.TXT\ndirectory: X:\\FIRST_LONG_DIRECTORY"
                                       b"\\SECOND_LONG_DIRECTORY\\THIRD_ONE\n"), out)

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
