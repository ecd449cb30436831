"""End-to-end tests of a tree's attributes as data: --save and --restore across host folders, FAT
and exFAT images, --dry-run, --only and --format=letters. Samba's own decoding of user.DOSATTRIB,
mattrib and The Sleuth Kit (ifind, istat) read back what was restored; file change times and image
digests tell what was written.

    ATTRBYTE=build/attrbyte /usr/bin/python3 tests/e2e/test_attribute_lists.py
"""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from attrbyte_e2e import ATTRBYTE, InTemporaryDirectory, new, samba_store, samba_stored

HEADER = b"attrbyte attribute list 1\n"
# The tree every store can hold: its entries relative to the tree and their bytes.
TREE = {
    "README.TXT": 0x21,
    "Notes.txt": 0x00,
    "Docs": 0x12,
    "Docs/A long file name.txt": 0x24,
    "Docs/Sub": 0x10,
    "Docs/Sub/B.TXT": 0x03,
}
# What the host alone holds: a dot file (shown hidden, stored 20h) and names that only escapes
# keep on one line.
HOST_ONLY = {".profile": 0x20, "nl\nname": 0x01, b"\xff.bin": 0x04}
MATTRIB_BITS = {"A": 0x20, "S": 0x04, "H": 0x02, "R": 0x01}


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def mattrib_bits(flags):
    return sum(bit for letter, bit in MATTRIB_BITS.items() if letter in flags)


