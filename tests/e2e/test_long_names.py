"""End-to-end tests of names the command's 63-character file name cannot carry: components up to
255 bytes, paths of any depth, host names with a backslash or a tab, on host files and in FAT
images, given on the command line, listed by --files-from and met in walks. Samba's own code and
mtools are the oracles.

    ATTRBYTE=build/attrbyte python3 tests/e2e/test_long_names.py
"""

import ctypes
import os
import subprocess
import threading
import unittest

from attrbyte_e2e import (ATTRBYTE, UPDATE_ERROR, InTemporaryDirectory, current, new,
                          samba_stored)

XLSX = "Quarterly budget review for the northern region final version 2 (copy).xlsx"
# 255 bytes, the longest a host name can be: one in ASCII, one in two-byte UTF-8.
LONG_NAMES = [XLSX, "L" * 251 + ".txt", "\u00e9" * 125 + "x.doc"]
TRICKY = ["back\\slash.txt", "tab\there.txt"]


class HostNames(InTemporaryDirectory):
    def attrbyte(self, *args, stdin=None):
        p = subprocess.run([ATTRBYTE, *args], cwd=self.dir, input=stdin, capture_output=True,
                           timeout=120)
        return p.returncode, p.stdout, p.stderr

    def tree(self):
        """tree/<each long name>, tree/<tricky names>, and a file three long directories down."""
        deep = os.path.join("tree", "D" * 200, "E" * 200, "F" * 200)
        os.makedirs(os.path.join(self.dir, deep))
        names = [os.path.join("tree", n) for n in LONG_NAMES + TRICKY]
        names.append(os.path.join(deep, XLSX))
        for name in names:
            self.file(name)
        return names

    def test_long_names_from_the_command_line_a_list_and_a_walk(self):
        names = self.tree()
        long = names[:3] + names[-1:]  # the last one three long directories down
        for name in long:
            absolute = os.path.join(self.dir, name)
            mapped = "X:\\" + name.replace("/", "\\")
            self.assertEqual(self.attrbyte(name, "21"), (0, new(0x21), b""), name)
            self.assertEqual(samba_stored(absolute), 0x21)
            self.assertEqual(self.attrbyte(absolute, "+H", "/NOMSG"), (0, b"", b""))
            self.assertEqual(self.attrbyte("--drive", "X=.", mapped), (0, current(0x23), b""))
            self.assertEqual(self.attrbyte("--drive", "X=.", mapped, "-R", "/NOMSG")[0], 0)
            self.assertEqual(samba_stored(absolute), 0x22)
        # The stand-in is seen only under --explain, beside the name it stands for.
        code, out, _ = self.attrbyte("--explain", "--drive", "X=.", "X:\\tree\\" + XLSX, "/NOMSG")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith(b"tail:  Z:\\QUARTE~1.XLS /NOMSG\nstand-in: Z:\\QUARTE~1.XLS"
                                       b" for X:\\tree\\" + XLSX.encode() + b"\n"), out)
        self.assertIn(b"attributes in: samba (user.DOSATTRIB)\n", out)
        # A list: each name as separate runs show it; the bytes as Samba reads them.
        listed = "".join(os.path.join(self.dir, n) + "\n" for n in names).encode()
        code, out, err = self.attrbyte("--files-from=-", "+A", "/NOMSG", stdin=listed)
        self.assertEqual((code, out, err), (0, b"", b""))
        code, out, err = self.attrbyte("--files-from=-", "--format=line", stdin=listed)
        self.assertEqual(err, b"")
        self.assertEqual([line[:2] for line in out.splitlines()],
                         [b"22" if n in long else b"20" for n in names])
        # A walk sets every entry (the directories too) and shows each by its own name.
        self.assertEqual(self.attrbyte("--recursive", "tree", "+S", "/NOMSG"), (0, b"", b""))
        for name in names:
            self.assertEqual(samba_stored(os.path.join(self.dir, name)) & 0x04, 0x04, name)
        for form in ([], ["/MSG"]):  # listed directly, and a run of the command per entry
            code, out, err = self.attrbyte("--recursive", "--format=line", "tree", *form)
            self.assertEqual((code, err), (0, b""))
            shown = [line[3:] for line in out.splitlines()]
            self.assertEqual(len(shown), len(names) + 3)
            for name in long:
                self.assertIn(name.encode(), shown)
        code, out, _ = self.attrbyte("--recursive", "tree")
        self.assertEqual((code, out.count(b"CURRENT ATTRIBUTE BYTE = ")), (0, len(names) + 3))

    def test_backslash_and_tab_in_host_names(self):
        self.tree()
        for name in TRICKY:
            path = os.path.join(self.dir, "tree", name)
            # A walk reaches them, on the current drive and on a mapped one.
            code, out, err = self.attrbyte("--recursive", "--format=line", "tree", "+R")
            self.assertEqual((code, err), (0, b""))
            self.assertEqual(samba_stored(path), 0x01)
            code, out, err = self.attrbyte("--drive", "T=tree", "--recursive", "--format=line",
                                           "T:\\", "-R")
            self.assertEqual((code, err), (0, b""))
            self.assertEqual(samba_stored(path), 0x00)
            # A list reaches them as a host path that begins with "./" or "/".
            for listed in ("./tree/" + name, os.path.join(self.dir, "tree", name)):
                code, out, err = self.attrbyte("--files-from=-", "--format=line", "+H",
                                               stdin=listed.encode() + b"\n")
                self.assertEqual((code, err), (0, b""), listed)
                self.assertEqual(samba_stored(path), 0x02)
                self.attrbyte("--files-from=-", "-H", "/NOMSG", stdin=listed.encode() + b"\n")
        # Typed, a tab reaches the command through a stand-in; a backslash separates names, and
        # the reason says how the name is reached.
        self.assertEqual(self.attrbyte("tree/tab\there.txt", "4")[:2], (0, new(0x04)))
        code, out, err = self.attrbyte("tree/back\\slash.txt", "4")
        self.assertEqual(code, 1)
        self.assertEqual(err, b"attrbyte: tree/back\\slash.txt: no such directory; a backslash"
                              b" separates names here: a host name that holds one is reached by"
                              b" --recursive, or by --files-from as a path that begins with / or"
                              b" ./\n")
        self.assertEqual(samba_stored(os.path.join(self.dir, "tree", "back\\slash.txt")), 0x00)

    def test_every_letter_mapped_leaves_no_stand_in(self):
        names = self.tree()
        every = [a for letter in "ABCDEFGHIJKLMNOPQRSTUVWXYZ" for a in ("--drive", letter + "=.")]
        target = os.path.join(self.dir, names[0])
        code, out, err = self.attrbyte(*every, names[0], "21")
        self.assertEqual((code, out), (1, UPDATE_ERROR))
        self.assertEqual(err, b"attrbyte: " + names[0].encode() + b": the command cannot be given"
                              b" this name as it is (longer than 63 characters, or with a tab or a"
                              b" backslash in a name), and every drive letter is mapped, which"
                              b" leaves none for the short name that would stand in for it\n")
        self.assertEqual(os.listxattr(target), [])  # nothing written
        # A run that needs none keeps working; in a walk only the entries that need one fail
        # (the deep file and the directories above it among them), and a walk that only shows
        # needs none at all.
        self.file("tree/short.txt")
        self.assertEqual(self.attrbyte(*every, "tree/short.txt", "21"), (0, new(0x21), b""))
        code, out, err = self.attrbyte(*every, "--recursive", "--format=line", "Q:\\tree", "+R")
        self.assertEqual((code, out), (1, b"21 Q:\\tree\\short.txt\n"))
        self.assertEqual(err.count(b"every drive letter is mapped"), len(names) + 3)
        self.assertEqual(os.listxattr(target), [])
        code, out, err = self.attrbyte(*every, "--recursive", "--format=line", "Q:\\tree")
        self.assertEqual((code, err, len(out.splitlines())), (0, b"", len(names) + 4))

    def test_a_long_name_swapped_for_a_link_during_a_walk_leads_nowhere(self):
        """A long-named file and a link to a file outside trade places, over and over, while
        walks set every entry: the file outside is never set."""
        libc = ctypes.CDLL(None, use_errno=True)
        os.makedirs(os.path.join(self.dir, "share", "sub"))
        outside = self.file("outside.txt")
        victim = os.path.join(self.dir, "share", "sub", XLSX)
        self.file(victim)
        swapped = os.path.join(self.dir, "swap")
        os.symlink(outside, swapped)
        done = threading.Event()

        def swap():
            a, b = victim.encode(), swapped.encode()
            while not done.is_set():
                libc.renameat2(-100, a, -100, b, 2)  # AT_FDCWD, RENAME_EXCHANGE

        thread = threading.Thread(target=swap)
        thread.start()
        try:
            for root in ("share", "S:\\"):
                for _ in range(20):
                    self.attrbyte("--drive", "S=share", "--recursive", root, "+R", "/NOMSG")
        finally:
            done.set()
            thread.join()
        self.assertNotIn("user.DOSATTRIB", os.listxattr(outside))


