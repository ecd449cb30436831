"""End-to-end tests of what attrbyte says when a command line is wrong: each reason in plain words
with the parser's result kept at the end, the nearest option, network paths, the JSON form's
failures, and what it tells of dot files.

    ATTRBYTE=build/attrbyte python3 tests/e2e/test_reasons.py
"""

import json
import os
import unittest

from attrbyte_e2e import IPE, InTemporaryDirectory, samba_stored

HINT = (b" is no attribute byte (00 to FF in hexadecimal, e.g. 21); several files are given after"
        b" changes (attrbyte +R FILE...), with --set=BYTE FILE... or with --format=line FILE...")


class Reasons(InTemporaryDirectory):

    def test_wrong_attributes_and_switches_in_plain_words(self):
        self.file("f")
        self.file("my notes.txt")
        # The column counts in the arguments as typed, blanks between them, no quotes added.
        for args, reason in (
            (["f", "R"], b"'R' is no attribute byte: to set read only, use +R (PR_BAD_VALUE at column 3)"),
            (["f", "rh"], b"'rh' is no attribute byte: to set read only and hidden, use +R +H"
                          b" (PR_BAD_VALUE at column 3)"),
            (["f", "RHSA"], b"'RHSA' is no attribute byte: to set read only, hidden, system and"
                            b" archive, use +R +H +S +A (PR_BAD_VALUE at column 3)"),
            (["f", "256"], b"'256' is more than one byte: a byte is 00 to FF (PR_NO_ROOM at column 3)"),
            (["my notes.txt", "1FF"], b"'1FF' is more than one byte: a byte is 00 to FF"
                                      b" (PR_NO_ROOM at column 14)"),
            (["f", "21", "22"], b"'22' is a second attribute: give one attribute byte"
                                b" (PR_NO_MATCH at column 6)"),
            (["f", "21", "b.txt"], b"'b.txt' is one argument too many: the command takes FILE"
                                   b" [ATTRIBUTE] [/MSG | /NOMSG]; several files are given after"
                                   b" changes (attrbyte +R FILE...), with --set=BYTE FILE... or"
                                   b" with --format=line FILE... (PR_NO_MATCH at column 6)"),
            (["f", "/NOMSG", "/MSG"], b"give one of /MSG and /NOMSG, once (PR_NO_ROOM at column 10)"),
            (["f", "/nom", "/m"], b"give one of /MSG and /NOMSG, once (PR_NO_ROOM at column 8)"),
            (["my notes.txt", "b.txt"], b"'b.txt'" + HINT + b" (PR_BAD_VALUE at column 14)"),
            (["f", "XY", "/NOMSG"], b"'XY'" + HINT + b" (PR_BAD_VALUE at column 3)"),
            (["/nonexistent.txt"], b"'/nonexistent.txt' is neither /MSG nor /NOMSG, and no file or"
                                   b" directory of that name exists (PR_NO_MATCH at column 1)"),
            (["f", "21", "/nonexistent.txt"], b"'/nonexistent.txt' is neither /MSG nor /NOMSG, and"
                                              b" no file or directory of that name exists"
                                              b" (PR_NO_MATCH at column 6)"),
            # A whole tail is its own typing.
            (["--tail= f 1FF"], b"'1FF' is more than one byte: a byte is 00 to FF (PR_NO_ROOM at column 3)"),
        ):
            code, out, err = self.run_attrbyte(*args)
            self.assertEqual((code, out, err), (2, IPE, b"attrbyte: " + reason + b"\n"), args)
        with self.assertRaises(OSError):
            os.getxattr(os.path.join(self.dir, "f"), "user.DOSATTRIB")  # nothing was written

    def test_options_network_paths_and_json_failures(self):
        self.file("-x")
        for args, reason in (
            (["--recursiv", "."], b"unknown option '--recursiv' (did you mean --recursive?)"),
            (["--frmat=line", "f"], b"unknown option '--frmat=line' (did you mean --format?)"),
            (["--explian", "f"], b"unknown option '--explian' (did you mean --explain?)"),
            (["-q"], b"unknown option '-q'"),
            # mattrib's way to name an image.
            (["-i", "floppy.img", "::/A.TXT"], b"unknown option '-i'; a disk image is mapped as a"
                                               b" drive: --drive A=IMAGE, and a file in it named"
                                               b" 'A:\\DIR\\FILE'"),
            # The hint about "--" only where a file of that name is there.
            (["-x"], b"unknown option '-x'; a file whose name begins with '-' is given after '--':"
                     b" attrbyte -- -x"),
            (["\\\\server\\share\\dir\\f.txt", "+R"],
             b"\\\\server\\share\\dir\\f.txt: a network path is reached through a drive: map the"
             b" share with --drive X=smb://USER@server/share and give the file as 'X:\\dir\\f.txt'"),
            (["--format=line", "a", "smb://files.example/public/f.txt"],
             b"smb://files.example/public/f.txt: a network path is reached through a drive: map"
             b" the share with --drive X=smb://USER@files.example/public and give the file as"
             b" 'X:\\f.txt'"),
        ):
            code, out, err = self.run_attrbyte(*args)
            self.assertEqual((code, out, err), (2, b"", b"attrbyte: " + reason + b"; try 'attrbyte --help'\n"),
                             args)
        # In the JSON form every failure is one object on stdout, the reason still on stderr.
        self.file("f")
        for args, status, name, error in (
            (["--format=json", "--bogus"], 2, None, "unknown option '--bogus'"),
            (["--format", "json", "--recursive"], 2, None, "--recursive wants the directory to walk"),
            (["--format=json"], 2, None, "no file given; try 'attrbyte --help'"),
            (["--format=json", "f", "+Q"], 2, None,
             "+Q: 'Q' is no attribute letter; the letters are R (read only), H (hidden), S (system)"
             " and A (archive)"),
            (["--format=json", "f", "256"], 2, "f", "'256' is more than one byte: a byte is 00 to FF"
                                                    " (PR_NO_ROOM at column 3)"),
            (["--format=json", "--files-from=nothing"], 2, None,
             "--files-from=nothing: no such file or directory"),
        ):
            code, out, err = self.run_attrbyte(*args)
            self.assertEqual((code, json.loads(out)), (status, {"name": name, "status": status,
                                                                "error": error}), args)
            self.assertIn(error.encode(), err, args)

    def test_a_dot_file_stays_shown_hidden_and_is_told_once(self):
        for name in (".profile", ".bashrc", "plain"):
            self.file(name)
        code, out, err = self.run_attrbyte("--format=line", "-H", "+A", ".profile", ".bashrc", "plain")
        self.assertEqual((code, out), (0, b"22 .profile\n22 .bashrc\n20 plain\n"))
        self.assertEqual(err, b"attrbyte: warning: a name beginning with \".\" is shown hidden whatever"
                         b" its byte, as a Samba share shows it (hide dot files): the byte is stored"
                         b" without 02h, and such files are still shown hidden\n")
        for name in (".profile", ".bashrc"):
            self.assertEqual(samba_stored(os.path.join(self.dir, name)), 0x20)
        # A set that keeps 02h has nothing to tell.
        self.assertEqual(self.run_attrbyte(".profile", "22", "/NOMSG"), (0, b"", b""))

    def test_help_names_every_kind_of_drive(self):
        code, out, _ = self.run_attrbyte("--help")
        self.assertEqual(code, 0)
        for kind in (b"FAT", b"exFAT", b"NTFS", b"MBR", b"GPT", b"SMB", b"block device", b"--set",
                     b"FILE..."):
            self.assertIn(kind, out)


if __name__ == "__main__":
    unittest.main()
