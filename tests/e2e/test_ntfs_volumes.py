"""End-to-end tests of attrbyte on NTFS volumes in images, bare and inside GPT and MBR partitions:
made by mkntfs, filled through an ntfs-3g mount, and read back after each set by ntfs-3g itself
(getfattr on system.ntfs_attrib_be, mounted again) and by The Sleuth Kit (ifind, istat).

Needs root (FUSE mounts), ntfs-3g, attr and sleuthkit; the exit status is 77 when every test was
skipped, so that CTest reports it as skipped:
    ATTRBYTE=build/attrbyte /usr/bin/python3 tests/e2e/test_ntfs_volumes.py
"""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import attrbyte_e2e
from attrbyte_e2e import ATTRBYTE, DISPLAY_ERROR, UPDATE_ERROR, current, new

# The names The Sleuth Kit gives the flags of $STANDARD_INFORMATION.
TSK_FLAGS = {0x01: "Read Only", 0x02: "Hidden", 0x04: "System", 0x20: "Archive",
             0x100: "Temporary", 0x2000: "Not Content Indexed"}
COMBINATIONS = [sum(bit for i, bit in enumerate((0x01, 0x02, 0x04, 0x20)) if n >> i & 1)
                for n in range(16)]
FILE_TEXT = b"some text of the file\n"


def tool(*args, check=True):
    return subprocess.run(list(args), capture_output=True, timeout=60, check=check)


def attrbyte(*args):
    p = subprocess.run([ATTRBYTE, *args], capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr.decode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data=FILE_TEXT):
    with open(path, "wb") as f:
        f.write(data)


def changed_offsets(a, b):
    """cmp -l: the 0-based offsets at which the two files differ."""
    p = subprocess.run(["cmp", "-l", a, b], capture_output=True)
    return [int(line.split()[0]) - 1 for line in p.stdout.decode().splitlines()]


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


class Geometry:
    """Where the $MFT of a freshly made volume lies (mkntfs writes it in one run)."""

    def __init__(self, image, start=0):
        with open(image, "rb") as f:
            f.seek(start)
            boot = f.read(512)
        sector, = struct.unpack_from("<H", boot, 11)
        self.cluster = sector * boot[13]
        per_record, = struct.unpack_from("<b", boot, 0x40)
        self.record = 1 << -per_record if per_record < 0 else per_record * self.cluster
        self.start = start
        self.mft = start + struct.unpack_from("<Q", boot, 0x30)[0] * self.cluster
        self.mirror = start + struct.unpack_from("<Q", boot, 0x38)[0] * self.cluster

    def record_range(self, number):
        at = self.mft + number * self.record
        return range(at, at + self.record)


def tsk_inode(image, path, sector=0):
    return tool("ifind", "-o", str(sector), "-n", path, image).stdout.decode().strip()


def tsk_flags(image, path, sector=0):
    """The flags The Sleuth Kit reads in the file's $STANDARD_INFORMATION."""
    out = tool("istat", "-o", str(sector), image, tsk_inode(image, path, sector)).stdout.decode()
    standard = out.split("$STANDARD_INFORMATION Attribute Values:")[1]
    flags = re.search(r"Flags: ?(.*)", standard).group(1)
    return {f.strip() for f in flags.split(",") if f.strip()}


def index_entry(image, data, directory, name):
    """The offset in `data` (the image's bytes) of the index entry of `name` in the $INDEX_ROOT
    of `directory`'s record: its key, a $FILE_NAME, holds the name's length at 40h and the name at
    42h; the entry's first 8 bytes are the MFT reference of the file it names."""
    record = Geometry(image).record_range(int(tsk_inode(image, directory)))
    units = name.encode("utf-16-le")
    # The entry's key length (at 0Ah) tells it from the directory's own $FILE_NAME.
    entry = next(at - 0x50 for at in record
                 if data[at] == len(name) and data[at + 2:at + 2 + len(units)] == units
                 and struct.unpack_from("<H", data, at - 0x46)[0] == 0x42 + len(units))
    # Clear of the last two bytes of each sector, which the update sequence holds.
    assert not {(entry + k) % 512 for k in range(8)} & {510, 511}
    return entry


def mft_reference(image, data, path):
    """The MFT reference of `path`: its record's number, and at 48 the sequence number its record
    holds at 10h."""
    number = int(tsk_inode(image, path))
    sequence, = struct.unpack_from("<H", data, Geometry(image).record_range(number)[0x10])
    return struct.pack("<Q", number | sequence << 48)


def tsk_clusters(image, inode, attribute):
    """The clusters of an attribute ("$DATA", "$INDEX_ALLOCATION"), as istat lists them."""
    out = tool("istat", image, inode).stdout.decode()
    runs = out.split("Type: " + attribute)[1].split("\n", 1)[1].split("Type:")[0]
    return [int(c) for c in runs.split()]


