"""The bash completion of attrbyte, driven as bash drives it: COMP_WORDS and COMP_CWORD set, the
completion function called, COMPREPLY read. The words are split where bash splits them, at "="
(COMP_WORDBREAKS), and also unsplit.

    COMPLETION=completion/attrbyte python3 tests/e2e/test_completion.py
"""

import os
import subprocess
import unittest

from attrbyte_e2e import InTemporaryDirectory

COMPLETION = os.environ.get("COMPLETION", os.path.join(os.path.dirname(__file__), "..", "..",
                                                       "completion", "attrbyte"))


class Completion(InTemporaryDirectory):
    def complete(self, *words):
        """What the completion offers for the last of `words`, the word being typed."""
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); '
                  '_attrbyte; printf "%s\\n" "${COMPREPLY[@]}"')
        p = subprocess.run(["bash", "-c", script, "bash", COMPLETION, "attrbyte", *words],
                           cwd=self.dir, capture_output=True, text=True, timeout=30)
        self.assertEqual(p.stderr, "")
        return sorted(line for line in p.stdout.splitlines() if line)

    def test_options_and_their_values(self):
        for words, offered in (
                (["--fo"], ["--format="]),
                (["--rec"], ["--recursive"]),
                (["--dri"], ["--drive"]),
                (["--d"], ["--drive", "--dry-run"]),
                (["--res"], ["--restore="]),
                (["-"], None),  # every option; checked below
                (["--format", "=", ""], ["dos", "json", "letters", "line"]),
                (["--format", "=", "l"], ["letters", "line"]),
                (["--format", "j"], ["json"]),
                (["--format=j"], ["--format=json"]),
                (["--attributes-in", "=", "n"], ["native"]),
                (["--timeout", "=", ""], []),
                (["--tail", ""], [])):
            got = self.complete(*words)
            if offered is None:
                self.assertIn("--files-from=", got)
                self.assertIn("--null", got)
                self.assertIn("-V", got)
            else:
                self.assertEqual(got, offered, words)

    def test_a_drive_maps_directories_and_images(self):
        os.mkdir(os.path.join(self.dir, "share"))
        for name in ("disk.img", "SD.IMG", "notes.txt", "photo.jpg"):
            self.file(name)
        wanted = ["SD.IMG", "disk.img", "share"]
        for words, prefix in ((["--drive", "A", "=", ""], ""),
                              (["--drive", "=", "A", "=", ""], ""),
                              (["--drive", "A="], "A="),
                              (["--drive=A="], "--drive=A=")):
            self.assertEqual(self.complete(*words), [prefix + w for w in wanted], words)
        self.assertEqual(self.complete("--drive", "A", "=", "s"), ["share"])
        self.assertEqual(self.complete("--drive", ""), [])  # the letter is the user's to choose
        self.assertEqual(self.complete("--drive", "=", ""), [])

    def test_the_words_bash_gives_where_it_breaks_them(self):
        """As bash 5.2 splits a line (at "=", ":" and "@"): right after an "=" the word being
        completed is that "=", and an smb:// URL is five words."""
        os.mkdir(os.path.join(self.dir, "share"))
        for name in ("disk.img", "notes.txt"):
            self.file(name)
        smb = ["--drive", "A", "=", "smb", ":", "//u", "@", "h/s"]
        for words, offered in (
                (["--format", "="], ["dos", "json", "letters", "line"]),
                (["--attributes-in", "="], ["auto", "native", "samba"]),
                (["--drive", "A", "="], ["disk.img", "share"]),
                (["--drive", "=", "A", "="], ["disk.img", "share"]),
                (["--drive", "="], []),  # the letter
                (smb + ["no"], ["notes.txt"]),
                (smb + ["--tim"], ["--timeout="]),
                (smb + ["A", ":", "\\X", "/N"], ["/NOMSG"]),
                # Options may follow the file or the list, up to "--".
                (["--files-from", "=", "list", "--n"], ["--null"]),
                (["notes.txt", "--for"], ["--format="]),
                (["--", "notes.txt", "--for"], [])):
            self.assertEqual(self.complete(*words), offered, words)

    def test_file_names_then_the_switches_and_letters(self):
        for name in ("notes.txt", "-dash.txt"):
            self.file(name)
        self.assertEqual(self.complete("no"), ["notes.txt"])
        self.assertEqual(self.complete("--drive", "A", "=", "x.img", "--recursive", "no"),
                         ["notes.txt"])
        self.assertEqual(self.complete("--format=line", "/NOMSG", "no"), ["notes.txt"])
        self.assertEqual(self.complete("--", "-d"), ["-dash.txt"])
        # A single-component host path is the file where it exists; a switch never is.
        self.assertEqual(self.complete("/tmp", "+"), ["+A", "+H", "+R", "+S"])
        self.assertEqual(self.complete("/NOMS", "no"), ["notes.txt"])
        self.assertEqual(self.complete("/no-such-directory", "no"), ["notes.txt"])
        # After the file: the command's switches and relative changes, never the options.
        self.assertEqual(self.complete("notes.txt", "/N"), ["/NOMSG"])
        self.assertEqual(self.complete("notes.txt", "21", "/"), ["/MSG", "/NOMSG"])
        self.assertEqual(self.complete("notes.txt", "+"), ["+A", "+H", "+R", "+S"])
        self.assertEqual(self.complete("notes.txt", "-"), ["-A", "-H", "-R", "-S"])
        self.assertEqual(self.complete("--files-from", "=", "-", "+R", "/"), ["/MSG", "/NOMSG"])
        self.assertEqual(self.complete("--drive", "A", "=", "x.img", "A:\\DIR", "-"),
                         ["-A", "-H", "-R", "-S"])


if __name__ == "__main__":
    unittest.main()