class AttributeLists(InTemporaryDirectory):
    def attrbyte(self, *args, stdin=None):
        p = subprocess.run([ATTRBYTE, *args], cwd=self.dir, capture_output=True, input=stdin,
                           timeout=120)
        return p.returncode, p.stdout, p.stderr

    def path(self, *parts):
        return os.path.join(os.fsencode(self.dir), *(os.fsencode(p) for p in parts))

    def host_tree(self, name="t", odd=True):
        """The tree below `name`, its bytes stored as Samba stores them."""
        entries = {**TREE, **(HOST_ONLY if odd else {})}
        os.makedirs(self.path(name))
        for rel, bits in entries.items():
            path = self.path(name, rel)
            if bits & 0x10:
                os.makedirs(path, exist_ok=True)
            else:
                with open(path, "wb") as f:
                    f.write(b"x")
        for rel, bits in entries.items():
            samba_store(self.path(name, rel), bits)
        return entries

    def stored(self, name, rel):
        return samba_stored(self.path(name, rel)) & 0xFF

    def ctimes(self, name):
        """The change time of every entry below `name`: a set that writes changes it."""
        times = {}
        for top, dirs, files in os.walk(self.path(name)):
            for entry in dirs + files:
                path = os.path.join(top, entry)
                times[path] = os.lstat(path).st_ctime_ns
        return times

    def fat_copy(self, entries):
        """A FAT image holding the entries of `entries` (their bytes all 20h or 10h)."""
        image = os.path.join(self.dir, "fat.img")
        subprocess.run(["mkfs.fat", "-C", image, "2048"], check=True, capture_output=True)
        payload = self.file("payload")
        for rel, bits in sorted(entries.items()):
            if bits & 0x10:
                subprocess.run(["mmd", "-i", image, "::/" + rel], check=True)
            else:
                subprocess.run(["mcopy", "-i", image, payload, "::/" + rel], check=True)
        return image

    def mattrib(self, image):
        """Every entry below the root and its bits, from mattrib -/."""
        out = subprocess.run(["mattrib", "-i", image, "-/", "::/"], check=True,
                             capture_output=True, text=True).stdout
        return {line[16:]: mattrib_bits(line[:13]) for line in out.splitlines()
                if line[13:] != "::/"}

    def test_saved_changed_and_restored_on_a_host_tree(self):
        entries = self.host_tree()
        code, out, err = self.attrbyte("--save=list", "t")
        self.assertEqual((code, out, err), (0, b"", b""))
        with open(self.path("list"), "rb") as f:
            saved = f.read()
        # Name order, the tree itself first; the dot file's stored byte, not its shown 22h.
        self.assertEqual(saved, HEADER + b"10 .\n20 .profile\n12 Docs\n24 Docs/A long file name.txt\n"
                         b"10 Docs/Sub\n03 Docs/Sub/B.TXT\n00 Notes.txt\n21 README.TXT\n"
                         b"01 nl\\x0Aname\n04 \\xFF.bin\n")
        self.assertEqual(self.attrbyte("--save=-", "t"), (0, saved, b""))
        self.assertEqual(self.attrbyte("--recursive", "t", "-R", "-H", "-S", "-A", "/NOMSG")[0], 0)
        self.assertEqual(self.stored("t", "README.TXT"), 0x00)
        code, out, err = self.attrbyte("--restore=list", "t", "/NOMSG")
        # .profile is stored without 02h, as saved; the run says once why it still looks hidden.
        self.assertEqual((code, out), (0, b""))
        self.assertEqual(err.count(b"\n"), 1, err)
        self.assertIn(b"warning: a name beginning with \".\" is shown hidden", err)
        for rel, bits in entries.items():
            self.assertEqual(self.stored("t", rel), bits, rel)
        # Onto what is as saved: nothing is written, from a list on standard input too.
        before = self.ctimes("t")
        self.assertEqual(self.attrbyte("--restore=-", "t", stdin=saved), (0, b"", b""))
        self.assertEqual(self.ctimes("t"), before)
        # An entry that no command tail can carry is reached through a short name standing for
        # it: saved with its tab or a host name's backslash escaped, and restored by that line.
        self.file("t/tab\there")
        os.mkdir(self.path("t", "back\\slash"))
        self.file("t/back\\slash/in")
        code, out, err = self.attrbyte("--save=-", "t")
        self.assertEqual((code, err), (0, b""))
        self.assertIn(b"\n00 tab\\x09here\n", out)
        self.assertIn(b"\n10 back\\\\slash\n00 back\\\\slash/in\n", out)
        for rel, bits in (("tab\there", 0x01), ("back\\slash", 0x11), ("back\\slash/in", 0x01)):
            samba_store(self.path("t", rel), bits)
        self.assertEqual(self.attrbyte("--restore=-", "t", "/NOMSG", stdin=out), (0, b"", b""))
        for rel, bits in (("tab\there", 0x00), ("back\\slash", 0x10), ("back\\slash/in", 0x00)):
            self.assertEqual(self.stored("t", rel), bits, rel)

    def test_restored_onto_fat_and_exfat_copies_and_back(self):
        self.host_tree(odd=False)
        self.assertEqual(self.attrbyte("--save=list", "t")[0], 0)
        image = self.fat_copy({rel: bits & 0x10 or 0x20 for rel, bits in TREE.items()})
        code, out, err = self.attrbyte("--drive", "A=" + image, "--restore=list", "A:\\", "/NOMSG")
        self.assertEqual((code, out, err), (0, b"", b""))
        self.assertEqual(self.mattrib(image),
                         {rel: bits & ~0x10 for rel, bits in TREE.items()})
        self.assertEqual(subprocess.run(["fsck.fat", "-n", image], capture_output=True).returncode,
                         0)
        restored = digest(image)
        self.assertEqual(self.attrbyte("--drive", "A=" + image, "--restore=list", "A:\\"),
                         (0, b"", b""))
        self.assertEqual(digest(image), restored)
        # Saved from the image and restored onto a host tree whose bytes were all cleared.
        self.assertEqual(self.attrbyte("--drive", "A=" + image, "--save=fat.list", "A:\\")[0], 0)
        self.assertEqual(self.attrbyte("--recursive", "t", "-R", "-H", "-S", "-A", "/NOMSG")[0], 0)
        self.assertEqual(self.attrbyte("--restore=fat.list", "t", "/NOMSG"), (0, b"", b""))
        for rel, bits in TREE.items():
            self.assertEqual(self.stored("t", rel), bits, rel)
        self.restored_onto_exfat()

    def restored_onto_exfat(self):
        if os.geteuid() != 0 or shutil.which("mount.exfat-fuse") is None:
            self.skipTest("the exFAT copy needs root and exfat-fuse (a loop device, FUSE)")
        image = os.path.join(self.dir, "exfat.img")
        with open(image, "wb") as f:
            f.truncate(8 << 20)
        subprocess.run(["mkfs.exfat", image], check=True, capture_output=True)
        p = subprocess.run(["losetup", "--show", "-f", image], capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest("no loop device: " + p.stderr.strip())
        device = p.stdout.strip()
        try:
            mnt = os.path.join(self.dir, "mnt")
            os.makedirs(mnt)
            if subprocess.run(["mount.exfat-fuse", device, mnt], capture_output=True,
                              timeout=60).returncode != 0:
                self.skipTest("cannot mount the exFAT copy here")
            try:
                for rel, bits in sorted(TREE.items()):
                    if bits & 0x10:
                        os.makedirs(os.path.join(mnt, rel))
                    else:
                        with open(os.path.join(mnt, rel), "w") as f:
                            f.write("x")
            finally:
                subprocess.run(["umount", mnt], capture_output=True, timeout=60)
        finally:
            subprocess.run(["losetup", "-d", device], capture_output=True, timeout=60)
        code, out, err = self.attrbyte("--drive", "E=" + image, "--restore=list", "E:\\", "/NOMSG")
        self.assertEqual((code, out, err), (0, b"", b""))
        words = ((0x01, "Read Only"), (0x02, "Hidden"), (0x04, "System"), (0x20, "Archive"))
        for rel, bits in TREE.items():
            inode = subprocess.run(["ifind", "-n", rel, image], check=True, capture_output=True,
                                   text=True).stdout.strip()
            shown = [line for line in subprocess.run(["istat", image, inode], check=True,
                                                     capture_output=True, text=True)
                     .stdout.splitlines() if line.startswith("File Attributes: ")]
            expected = ", ".join(["Directory" if bits & 0x10 else "File"] +
                                 [word for bit, word in words if bits & bit])
            self.assertEqual(shown, ["File Attributes: " + expected], rel)
        # A dry run makes its sets in memory, where the volume's own refusals show: here that
        # of a volume marked in use (VolumeFlags' VolumeDirty), which only the volume tells.
        with open(image, "r+b") as f:
            f.seek(106)
            flags = f.read(1)[0]
            f.seek(106)
            f.write(bytes([flags | 0x02]))
        before = digest(image)
        code, out, err = self.attrbyte("--dry-run", "--drive", "E=" + image, "--format=line",
                                       "E:\\Notes.txt", "+R")
        self.assertEqual((code, out), (1, b""))
        self.assertIn(b"marked in use", err)
        self.assertEqual(digest(image), before)

    def test_a_dry_run_writes_nothing_and_tells_each_change(self):
        self.host_tree(odd=False)
        before = self.ctimes("t")
        code, out, err = self.attrbyte("--dry-run", "--recursive", "--format=line", "t", "+R")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(out, b"12 -> 13 t/Docs\n24 -> 25 t/Docs/A long file name.txt\n"
                         b"10 -> 11 t/Docs/Sub\n00 -> 01 t/Notes.txt\n")
        self.assertEqual(self.ctimes("t"), before)
        # One file in the DOS form: the command's own lines, then the change.
        self.assertEqual(self.attrbyte("--dry-run", "t/Notes.txt", "21"),
                         (0, new(0x21) + b"00 -> 21 t/Notes.txt\n", b""))
        # A dot file whose record holds 02h: cleared, it is still shown hidden, as a real run
        # would read it back.
        self.file("t/.rc")
        samba_store(self.path("t", ".rc"), 0x03)
        self.assertEqual(self.attrbyte("--dry-run", "--format=line", "t/.rc", "0"),
                         (0, b"03 -> 02 t/.rc\n", b""))
        self.assertEqual(self.stored("t", ".rc"), 0x03)
        os.remove(self.path("t", ".rc"))
        with open(self.path("list"), "wb") as f:
            f.write(HEADER + b"00 README.TXT\n12 Docs\n")
        code, out, _ = self.attrbyte("--dry-run", "--format=json", "--restore=list", "t")
        self.assertEqual(code, 0)
        self.assertEqual([(o["name"], o["old"], o["new"], o["letters"])
                          for o in map(json.loads, out.splitlines())],
                         [("t/README.TXT", "21", "00", "")])
        self.assertEqual(self.ctimes("t"), before)
        # In an image the sets are made in memory: the volume's own refusals show.
        image = self.fat_copy({rel: bits & 0x10 or 0x20 for rel, bits in TREE.items()})
        digest_before = digest(image)
        code, out, err = self.attrbyte("--dry-run", "--drive", "A=" + image, "--recursive",
                                       "--format=line", "A:\\Docs", "+H")
        self.assertEqual((code, out, err),
                         (0, b"20 -> 22 A:\\Docs\\A long file name.txt\n10 -> 12 A:\\Docs\\Sub\n"
                             b"20 -> 22 A:\\Docs\\Sub\\B.TXT\n", b""))
        self.assertEqual(digest(image), digest_before)

    def test_only_takes_the_entries_whose_bits_match(self):
        self.host_tree(odd=False)
        cases = [
            # A walk enters directories that do not match (Docs/Sub is no R).
            (["--only=+R"], b"03 t/Docs/Sub/B.TXT\n21 t/README.TXT\n"),
            (["--only=+H-D"], b"03 t/Docs/Sub/B.TXT\n"),
            (["--only=+D"], b"12 t/Docs\n10 t/Docs/Sub\n"),
            (["--only=-A-D"], b"03 t/Docs/Sub/B.TXT\n00 t/Notes.txt\n"),
        ]
        for args, listed in cases:
            code, out, err = self.attrbyte("--recursive", "--format=line", *args, "t")
            self.assertEqual((code, out, err), (0, listed, b""), args)
        # A set takes only what matches: the others are not touched at all.
        before = self.ctimes("t")
        self.assertEqual(self.attrbyte("--recursive", "--only=+S", "t", "-S", "/NOMSG"),
                         (0, b"", b""))
        self.assertEqual(self.stored("t", "Docs/A long file name.txt"), 0x20)
        after = self.ctimes("t")
        changed = [p for p in after if after[p] != before[p]]
        self.assertEqual(changed, [self.path("t", "Docs/A long file name.txt")])
        # A file given by name that does not match is passed over.
        self.assertEqual(self.attrbyte("--only=+R", "t/Notes.txt", "21"), (0, b"", b""))
        self.assertEqual(self.stored("t", "Notes.txt"), 0x00)
        code, _, err = self.attrbyte("--only=+Q", "t/Notes.txt")
        self.assertEqual(code, 2)
        self.assertIn(b"'Q' is no attribute letter", err)

    def test_letters_are_mattrib_s_columns(self):
        image = self.fat_copy({rel: bits & 0x10 or 0x20 for rel, bits in TREE.items()})
        for rel, bits in TREE.items():
            if bits & 0x0F:
                flags = ["+%s" % l.lower() for l, b in MATTRIB_BITS.items() if bits & b]
                subprocess.run(["mattrib", "-i", image, *flags, "::/" + rel], check=True)
        code, out, err = self.attrbyte("--drive", "A=" + image, "--recursive", "--format=letters",
                                       "A:\\")
        self.assertEqual((code, err), (0, b""))
        mattrib = subprocess.run(["mattrib", "-i", image, "-/", "::/"], check=True,
                                 capture_output=True).stdout.splitlines()
        self.assertEqual(sorted(line[:13] + line[16:].replace(b"/", b"\\") for line in mattrib
                                if line[13:] != b"::/"),
                         sorted(line[:13] + line[16:] for line in out.splitlines()))
        code, out, _ = self.attrbyte("--drive", "A=" + image, "--format=json", "A:\\README.TXT")
        self.assertEqual(json.loads(out)["letters"], "RA")

    def test_a_malformed_or_ambiguous_list_is_refused_whole(self):
        image = self.fat_copy({rel: bits & 0x10 or 0x20 for rel, bits in TREE.items()})
        before = digest(image)
        cases = [
            (b"attrbyte attribute list 2\n21 README.TXT\n", b"line 1 malformed"),
            (HEADER + b"21 README.TXT\n2 Notes.txt\nZZ x\n21 bad\\q\n21 a//b\n21 ../x\n",
             b"lines 3, 4, 5, 6 and 7 malformed"),
            (HEADER + b"21 README.TXT\n20 readme.txt\n", b"lines 2 and 3 find one entry"),
            # A long name and the short name beside it find one entry: the volume's own lookup.
            (HEADER + b"21 Docs/A long file name.txt\n20 DOCS/ALONGF~1.TXT\n",
             b"lines 2 and 3 find one entry"),
        ]
        for text, why in cases:
            with open(self.path("list"), "wb") as f:
                f.write(text)
            code, out, err = self.attrbyte("--drive", "A=" + image, "--restore=list", "A:\\")
            self.assertEqual((code, out), (2, b""), text)
            self.assertIn(why, err, text)
            self.assertIn(b"nothing was restored", err)
            self.assertEqual(digest(image), before)
            # In the JSON form the refusal is also the one object of a failure of the run.
            code, out, err = self.attrbyte("--drive", "A=" + image, "--format=json",
                                           "--restore=list", "A:\\")
            self.assertEqual(code, 2, text)
            self.assertEqual(json.loads(out), {"name": None, "status": 2,
                                               "error": err.decode()[len("attrbyte: "):-1]}, text)
        code, out, err = self.attrbyte("--format=json", "--restore=missing.list", "A:\\")
        self.assertEqual(code, 2)
        self.assertEqual(json.loads(out), {"name": None, "status": 2, "error":
                                           "--restore=missing.list: no such file or directory"})
        # What is gone, a file saved as a directory and bits no drive can take are reported;
        # the rest is restored.
        with open(self.path("list"), "wb") as f:
            f.write(HEADER + b"21 gone.txt\n10 README.TXT\n00 Docs\n61 Notes.txt\n")
        code, out, err = self.attrbyte("--drive", "A=" + image, "--restore=list", "A:\\",
                                       "/NOMSG")
        self.assertEqual((code, out), (1, b""))
        self.assertEqual(sorted(err.decode().splitlines()), [
            "attrbyte: A:\\Docs: saved as a file, and a directory here",
            "attrbyte: A:\\Notes.txt: saved with 40h, which cannot be set; restored without it",
            "attrbyte: A:\\README.TXT: saved as a directory, and a file here",
            "attrbyte: A:\\gone.txt: no such file"])
        self.assertEqual(self.mattrib(image)["Notes.txt"], 0x21)
        # A tree that is not there, or no directory, is one failure, not one for each line.
        for tree, why in (("A:\\Gone", b"no such file"), ("A:\\README.TXT", b"not a directory")):
            code, out, err = self.attrbyte("--drive", "A=" + image, "--restore=list", tree)
            self.assertEqual((code, out), (1, b""), tree)
            self.assertEqual(err, b"attrbyte: %s: %s; nothing was restored\n"
                             % (tree.encode(), why))

    def test_an_entry_a_save_cannot_read_is_reported_and_left_out(self):
        os.makedirs(self.path("t"))
        self.file("t/good")
        self.file("t/bad")
        # A record of a version no one writes: it cannot be read, and is never overwritten.
        os.setxattr(self.path("t", "bad"), "user.DOSATTRIB", b"\x00\x00\x09\x00\x09\x00\x00\x00")
        why = b"attrbyte: t/bad: the DOS attribute record cannot be read (version 9)\n"
        listed = HEADER + b"10 .\n00 good\n"
        # Standard output is the list's alone, in every form.
        for form in ("dos", "json"):
            self.assertEqual(self.attrbyte("--save=-", "--format=" + form, "t"), (1, listed, why))
        # Written to a file, the JSON form has the failure's object on standard output.
        code, out, err = self.attrbyte("--save=list", "--format=json", "t")
        self.assertEqual((code, err), (1, why))
        self.assertEqual(json.loads(out), {"name": "t/bad", "status": 1, "error":
                                           "the DOS attribute record cannot be read (version 9)"})
        with open(self.path("list"), "rb") as f:
            self.assertEqual(f.read(), listed)

    def test_a_save_never_writes_over_the_image_it_reads(self):
        image = self.fat_copy({rel: bits & 0x10 or 0x20 for rel, bits in TREE.items()})
        os.link(image, self.path("another name.img"))
        before = digest(image)
        for listed in (image, "another name.img"):
            code, out, err = self.attrbyte("--drive", "A=" + image, "--save=" + listed, "A:\\")
            self.assertEqual((code, out), (2, b""), listed)
            self.assertIn(b"is the image of drive A:", err)
            self.assertEqual(digest(image), before)

    def test_hard_links_saved_with_one_byte_are_restored(self):
        os.makedirs(self.path("h"))
        self.file("h/a")
        os.link(self.path("h/a"), self.path("h/b"))
        samba_store(self.path("h", "a"), 0x21)
        self.assertEqual(self.attrbyte("--save=list", "h")[0], 0)
        samba_store(self.path("h", "a"), 0x00)
        self.assertEqual(self.attrbyte("--restore=list", "h", "/NOMSG"), (0, b"", b""))
        self.assertEqual(self.stored("h", "b"), 0x21)
        # The two names given two bytes conflict: nothing is restored.
        with open(self.path("list"), "wb") as f:
            f.write(HEADER + b"01 a\n20 b\n")
        code, out, err = self.attrbyte("--restore=list", "h")
        self.assertEqual((code, out), (2, b""))
        self.assertIn(b"lines 2 and 3 find one entry below h with different bytes", err)
        self.assertEqual(self.stored("h", "a"), 0x21)

    def test_a_list_is_asked_for_in_one_way_only(self):
        self.host_tree(odd=False)
        cases = [
            (["--save=l", "--restore=l", "t"], b"give --save or --restore, not both"),
            (["--save=l", "--recursive", "t"], b"--save walks the tree itself"),
            (["--restore=l", "--files-from=x", "t"], b"--restore walks the tree itself"),
            (["--save=l", "--dry-run", "t"], b"--save sets nothing for --dry-run to try"),
            (["--save=l", "t", "+R"], b"--save takes one tree"),
            (["--save=l"], b"--save wants the tree"),
        ]
        for arguments, reason in cases:
            code, out, err = self.attrbyte(*arguments)
            self.assertEqual((code, out), (2, b""), arguments)
            self.assertIn(reason, err, arguments)
            self.assertFalse(os.path.exists(self.path("l")), arguments)

    def test_a_restore_follows_no_link_below_its_tree(self):
        # A list names entries below the tree; a link there (made by whoever could write in the
        # tree, or put in an entry's place) never leads the restore to what it points at.
        self.host_tree(odd=False)
        os.mkdir(self.path("outside"))
        self.file("outside/secret")
        samba_store(self.path("outside", "secret"), 0x20)
        os.symlink("../outside", self.path("t", "Docs", "away"))
        os.symlink("../outside/secret", self.path("t", "secret"))
        with open(self.path("list"), "wb") as f:
            f.write(HEADER + b"27 Docs/away/secret\n27 secret\n21 Notes.txt\n")
        for dry_run in (["--dry-run"], []):
            code, out, err = self.attrbyte(*dry_run, "--format=line", "--restore=list", "t")
            self.assertEqual(code, 1, err)
            self.assertEqual(samba_stored(self.path("outside", "secret")), 0x20)
            self.assertIn(b"attrbyte: t/Docs/away/secret: ", err)
            self.assertIn(b"attrbyte: t/secret: ", err)
            self.assertEqual(out, b"00 -> 21 t/Notes.txt\n" if dry_run else b"21 t/Notes.txt\n")


if __name__ == "__main__":
    unittest.main()