class NtfsImages(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount")
        for command in ("mkntfs", "ntfs-3g", "getfattr", "istat"):
            if shutil.which(command) is None:
                self.skipTest(command + " is not installed")
        self.dir = tempfile.mkdtemp(prefix="attrbyte-ntfs-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.mnt = os.path.join(self.dir, "mnt")
        os.mkdir(self.mnt)

    def volume(self, name, mib=16, start=0, fill=None):
        """A volume made by mkntfs in a file of its own (`start`: the partition's first sector,
        for its boot sector), filled by `fill(mountpoint)` through ntfs-3g."""
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.truncate(mib << 20)
        tool("mkntfs", "-F", "-Q", "-q", "-p", str(start), path)
        if fill is not None:
            with self.mounted(path) as mnt:
                fill(mnt)
        why = attrbyte("--drive", "N=" + path, "N:\\X")[2]
        if "has no NTFS support" in why:
            self.skipTest("this build has no NTFS support")
        return path

    def mounted(self, image):
        test = self

        class Mount:
            def __enter__(self):
                p = tool("ntfs-3g", image, test.mnt, check=False)
                if p.returncode != 0:
                    test.skipTest("cannot mount here: " + p.stderr.decode().strip())
                # Unmounted again even when the test fails before __exit__ runs.
                test.addCleanup(tool, "umount", test.mnt, check=False)
                return test.mnt

            def __exit__(self, *error):
                tool("umount", test.mnt)

        return Mount()

    def ntfs_attrib(self, mnt, name):
        out = tool("getfattr", "-n", "system.ntfs_attrib_be", "-e", "hex",
                   os.path.join(mnt, name)).stdout.decode()
        return int(re.search(r"system.ntfs_attrib_be=0x([0-9a-f]+)", out).group(1), 16)

    def expect_refused_unchanged(self, drive, name, error, why):
        """Show or set (`error` says which) is refused with `why`, in one line on stderr, and the
        image is left byte for byte as it was."""
        image = drive.split("=", 1)[1].split("@")[0]
        before = read(image)
        args = ["--drive", drive, name] + (["21"] if error == UPDATE_ERROR else [])
        self.assertEqual(attrbyte(*args), (1, error, "attrbyte: %s: %s\n" % (name, why)))
        self.assertEqual(read(image), before, why)

    def expect_shown_not_set(self, drive, name, attributes, why):
        """A show works and warns once with `why`; a set is refused with `why` alone; the image
        is left byte for byte as it was."""
        image = drive.split("=", 1)[1].split("@")[0]
        before = read(image)
        warning = "attrbyte: %s: warning: %s; the drive is shown, but nothing on it can be set\n" % (
            drive[0], why)
        self.assertEqual(attrbyte("--drive", drive, name), (0, current(attributes), warning))
        self.assertEqual(attrbyte("--drive", drive, name, "21"),
                         (1, UPDATE_ERROR, "attrbyte: %s: %s\n" % (name, why)))
        self.assertEqual(read(image), before, why)

    def test_every_set_is_what_ntfs_3g_and_the_sleuth_kit_read(self):
        def fill(mnt):
            os.mkdir(os.path.join(mnt, "Docs"))
            for a in COMBINATIONS:
                with open(os.path.join(mnt, "Docs", "F%02X.TXT" % a), "wb") as f:
                    f.write(FILE_TEXT)
            with open(os.path.join(mnt, "Keep.txt"), "wb") as f:
                f.write(FILE_TEXT)
            tool("setfattr", "-n", "system.ntfs_attrib_be", "-v", "0x00002120",
                 os.path.join(mnt, "Keep.txt"))

        img = self.volume("n.img", fill=fill)
        drive = "N=" + img
        for a in COMBINATIONS:
            self.assertEqual(attrbyte("--drive", drive, "N:\\Docs\\F%02X.TXT" % a, "%X" % a),
                             (0, new(a), ""))
        # Not content indexed (2000h) and temporary (100h) are kept; a directory keeps its 10h.
        self.assertEqual(attrbyte("--drive", drive, "N:\\Keep.txt")[:2], (0, current(0x20)))
        self.assertEqual(attrbyte("--drive", drive, "N:\\KEEP.TXT", "3")[:2], (0, new(3)))
        self.assertEqual(attrbyte("--drive", drive, "N:\\Docs", "2")[:2], (0, new(2)))
        self.assertEqual(attrbyte("--drive", drive, "N:\\Docs")[:2], (0, current(0x12)))
        for a in COMBINATIONS:
            self.assertEqual(attrbyte("--drive", drive, "N:\\docs\\f%02x.txt" % a)[:2],
                             (0, current(a)))
        for a in COMBINATIONS:
            self.assertEqual(tsk_flags(img, "/Docs/F%02X.TXT" % a),
                             {n for bit, n in TSK_FLAGS.items() if a & bit})
        self.assertEqual(tsk_flags(img, "/Keep.txt"), {"Read Only", "Hidden", "Temporary",
                                                       "Not Content Indexed"})
        with self.mounted(img) as mnt:
            for a in COMBINATIONS:
                self.assertEqual(self.ntfs_attrib(mnt, "Docs/F%02X.TXT" % a), a or 0x80)
            self.assertEqual(self.ntfs_attrib(mnt, "Keep.txt"), 0x2103)
            self.assertEqual(self.ntfs_attrib(mnt, "Docs"), 0x12)
            with open(os.path.join(mnt, "Docs", "F00.TXT"), "rb") as f:
                self.assertEqual(f.read(), FILE_TEXT)
        tool("ntfsfix", "-n", img)

    def test_a_walk_lists_and_sets_every_entry_but_the_metadata_files(self):
        def fill(mnt):
            os.makedirs(os.path.join(mnt, "Docs", "Sub"))
            write(os.path.join(mnt, "Docs", "\u00c4rger.txt"))
            write(os.path.join(mnt, "Docs", "Sub", "b.txt"))
            write(os.path.join(mnt, "top.txt"))

        image = self.volume("walk.img", fill=fill)
        code, out, err = attrbyte("--drive", "N=" + image, "--recursive", "--format=line", "N:\\")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.decode().splitlines(),
                         ["30 N:\\Docs", "30 N:\\Docs\\Sub", "20 N:\\Docs\\Sub\\b.txt",
                          "20 N:\\Docs\\\u00c4rger.txt", "20 N:\\top.txt"])
        self.assertEqual(attrbyte("--drive", "N=" + image, "--recursive", "N:\\Docs", "+H",
                                  "/NOMSG"), (0, b"", ""))
        with self.mounted(image) as mnt:
            self.assertEqual(self.ntfs_attrib(mnt, "Docs/Sub/b.txt") & 0xFF, 0x22)
            self.assertEqual(self.ntfs_attrib(mnt, "Docs/Sub") & 0x02, 0x02)
            self.assertEqual(self.ntfs_attrib(mnt, "top.txt") & 0xFF, 0x20)

    def test_names_of_255_characters_and_paths_of_any_depth(self):
        """From the command line, a list and a walk; each set as ntfs-3g and istat read it."""
        deep = "/".join("Directory number %d of a deep tree" % i for i in range(3))
        names = ["Quarterly budget review for the northern region final version 2 (copy).xlsx",
                 "\u00c4" * 251 + ".txt", deep + "/" + "L" * 255]

        def fill(mnt):
            os.makedirs(os.path.join(mnt, deep))
            for name in names:
                write(os.path.join(mnt, name))

        image = self.volume("long.img", fill=fill)
        drive = "N=" + image
        for name in names:
            dos = "N:\\" + name.replace("/", "\\")
            self.assertEqual(attrbyte("--drive", drive, dos, "3"), (0, new(0x03), ""), name)
            self.assertEqual(tsk_flags(image, "/" + name), {"Read Only", "Hidden"})
        listed = "".join("N:\\" + n.replace("/", "\\") + "\n" for n in names).encode()
        p = subprocess.run([ATTRBYTE, "--drive", drive, "--files-from=-", "+A-H", "/NOMSG"],
                           input=listed, capture_output=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))
        code, out, err = attrbyte("--drive", drive, "--recursive", "--format=line", "N:\\", "-R")
        self.assertEqual((code, err), (0, ""))
        for name in names:
            self.assertIn("20 N:\\" + name.replace("/", "\\") + "\n", out.decode())
        with self.mounted(image) as mnt:
            for name in names:
                self.assertEqual(self.ntfs_attrib(mnt, name) & 0xFF, 0x20, name)

    def test_with_every_letter_mapped_a_walk_passes_a_long_name_by_its_dos_name(self):
        """No letter is left for a stand-in, so a walk gives the command each entry's path: a
        name too long for it by the DOS name its file keeps beside it, where it keeps one."""
        aliased = "A long name of a Windows file that a DOS path cannot carry whole.txt"
        bare = "B long name of a file made with no DOS name beside it, as ntfs-3g does.txt"

        def fill(mnt):
            for name in (aliased, bare):
                write(os.path.join(mnt, name))
            tool("setfattr", "-n", "system.ntfs_dos_name", "-v", "ALONGN~1.TXT",
                 os.path.join(mnt, aliased))

        image = self.volume("aliased.img", fill=fill)
        every = [a for letter in "ABCDEFGHIJKLMOPQRSTUVWXYZ" for a in ("--drive", letter + "=.")]
        p = subprocess.run([ATTRBYTE, *every, "--drive", "N=" + image, "--recursive",
                            "--format=line", "N:\\", "+R"], capture_output=True, timeout=60,
                           cwd=self.dir)
        self.assertEqual((p.returncode, p.stdout.decode()), (1, "21 N:\\%s\n" % aliased))
        self.assertEqual(p.stderr.decode().count("every drive letter is mapped"), 1)
        self.assertIn("N:\\" + bare, p.stderr.decode())
        with self.mounted(image) as mnt:
            self.assertEqual(self.ntfs_attrib(mnt, aliased) & 0xFF, 0x21)
            self.assertEqual(self.ntfs_attrib(mnt, bare) & 0xFF, 0x20)

    def test_a_directory_whose_index_names_itself_or_one_above_is_not_entered(self):
        """Index entries edited to name the directory they stand in (Docs\\Docs) and the one above
        (Docs\\Sub\\Docs), by its own name: the record gives no such name there, and the walk,
        which would enter each as the directory its index entry says, reports each as leading
        back, enters neither and goes on."""
        def fill(mnt):
            os.makedirs(os.path.join(mnt, "Docs", "Docs"))
            os.makedirs(os.path.join(mnt, "Docs", "Sub", "Docs"))
            write(os.path.join(mnt, "Docs", "a.txt"))
            write(os.path.join(mnt, "Docs", "Sub", "b.txt"))

        image = self.volume("looped.img", fill=fill)
        data = bytearray(read(image))
        own = index_entry(image, data, "/Docs", "Docs")
        docs = data[own + 0x10:own + 0x18]  # the key's parent: Docs, with its sequence number
        for entry in (own, index_entry(image, data, "/Docs/Sub", "Docs")):
            data[entry:entry + 8] = docs
        with open(image, "wb") as f:
            f.write(data)
        code, out, err = attrbyte("--drive", "N=" + image, "--recursive", "--format=line", "N:\\")
        self.assertEqual(code, 1)
        self.assertEqual(out.decode().splitlines(),
                         ["30 N:\\Docs", "30 N:\\Docs\\Sub", "20 N:\\Docs\\Sub\\b.txt",
                          "20 N:\\Docs\\a.txt"])
        self.assertEqual(err, "".join(
            "attrbyte: N:\\Docs\\%s: damaged volume: the index entry of Docs names the MFT record "
            "of another file\nattrbyte: N:\\Docs\\%s: leads back to a directory above it; not "
            "walked again\n" % (name, name) for name in ("Docs", "Sub\\Docs")))
        self.assertEqual(read(image), data)

    def test_an_index_entry_that_names_another_files_record_is_refused(self):
        """Index entries edited to name the records of other files, still in use: Docs\\a.txt
        that of Other\\o.txt, Docs\\b.txt that of Docs\\c.txt, Docs\\Sub that of Other,
        Other\\c.txt that of Docs\\c.txt (its name, in another directory); and Docs\\d.txt's
        record marked not in use. Neither a lookup nor a walk takes such an entry for the file it
        names, nor a path through it; the files it names are set by their own names."""
        def fill(mnt):
            for d in ("Docs/Sub", "Other"):
                os.makedirs(os.path.join(mnt, d))
            for name in ("Docs/a.txt", "Docs/b.txt", "Docs/c.txt", "Docs/d.txt", "Docs/Sub/s.txt",
                         "Other/c.txt", "Other/o.txt"):
                write(os.path.join(mnt, name))

        image = self.volume("crossed.img", fill=fill)
        orphans = [int(tsk_inode(image, name))
                   for name in ("/Docs/a.txt", "/Docs/b.txt", "/Docs/Sub", "/Other/c.txt")]
        data = bytearray(read(image))
        for directory, name, target in (("/Docs", "a.txt", "/Other/o.txt"),
                                        ("/Docs", "b.txt", "/Docs/c.txt"),
                                        ("/Docs", "Sub", "/Other"),
                                        ("/Other", "c.txt", "/Docs/c.txt")):
            entry = index_entry(image, data, directory, name)
            data[entry:entry + 8] = mft_reference(image, data, target)
        flags = Geometry(image).record_range(int(tsk_inode(image, "/Docs/d.txt")))[0x16]
        data[flags] &= ~0x01  # MFT_RECORD_IN_USE
        with open(image, "wb") as f:
            f.write(data)
        why = "damaged volume: the index entry of %s names the MFT record of another file"
        unused = "damaged volume: the index entry of d.txt names an MFT record not in use"
        for path, reason in (("N:\\Docs\\a.txt", why % "a.txt"), ("N:\\DOCS\\A.TXT", why % "a.txt"),
                             ("N:\\Docs\\b.txt", why % "b.txt"), ("N:\\Docs\\d.txt", unused),
                             ("N:\\Other\\c.txt", why % "c.txt"),
                             ("N:\\Docs\\Sub", why % "Sub"), ("N:\\Docs\\Sub\\o.txt", why % "Sub")):
            for error in (DISPLAY_ERROR, UPDATE_ERROR):
                with self.subTest(path=path, error=error):
                    self.expect_refused_unchanged("N=" + image, path, error, reason)
        code, out, err = attrbyte("--drive", "N=" + image, "--recursive", "N:\\", "+H", "/NOMSG")
        self.assertEqual((code, out), (1, UPDATE_ERROR * 5))
        self.assertEqual(err.splitlines(), [
            "attrbyte: N:\\Docs\\Sub: " + why % "Sub",
            "attrbyte: N:\\Docs\\Sub: cannot be listed: " + why % "Sub",
            "attrbyte: N:\\Docs\\a.txt: " + why % "a.txt",
            "attrbyte: N:\\Docs\\b.txt: " + why % "b.txt",
            "attrbyte: N:\\Docs\\d.txt: " + unused,
            "attrbyte: N:\\Other\\c.txt: " + why % "c.txt"])
        for path in ("/Docs", "/Docs/c.txt", "/Other", "/Other/o.txt"):
            self.assertIn("Hidden", tsk_flags(image, path), path)
        # The files whose entries were taken, now named by none, are left as they were.
        for inode in orphans:
            out = tool("istat", image, str(inode)).stdout.decode()
            self.assertNotIn("Hidden", out.split("$FILE_NAME")[0], inode)

    def test_a_set_writes_only_the_file_record_and_its_directory_index(self):
        def fill(mnt):
            os.mkdir(os.path.join(mnt, "Docs"))
            with open(os.path.join(mnt, "Docs", "Notes.txt"), "wb") as f:
                f.write(FILE_TEXT)

        img = self.volume("n.img", fill=fill)
        before = os.path.join(self.dir, "before.img")
        shutil.copyfile(img, before)
        # The value it already has: nothing is written at all.
        self.assertEqual(attrbyte("--drive", "N=" + img, "N:\\Docs\\Notes.txt", "20")[0], 0)
        self.assertEqual(read(img), read(before))
        self.assertEqual(attrbyte("--drive", "N=" + img, "N:\\Docs\\Notes.txt", "7")[0], 0)
        g = Geometry(img)
        file_record = g.record_range(int(tsk_inode(img, "/Docs/Notes.txt")))
        directory = tsk_inode(img, "/Docs")
        allowed = set(file_record) | set(g.record_range(int(directory)))
        if "$INDEX_ALLOCATION" in tool("istat", img, directory).stdout.decode():
            for cluster in tsk_clusters(img, directory, "$INDEX_ALLOCATION"):
                allowed |= set(range(cluster * g.cluster, (cluster + 1) * g.cluster))
        changed = changed_offsets(before, img)
        self.assertTrue(any(offset in file_record for offset in changed), changed)
        self.assertEqual([offset for offset in changed if offset not in allowed], [])

    def test_a_set_that_fails_part_way_leaves_no_byte_and_a_walk_keeps_the_others(self):
        def fill(mnt):
            for d in ("Docs", "Other"):
                os.mkdir(os.path.join(mnt, d))
            for name in ("A.TXT", "C.TXT"):
                write(os.path.join(mnt, "Docs", name))
            os.link(os.path.join(mnt, "Docs", "A.TXT"), os.path.join(mnt, "Other", "B.TXT"))

        img = self.volume("n.img", fill=fill)
        # A.TXT's other name is in Other, whose $INDEX_ROOT (90h) is made another type: closing
        # the file writes its MFT record and its name in Docs's index, then fails on Other's.
        g = Geometry(img)
        record = g.mft + int(tsk_inode(img, "/Other")) * g.record
        data = read(img)[record:record + g.record]
        at, = struct.unpack_from("<H", data, 0x14)
        while struct.unpack_from("<I", data, at)[0] != 0x90:
            at += struct.unpack_from("<I", data, at + 4)[0]
        patch(img, record + at, struct.pack("<I", 0x92))
        before = read(img)
        why = "the change could not be written: failed to lookup $INDEX_ROOT"
        self.assertEqual(attrbyte("--drive", "N=" + img, "N:\\Docs\\A.TXT", "21"),
                         (1, UPDATE_ERROR, "attrbyte: N:\\Docs\\A.TXT: %s\n" % why))
        self.assertEqual(read(img), before)
        self.assertEqual(attrbyte("--drive", "N=" + img, "N:\\Docs\\A.TXT")[:2], (0, current(0x20)))
        # In a walk the failed file leaves nothing, and the file after it keeps its set.
        self.assertEqual(attrbyte("--drive", "N=" + img, "--recursive", "N:\\Docs", "+H", "/NOMSG"),
                         (1, UPDATE_ERROR, "attrbyte: N:\\Docs\\A.TXT: %s\n" % why))
        code, out, err = attrbyte("--drive", "N=" + img, "--recursive", "--format=line", "N:\\Docs")
        self.assertEqual((code, out.decode().splitlines(), err),
                         (0, ["20 N:\\Docs\\A.TXT", "22 N:\\Docs\\C.TXT"], ""))
        self.assertEqual(tsk_flags(img, "/Docs/A.TXT"), {"Archive"})
        self.assertEqual(tsk_flags(img, "/Docs/C.TXT"), {"Hidden", "Archive"})
        with open(os.path.join(self.dir, "before.img"), "wb") as f:
            f.write(before)
        changed = changed_offsets(os.path.join(self.dir, "before.img"), img)
        a_record = g.record_range(int(tsk_inode(img, "/Docs/A.TXT")))
        self.assertEqual([offset for offset in changed if offset in a_record], [])
        self.assertTrue(any(offset in g.record_range(int(tsk_inode(img, "/Docs/C.TXT")))
                            for offset in changed))

    def test_names_are_found_as_on_the_other_file_systems(self):
        def fill(mnt):
            for name in ("Long File Name.txt", "twin.txt", "TWIN.txt", "Ärger.txt"):
                with open(os.path.join(mnt, name), "wb") as f:
                    f.write(FILE_TEXT)
            os.mkdir(os.path.join(mnt, "Sub"))
            tool("setfattr", "-n", "system.ntfs_dos_name", "-v", "LONGFI~1.TXT",
                 os.path.join(mnt, "Long File Name.txt"))

        img = self.volume("n.img", fill=fill)
        drive = "N=" + img
        found = (0, current(0x20), "")
        for name in ("N:\\Long File Name.txt", "N:\\LONG FILE NAME.TXT", "N:\\LONGFI~1.TXT",
                     "N:\\longfi~1.txt", "N:\\twin.txt", "N:\\TWIN.txt", "N:\\ärger.txt",
                     "N:\\ÄRGER.TXT", "N:\\Sub\\..\\twin.txt"):
            with self.subTest(name=name):
                self.assertEqual(attrbyte("--drive", drive, name), found)
        # The volume's $UpCase folds letters beyond ASCII; as typed, an exact name is taken.
        self.assertEqual(attrbyte("--drive", drive, "N:\\ÄRGER.TXT", "1")[:2], (0, new(1)))
        self.assertEqual(attrbyte("--drive", drive, "N:\\ärger.txt")[:2], (0, current(1)))
        for name, why in (("N:\\Twin.txt", "2 names match: TWIN.txt, twin.txt"),
                          ("N:\\Lonk File Name.txt", "no such file"),
                          ("N:\\Sbu\\twin.txt", "no such directory"),
                          ("N:\\twin.txt\\x", "not a directory"),
                          ("N:\\$MFT", "no such file"),
                          ("N:\\$Extend\\$Quota", "no such directory"),
                          ("N:\\", "the root directory has no attributes")):
            for error in (DISPLAY_ERROR, UPDATE_ERROR):
                with self.subTest(name=name, error=error):
                    self.expect_refused_unchanged(drive, name, error, why)
        # Unquoted text of a command tail arrives upper-cased: twins are refused.
        self.assertEqual(attrbyte("--drive", drive, "--tail", " N:\\TWIN.TXT"),
                         (1, DISPLAY_ERROR, "attrbyte: N:\\TWIN.TXT: 2 names match: TWIN.txt, "
                          "twin.txt\n"))

    def test_names_equal_ignoring_case_are_found_across_index_blocks(self):
        # Enough names for an $I30 index of many blocks, so that some names equal ignoring case
        # lie in two of them; each lookup must find all three.
        count = 700

        def fill(mnt):
            os.mkdir(os.path.join(mnt, "D"))
            for i in range(count):
                for name in ("twin%04d", "TWIN%04d", "Twin%04d"):
                    write(os.path.join(mnt, "D", name % i), b"")

        img = self.volume("n.img", 32, fill=fill)
        self.assertGreater(len(tsk_clusters(img, tsk_inode(img, "/D"), "$INDEX_ALLOCATION")), 8)
        for i in range(count):
            self.assertEqual(attrbyte("--drive", "N=" + img, "N:\\D\\tWIN%04d" % i)[2],
                             "attrbyte: N:\\D\\tWIN%04d: 3 names match: TWIN%04d, Twin%04d, "
                             "twin%04d\n" % (i, i, i, i))
        self.assertEqual(attrbyte("--drive", "N=" + img, "N:\\D\\Twin0699", "2")[:2],
                         (0, new(2)))
        with self.mounted(img) as mnt:  # ifind takes names ignoring case: ntfs-3g tells twins apart
            self.assertEqual([self.ntfs_attrib(mnt, "D/%s0699" % n) for n in ("twin", "TWIN", "Twin")],
                             [0x20, 0x20, 0x02])

    def test_volumes_in_gpt_and_mbr_partitions(self):
        def fill(mnt):
            with open(os.path.join(mnt, "A.TXT"), "wb") as f:
                f.write(FILE_TEXT)

        for label, table, number in (
                ("gpt", "label: gpt\nstart=2048, size=32768, name=fat\n"
                        "start=34816, size=32768, name=win\n", 2),
                ("dos", "label: dos\nstart=2048, size=32768, type=83\n"
                        "start=34816, size=32768, type=7\n", 2)):
            with self.subTest(table=label):
                disk = os.path.join(self.dir, label + ".img")
                with open(disk, "wb") as f:
                    f.truncate(40 << 20)
                subprocess.run(["sfdisk", "-q", disk], input=table.encode(),
                               capture_output=True, check=True)
                part = self.volume(label + "-part.img", 16, 34816, fill)
                tool("dd", "if=" + part, "of=" + disk, "bs=512", "seek=34816", "conv=notrunc")
                out = attrbyte("--list-partitions", disk)[1].decode()
                self.assertRegex(out, r"(?m)^2: start 34816, .*NTFS$")
                self.assertRegex(out, r"(?m)^1: start 2048, .*nothing")
                # Without @N: the first partition that holds FAT, exFAT or NTFS.
                for drive in ("C=" + disk, "C=%s@%d" % (disk, number)):
                    self.assertEqual(attrbyte("--drive", drive, "C:\\a.txt", "23"),
                                     (0, new(0x23), ""))
                self.assertEqual(tsk_flags(disk, "/A.TXT", 34816),
                                 {"Read Only", "Hidden", "Archive"})
                self.expect_refused_unchanged("C=%s@1" % disk, "C:\\A.TXT", DISPLAY_ERROR,
                                              "partition 1 holds no FAT, exFAT or NTFS volume: its "
                                              "first sectors are zero")
                if label == "dos":  # its partition made shorter than the volume
                    patch(disk, 0x1CE + 12, struct.pack("<I", 20480))
                    self.expect_shown_not_set(
                        "C=" + disk, "C:\\A.TXT", 0x23,
                        "damaged volume: the volume is larger than its partition (32767 sectors "
                        "of 512 bytes in 20480)")
                    self.assertRegex(attrbyte("--list-partitions", disk)[1].decode(),
                                     r"(?m)^2: .*, NTFS, damaged volume: the volume is larger "
                                     r"than its partition \(32767 sectors of 512 bytes in 20480\)$")

    def test_hibernated_unclean_and_dirty_volumes_are_shown_but_not_set(self):
        def hibernated(mnt):
            with open(os.path.join(mnt, "A.TXT"), "wb") as f:
                f.write(FILE_TEXT)
            with open(os.path.join(mnt, "hiberfil.sys"), "wb") as f:
                f.write(b"hibr" + bytes(8188))

        img = self.volume("hibernated.img", fill=hibernated)
        self.assertEqual(attrbyte("--drive", "N=" + img, "N:\\A.TXT"), (0, current(0x20), ""))
        self.expect_refused_unchanged(
            "N=" + img, "N:\\A.TXT", UPDATE_ERROR,
            "Windows is hibernated on this NTFS volume (or a fast restart left it in use): it can "
            "be shown but not set; shut Windows down fully first")

        # A journal that is neither empty (all FFh, as mkntfs and ntfs-3g leave it) nor marked
        # clean: its first page overwritten.
        img = self.volume("unclean.img", fill=lambda mnt: write(os.path.join(mnt, "A.TXT")))
        journal = tsk_clusters(img, "2", "$DATA")[0] * Geometry(img).cluster
        patch(img, journal, bytes(4096))
        self.assertEqual(attrbyte("--drive", "N=" + img, "N:\\A.TXT"), (0, current(0x20), ""))
        self.expect_refused_unchanged(
            "N=" + img, "N:\\A.TXT", UPDATE_ERROR,
            "this NTFS volume was not cleanly unmounted (its journal holds changes): it can be "
            "shown but not set; let Windows or ntfsfix repair it first")

        img = self.volume("dirty.img", fill=lambda mnt: write(os.path.join(mnt, "A.TXT")))
        # VOLUME_IS_DIRTY in $Volume's $VOLUME_INFORMATION, in record 3 and in its mirror.
        g = Geometry(img)
        with open(img, "r+b") as f:
            for base in (g.mft, g.mirror):
                record = base + 3 * g.record
                f.seek(record)
                data = f.read(g.record)
                at, = struct.unpack_from("<H", data, 0x14)
                while struct.unpack_from("<I", data, at)[0] != 0x70:
                    at += struct.unpack_from("<I", data, at + 4)[0]
                value = at + struct.unpack_from("<H", data, at + 0x14)[0]
                f.seek(record + value + 10)
                f.write(bytes([data[value + 10] | 0x01]))
        self.assertEqual(attrbyte("--drive", "N=" + img, "N:\\A.TXT"), (0, current(0x20), ""))
        self.expect_refused_unchanged(
            "N=" + img, "N:\\A.TXT", UPDATE_ERROR,
            "this NTFS volume is marked dirty: it can be shown but not set; check it with chkdsk "
            "first")

    def test_damaged_volumes_are_refused_and_never_written(self):
        def fill(mnt):
            os.mkdir(os.path.join(mnt, "Docs"))
            with open(os.path.join(mnt, "Docs", "A.TXT"), "wb") as f:
                f.write(FILE_TEXT)

        good = self.volume("good.img", fill=fill)
        g = Geometry(good)
        docs = int(tsk_inode(good, "/Docs"))
        cases = (
            ("bytes a sector", [(11, struct.pack("<H", 3000))],
             "damaged volume: the NTFS boot sector gives 3000 bytes a sector"),
            ("sectors a cluster", [(13, b"\x03")],
             "damaged volume: the NTFS boot sector gives 3 sectors a cluster"),
            ("$MFT outside", [(0x30, struct.pack("<Q", 1 << 30))],
             "damaged volume: $MFT starts at cluster 1073741824, outside the volume"),
            ("signature", [(510, b"\x55\x00")],
             "damaged volume: the NTFS boot sector does not end with 55h AAh"),
            ("$MFTMirr differs", [(g.mirror + 3 * g.record + 0x10, b"\x07")], None),
            ("directory record", [(g.mft + docs * g.record, b"BAAD")], None),
        )
        for label, patches, why in cases:
            for error in (DISPLAY_ERROR, UPDATE_ERROR):
                with self.subTest(damage=label, error=error):
                    img = os.path.join(self.dir, "damaged.img")
                    shutil.copyfile(good, img)
                    for offset, data in patches:
                        patch(img, offset, data)
                    before = read(img)
                    args = ["--drive", "N=" + img, "N:\\Docs\\A.TXT"]
                    code, out, reason = attrbyte(*args, *(["1"] if error == UPDATE_ERROR else []))
                    self.assertEqual((code, out), (1, error))
                    # One line: the library's own messages never reach stderr.
                    self.assertRegex(reason, r"^attrbyte: N:\\Docs\\A.TXT: damaged volume: [^\n]*\n$")
                    if why is not None:
                        self.assertEqual(reason, "attrbyte: N:\\Docs\\A.TXT: %s\n" % why)
                    self.assertEqual(read(img), before)
        # A volume that claims more than its image holds, and an image cut short of its volume:
        # libntfs-3g reads them only inside the image, so what lies there is shown.
        img = os.path.join(self.dir, "larger.img")
        shutil.copyfile(good, img)
        patch(img, 0x28, struct.pack("<Q", 1 << 40))
        self.expect_shown_not_set("N=" + img, "N:\\Docs\\A.TXT", 0x20,
                                  "damaged volume: the volume is larger than the image "
                                  "(1099511627776 sectors of 512 bytes in 32768)")
        img = os.path.join(self.dir, "short.img")
        shutil.copyfile(good, img)
        os.truncate(img, 8 << 20)
        self.expect_shown_not_set("N=" + img, "N:\\Docs\\A.TXT", 0x20,
                                  "damaged volume: the volume is larger than the image (32767 "
                                  "sectors of 512 bytes in 16384)")
        # Cut shorter than its $LogFile: the library cannot mount it, whatever file is asked for.
        os.truncate(img, 1 << 20)
        code, out, err = attrbyte("--drive", "N=" + img, "N:\\Docs\\A.TXT")
        self.assertEqual((code, out), (1, DISPLAY_ERROR))
        self.assertRegex(err, r"\nattrbyte: N:\\Docs\\A.TXT: damaged volume: [^\n]*\n$")


if __name__ == "__main__":
    attrbyte_e2e.main()
