"""The release: the manual page, one version everywhere, and the example caller of the parser.

    ATTRBYTE=build/attrbyte COPY_EXAMPLE=build/copy_example MANPAGE=build/generated/attrbyte.1 \
        python3 tests/e2e/test_release.py
"""

import os
import re
import subprocess
import unittest

ATTRBYTE = os.environ.get("ATTRBYTE", "build/attrbyte")
EXAMPLE = os.environ.get("COPY_EXAMPLE", "build/copy_example")
MANPAGE = os.environ.get("MANPAGE", "build/generated/attrbyte.1")


def example(*lines):
    p = subprocess.run([EXAMPLE], input="".join(line + "\n" for line in lines).encode(),
                       capture_output=True, timeout=30)
    return p.returncode, p.stdout.decode()


class ManualPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        p = subprocess.run(["groff", "-man", "-ww", "-z", MANPAGE], capture_output=True)
        self.assertEqual((p.returncode, p.stderr), (0, b""))

    def test_says_what_help_says(self):
        help_text = subprocess.run([ATTRBYTE, "--help"], capture_output=True).stdout.decode()
        page = subprocess.run(["man", "-l", MANPAGE], capture_output=True,
                              env=dict(os.environ, MANWIDTH="200")).stdout.decode()
        page = re.sub(r".\x08", "", page)  # overstrike
        for option in set(re.findall(r"--[a-z]+", help_text)):
            self.assertIn(option, page)
        for bits in ("01", "02", "04", "08", "10", "20"):
            self.assertRegex(page, r"\b%s\b" % bits)
        for line in ("INPUT PARAMETER ERROR", "DISPLAY CURRENT ATTRIBUTE BYTE ERROR",
                     "UPDATE ATTRIBUTE BYTE ERROR", "user.DOSATTRIB"):
            self.assertIn(line, page)
            self.assertIn(line.split()[0], help_text)

    def test_one_version_everywhere(self):
        version = subprocess.run([ATTRBYTE, "--version"], capture_output=True).stdout.decode().split()[1]
        self.assertEqual(subprocess.run([EXAMPLE, "--version"], capture_output=True).stdout.decode(),
                         "copy_example %s\n" % version)
        with open(MANPAGE) as f:
            self.assertIn('"attrbyte %s"' % version, f.readline())


class Example(unittest.TestCase):
    def test_every_feature_in_one_command_with_a_continuation(self):
        code, out = example("B: COPY=(FROM=a.txt, TO='New Name') COU=3 one 'Two' ++",
                            "three /NOV /Q")
        self.assertEqual(code, 0)
        self.assertEqual(out, "result: PR_OK\nvalues_stored: 9\ndrive: B\nfrom: A.TXT\n"
                              "to: New Name\ncount: 3\nfile 1: ONE\nfile 2: Two (quoted)\n"
                              "file 3: THREE\nverify: off\nquiet: on\n")

    def test_abbreviations_and_the_single_group(self):
        code, out = example("c=f=x count=255 /VERIFY file")
        self.assertEqual(code, 0)
        self.assertIn("from: X\ncount: 255\nfile 1: FILE\nverify: on\nquiet: off\n", out)
        self.assertNotIn("drive:", out)
        code, out = example("COUN=7 CO=(T=y)")  # CO is COPY's: the first row that takes it
        self.assertEqual(code, 0)
        self.assertIn("to: Y\ncount: 7\n", out)

    def test_failures_and_their_columns(self):
        cases = [
            ("COPY=(F=x) COUNT=300", "PR_BAD_VALUE", 17),  # a count outside 0 to 255
            ("COPY=(F=x) COUNT=-1", "PR_BAD_VALUE", 17),
            ("FROM=x", "PR_NO_MATCH", 1),                  # a member outside its group
            ("COPY=(F=x", "PR_PARENTHESES", 10),           # still open at the end
            ("/NOQUIET /QUIET", "PR_NO_ROOM", 9),
            ("a b c d e f g h i j", "PR_NO_MATCH", 18),    # ordinals 1 to 9 only
        ]
        for text, result, column in cases:
            code, out = example(text)
            self.assertEqual(code, 1, text)
            self.assertIn("result: %s\nerror_column: %d\n" % (result, column), out, text)

    def test_several_continuations(self):
        code, out = example("one ++", "two ++", "three")
        self.assertEqual(code, 0)
        self.assertIn("file 1: ONE\nfile 2: TWO\nfile 3: THREE\n", out)
        code, out = example("COPY=(FROM=a ++", "TO=b) x")
        self.assertEqual(code, 0)
        self.assertIn("from: A\nto: B\nfile 1: X\n", out)


if __name__ == "__main__":
    unittest.main()