class FatLongNames(InTemporaryDirectory):
    """Long names of 255 characters and deep paths in a FAT image, against mattrib."""

    def test_long_names_and_deep_paths_in_an_image(self):
        image = os.path.join(self.dir, "fat.img")
        subprocess.run(["mkfs.fat", "-C", "-F", "16", image, "16384"], check=True,
                       capture_output=True)
        deep = "/".join(("Directory number %d of a deep tree" % i) for i in range(3))
        subprocess.run(["mmd", "-i", image, "::/" + deep.split("/")[0], "::/" + deep.rsplit("/", 1)[0],
                        "::/" + deep], check=True)
        payload = self.file("payload")
        names = [XLSX, "L" * 251 + ".txt", deep + "/" + XLSX]
        for name in names:
            subprocess.run(["mcopy", "-i", image, payload, "::/" + name], check=True)

        def mattrib(name):
            """mattrib's letters for `name`, in its order of columns."""
            out = subprocess.run(["mattrib", "-i", image, "::/" + name], check=True,
                                 capture_output=True, text=True).stdout
            return sorted(set(out[:out.index("::/")]) - {" "})

        def run(*args, stdin=None):
            p = subprocess.run([ATTRBYTE, "--drive", "A=" + image, *args], cwd=self.dir,
                               input=stdin, capture_output=True, timeout=120)
            return p.returncode, p.stdout, p.stderr

        for name in names:
            dos = "A:\\" + name.replace("/", "\\")
            self.assertEqual(run(dos, "3"), (0, new(0x03), b""), name)
            self.assertEqual(mattrib(name), ["H", "R"], name)
        listed = "".join("A:\\" + n.replace("/", "\\") + "\n" for n in names).encode()
        self.assertEqual(run("--files-from=-", "+A-H", "/NOMSG", stdin=listed), (0, b"", b""))
        for name in names:
            self.assertEqual(mattrib(name), ["A", "R"], name)
        # The walk passes the long names' own entries: every line is the name as stored.
        code, out, err = run("--recursive", "--format=line", "A:\\", "-R")
        self.assertEqual((code, err), (0, b""))
        for name in names:
            self.assertIn(b"20 A:\\" + name.replace("/", "\\").encode() + b"\n", out)
        subprocess.run(["fsck.fat", "-n", image], check=True, capture_output=True)


if __name__ == "__main__":
    unittest.main()
