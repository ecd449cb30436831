"""End-to-end tests of attrbyte on FAT disk images, with dosfstools, mtools and sfdisk as oracles.

    ATTRBYTE=build/attrbyte python3 tests/e2e/test_disk_images.py
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from attrbyte_e2e import ATTRBYTE, DISPLAY_ERROR, UPDATE_ERROR, as_user, current, needs_root, new


def run_with_reason(*args, user=None, cwd=None):
    """The exit status, stdout and stderr of one run."""
    command = as_user(user, args) if user else [ATTRBYTE, *args]
    p = subprocess.run(command, capture_output=True, timeout=60, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


def run(*args, user=None, cwd=None):
    return run_with_reason(*args, user=user, cwd=cwd)[:2]


def reason(name, text):
    """The stderr line of a refusal: the file name as given, and why."""
    return ("attrbyte: %s: %s\n" % (name, text)).encode()


def le(data, offset, width):
    return int.from_bytes(data[offset:offset + width], "little")


class Fat:
    """The layout of a FAT12/16 volume at `base` in an image, read from its boot sector, to find
    the bytes a test damages."""

    def __init__(self, path, base=0):
        with open(path, "rb") as f:
            f.seek(base)
            b = f.read(512)
        self.path, self.base = path, base
        self.sector = le(b, 11, 2)
        self.cluster_sectors = b[13]
        self.reserved = le(b, 14, 2)
        self.fats = b[16]
        self.root_entries = le(b, 17, 2)
        self.fat_size = le(b, 22, 2)
        assert self.fat_size != 0, "FAT12/16 only"
        self.root = base + (self.reserved + self.fats * self.fat_size) * self.sector
        self.data = self.root + self.root_entries * 32

    def entry(self, name11):
        """The offset of the root entry named `name11` (11 bytes)."""
        with open(self.path, "rb") as f:
            f.seek(self.root)
            root = f.read(self.root_entries * 32)
        for i in range(0, len(root), 32):
            if root[i:i + 11] == name11:
                return self.root + i
        raise KeyError(name11)

    def first_cluster(self, entry):
        with open(self.path, "rb") as f:
            f.seek(entry + 26)
            return le(f.read(2), 0, 2)

    def cluster_offset(self, cluster):
        return self.data + (cluster - 2) * self.cluster_sectors * self.sector

    def fat_entry_offsets(self, cluster):
        """FAT16: where each copy of the FAT holds the entry of `cluster`."""
        return [self.base + (self.reserved + i * self.fat_size) * self.sector + 2 * cluster
                for i in range(self.fats)]


def long_name_entries(name, short11, attributes):
    """The long-name entries of `name` (ASCII) and its short entry, as a writer lays them out."""
    checksum = 0
    for c in short11:
        checksum = (((checksum & 1) << 7) + (checksum >> 1) + c) & 0xFF
    units = [ord(c) for c in name] + [0]
    units += [0xFFFF] * (-len(units) % 13)
    pieces = len(units) // 13
    out = b""
    for piece in range(pieces, 0, -1):
        e = bytearray(32)
        e[0] = piece | (0x40 if piece == pieces else 0)
        e[11], e[13] = 0x0F, checksum
        for k, at in enumerate((1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30)):
            e[at:at + 2] = units[(piece - 1) * 13 + k].to_bytes(2, "little")
        out += bytes(e)
    short = bytearray(32)
    short[:11], short[11] = short11, attributes
    return out + bytes(short)


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def tool(*args):
    return subprocess.run(list(args), capture_output=True, check=True).stdout


def mattrib(image, path):
    """The bits mtools reports: columns 2 A, 5 S, 6 H, 7 R of its line."""
    out = tool("mattrib", "-i", image, path).decode()
    bits = 0
    for column, bit in ((2, 0x20), (5, 0x04), (6, 0x02), (7, 0x01)):
        if out[column] != " ":
            bits |= bit
    return bits


def differing_bytes(a, b):
    p = subprocess.run(["cmp", "-l", a, b], capture_output=True)
    return [tuple(int(x, 8) if i else int(x) for i, x in enumerate(line.split()))
            for line in p.stdout.decode().splitlines()]


def fsck_clean(image):
    return subprocess.run(["fsck.fat", "-n", image], capture_output=True).returncode == 0


class DiskImages(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="attrbyte-img-")
        os.chmod(self.dir, 0o755)
        self.readme = os.path.join(self.dir, "readme.txt")
        with open(self.readme, "w") as f:
            f.write("hello\n")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def image(self, fat, sectors):
        path = os.path.join(self.dir, "f%d.img" % fat)
        if os.path.exists(path):  # mkfs.fat -C creates the file and refuses one that exists
            os.remove(path)
        tool("mkfs.fat", "-C", "-F", str(fat), "-n", "VOL%d" % fat, path, str(sectors))
        tool("mcopy", "-i", path, self.readme, "::/README.TXT")
        tool("mmd", "-i", path, "::/SUB")
        tool("mcopy", "-i", path, self.readme, "::/SUB/Long File Name.txt")
        return path

    def set_and_check(self, image, drive, dos_path, attributes):
        """Sets with attrbyte; exactly one byte changes, mtools agrees, fsck is clean."""
        before = image + ".before"
        shutil.copyfile(image, before)
        self.assertEqual(run("--drive", drive, dos_path, "%X" % attributes),
                         (0, new(attributes)))
        changed = differing_bytes(before, image)
        self.assertEqual(len(changed), 1, changed)
        self.assertEqual(changed[0][2], attributes)  # the raw byte 11 of the entry
        os.remove(before)
        return changed[0][0] - 1  # the offset of the byte

    def test_each_fat_type(self):
        for fat, sectors in ((12, 1440), (16, 16384), (32, 70000)):
            with self.subTest(fat=fat):
                img = self.image(fat, sectors)
                drive = "A=" + img
                self.assertEqual(run("--drive", drive, r"A:\README.TXT"), (0, current(0x20)))
                for attributes in (0x21, 0x07, 0x00, 0x27):
                    self.set_and_check(img, drive, r"A:\README.TXT", attributes)
                    self.assertEqual(mattrib(img, "::/README.TXT"), attributes)
                    self.assertTrue(fsck_clean(img))
                tool("mattrib", "-i", img, "-a", "-s", "+h", "::/README.TXT")
                self.assertEqual(run("--drive", drive, r"A:\README.TXT"), (0, current(0x03)))
                # Long names, directories, paths from the drive's root.
                long_name = r"A:\SUB\long file name.txt"
                self.assertEqual(run("--drive", drive, long_name), (0, current(0x20)))
                self.set_and_check(img, drive, long_name, 0x01)
                self.assertEqual(mattrib(img, "::/SUB/Long File Name.txt"), 0x01)
                self.assertEqual(run("--drive", drive, r"A:SUB\LONGFI~1.TXT"), (0, current(0x01)))
                self.assertEqual(run("--drive", drive, "A:/SUB"), (0, current(0x10)))
                self.assertEqual(run("--drive", drive, r"A:\SUB", "2"), (0, new(0x02)))
                self.assertEqual(run("--drive", drive, r"A:\SUB"), (0, current(0x12)))
                self.assertTrue(fsck_clean(img))
                # Failures: a missing file, the root, a refused bit that leaves every byte alone.
                self.assertEqual(run("--drive", drive, r"A:\NOPE.TXT"), (1, DISPLAY_ERROR))
                self.assertEqual(run("--drive", drive, "A:\\"), (1, DISPLAY_ERROR))
                shutil.copyfile(img, img + ".copy")
                for bits in ("08", "10", "40", "80"):
                    self.assertEqual(run("--drive", drive, r"A:\README.TXT", bits), (1, UPDATE_ERROR))
                self.assertEqual(differing_bytes(img, img + ".copy"), [])

    def test_partitioned_disk(self):
        hd = os.path.join(self.dir, "hd.img")
        with open(hd, "wb") as f:
            f.truncate(80 << 20)
        subprocess.run(["sfdisk", "-q", hd], check=True, capture_output=True,
                       input=b"label: dos\nstart=2048, size=8192, type=01\n"
                             b"start=10240, size=32768, type=0e\nstart=43008, size=81920, type=0c\n")
        parts = ((1, 12, 2048, 8192), (2, 16, 10240, 32768), (3, 32, 43008, 81920))
        for number, fat, start, size in parts:
            tool("mkfs.fat", "-F", str(fat), "-h", str(start), "--offset", str(start), hd, str(size // 2))
            tool("mcopy", "-i", "%s@@%d" % (hd, start * 512), self.readme, "::/P%d.TXT" % number)
        # Without a number, the first FAT partition.
        self.assertEqual(run("--drive", "C=" + hd, r"C:\P1.TXT"), (0, current(0x20)))
        for number, fat, start, size in parts:
            with self.subTest(partition=number):
                drive = "C=%s@%d" % (hd, number)
                path = r"C:\P%d.TXT" % number
                self.assertEqual(run("--drive", drive, path), (0, current(0x20)))
                shutil.copyfile(hd, hd + ".before")
                self.assertEqual(run("--drive", drive, path, "23"), (0, new(0x23)))
                changed = differing_bytes(hd + ".before", hd)
                self.assertEqual(len(changed), 1)
                self.assertEqual(changed[0][2], 0x23)
                self.assertTrue(start * 512 <= changed[0][0] - 1 < (start + size) * 512)
                mtools_image = "%s@@%d" % (hd, start * 512)
                self.assertEqual(mattrib(mtools_image, "::/P%d.TXT" % number), 0x23)
                partition = os.path.join(self.dir, "p.img")
                tool("dd", "if=" + hd, "of=" + partition, "bs=512", "skip=%d" % start,
                     "count=%d" % size, "status=none")
                self.assertTrue(fsck_clean(partition))
        self.assertEqual(run_with_reason("--drive", "C=%s@4" % hd, r"C:\P1.TXT"),
                         (1, DISPLAY_ERROR, reason(r"C:\P1.TXT", "partition 4 is empty")))

    @needs_root
    def test_a_read_only_image_is_shown_but_not_set(self):
        """An image its user may not write, and one made immutable, which root may not write
        either: shown, listed and walked; each set refused with why, a dry run's too."""
        img = self.image(12, 1440)
        os.chmod(img, 0o444)
        shutil.copyfile(img, img + ".copy")
        for user, why in (("nobody", "permission denied"), (None, "operation not permitted")):
            if user is None and subprocess.run(["chattr", "+i", img],
                                               capture_output=True).returncode != 0:
                continue  # a file system without the immutable flag
            try:
                drive = "--drive", "A=" + img
                refused = reason(r"A:\README.TXT",
                                 "the image file cannot be opened for writing: " + why)
                with self.subTest(user=user):
                    self.assertEqual(run(*drive, r"A:\README.TXT", user=user), (0, current(0x20)))
                    for dry in ((), ("--dry-run",)):
                        self.assertEqual(
                            run_with_reason(*drive, r"A:\README.TXT", "1", *dry, user=user),
                            (1, UPDATE_ERROR, refused))
                    code, out, err = run_with_reason(*drive, "--recursive", "--format=line",
                                                     "A:\\", "+R", user=user)
                    self.assertEqual(code, 1)
                    self.assertEqual(out, b"")
                    self.assertIn(refused, err)
                    self.assertNotIn(b"cannot be listed", err)
            finally:
                subprocess.run(["chattr", "-i", img], capture_output=True)
        self.assertEqual(differing_bytes(img, img + ".copy"), [])

    @needs_root
    def test_an_image_on_a_read_only_file_system_is_shown_but_not_set(self):
        img = self.image(12, 1440)
        mount = os.path.join(self.dir, "ro")
        os.mkdir(mount)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mount],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            shutil.copyfile(img, os.path.join(mount, "f.img"))
            subprocess.run(["mount", "-o", "remount,ro", mount], check=True)
            drive = "A=" + os.path.join(mount, "f.img")
            self.assertEqual(run("--drive", drive, r"A:\README.TXT"), (0, current(0x20)))
            self.assertEqual(run_with_reason("--drive", drive, r"A:\README.TXT", "1"),
                             (1, UPDATE_ERROR,
                              reason(r"A:\README.TXT", "the image file cannot be opened for "
                                                        "writing: read-only file system")))
        finally:
            subprocess.run(["umount", mount], check=True)

    def test_concurrent_runs_never_interleave(self):
        img = self.image(16, 16384)
        drive = "A=" + img
        for i in range(200):
            a = subprocess.Popen([ATTRBYTE, "--drive", drive, r"A:\README.TXT", "01", "/NOMSG"])
            b = subprocess.Popen([ATTRBYTE, "--drive", drive, r"A:\SUB\LONGFI~1.TXT", "02", "/NOMSG"])
            c = subprocess.Popen([ATTRBYTE, "--drive", drive, r"A:\README.TXT", "04", "/NOMSG"])
            self.assertEqual((a.wait(), b.wait(), c.wait()), (0, 0, 0))
            self.assertIn(mattrib(img, "::/README.TXT"), (0x01, 0x04))
            self.assertEqual(mattrib(img, "::/SUB/Long File Name.txt"), 0x02)
            if i % 50 == 0:
                self.assertTrue(fsck_clean(img))
        self.assertTrue(fsck_clean(img))

    def expect_refused(self, drive, name, why, path=None):
        """Get and set both fail with `why`, and no byte of the image changes."""
        image = path or drive.split("=", 1)[1].split("@")[0]
        shutil.copyfile(image, image + ".copy")
        self.assertEqual(run_with_reason("--drive", drive, name),
                         (1, DISPLAY_ERROR, reason(name, why)))
        self.assertEqual(run_with_reason("--drive", drive, name, "1"),
                         (1, UPDATE_ERROR, reason(name, why)))
        self.assertEqual(differing_bytes(image, image + ".copy"), [])

    def expect_shown_not_set(self, drive, name, attributes, why, path=None):
        """A show works and warns once with `why`; a set is refused with `why` alone, and no byte
        of the image changes."""
        image = path or drive.split("=", 1)[1].split("@")[0]
        shutil.copyfile(image, image + ".copy")
        letter = drive[0]
        self.assertEqual(run_with_reason("--drive", drive, name), (0, current(attributes), (
            "attrbyte: %s: warning: %s; the drive is shown, but nothing on it can be set\n"
            % (letter, why)).encode()))
        for change in ("1", "+H"):
            self.assertEqual(run_with_reason("--drive", drive, name, change),
                             (1, UPDATE_ERROR, reason(name, why)))
        self.assertEqual(differing_bytes(image, image + ".copy"), [])

    def test_a_damaged_image_is_refused_without_a_write(self):
        img = self.image(12, 1440)
        patch(img, 13, b"\0")  # sectors per cluster 0
        self.expect_refused("A=" + img, r"A:\README.TXT",
                            "damaged volume: sectors per cluster not a power of two up to 128")
        # Cut short, the image still holds the root directory: shown, never set.
        img = self.image(12, 1440)
        with open(img, "r+b") as f:
            f.truncate(512 * 1000)
        self.expect_shown_not_set("A=" + img, r"A:\README.TXT", 0x20,
                                  "damaged volume: the volume is larger than the image (2880 "
                                  "sectors of 512 bytes in 1000)")

    def test_damaged_directories_are_refused_without_a_write(self):
        """A directory cluster the FAT marks free or bad, and a directory entry that points into a
        file's data where an entry was planted: mtools' image, damaged by hand."""
        def damaged(how):
            img = self.image(16, 16384)
            tool("mcopy", "-i", img, self.readme, "::/SUB/FILE.TXT")
            fat = Fat(img)
            sub = fat.entry(b"SUB        ")
            cluster = fat.first_cluster(sub)
            why = how(img, fat, sub, cluster)
            return img, why

        def free(img, fat, sub, cluster):
            for at in fat.fat_entry_offsets(cluster):
                patch(img, at, b"\0\0")
            return "damaged volume: directory cluster %d is marked free" % cluster

        def bad(img, fat, sub, cluster):
            for at in fat.fat_entry_offsets(cluster):
                patch(img, at, b"\xF7\xFF")
            return "damaged volume: directory cluster %d is marked bad" % cluster

        def cross_linked(img, fat, sub, cluster):
            data = fat.first_cluster(fat.entry(b"README  TXT"))
            planted = b"FILE    TXT\x20" + bytes(20)
            patch(img, fat.cluster_offset(data), planted)
            patch(img, sub + 26, data.to_bytes(2, "little"))
            return 'damaged volume: directory SUB does not begin with its "." and ".."'

        for how in (free, bad, cross_linked):
            with self.subTest(damage=how.__name__):
                img, why = damaged(how)
                self.expect_refused("A=" + img, r"A:\SUB\FILE.TXT", why)

    def test_a_volume_longer_than_its_partition_is_shown_never_set(self):
        """Partition 1's boot sector claims more sectors than the partition has: what lies inside
        it is shown, what lies past it is damage, and nothing is read from, or written to,
        partition 2 in its name."""
        hd = os.path.join(self.dir, "hd.img")
        with open(hd, "wb") as f:
            f.truncate(40 << 20)
        subprocess.run(["sfdisk", "-q", hd], check=True, capture_output=True,
                       input=b"label: dos\nstart=2048, size=8192, type=01\n"
                             b"start=10240, size=32768, type=0e\n")
        tool("mkfs.fat", "-F", "12", "-h", "2048", "--offset", "2048", hd, "4096")
        tool("mkfs.fat", "-F", "16", "-h", "10240", "--offset", "10240", hd, "16384")
        tool("mcopy", "-i", "%s@@%d" % (hd, 2048 * 512), self.readme, "::/P1.TXT")
        tool("mcopy", "-i", "%s@@%d" % (hd, 10240 * 512), self.readme, "::/P2.TXT")
        self.assertEqual(run("--drive", "C=" + hd, r"C:\P1.TXT"), (0, current(0x20)))
        patch(hd, 2048 * 512 + 19, (8193).to_bytes(2, "little"))  # one sector too many
        larger = "damaged volume: the volume is larger than its partition (8193 sectors of 512 " \
                 "bytes in 8192)"
        for drive in ("C=" + hd, "C=%s@1" % hd):
            with self.subTest(drive=drive):
                self.expect_shown_not_set(drive, r"C:\P1.TXT", 0x20, larger)
        self.assertEqual(run("--list-partitions", hd)[1].splitlines()[0].decode(),
                         "1: start 2048, 8192 sectors of 512 bytes, type 01h, FAT12, " + larger)
        # The partition cut to 2048 sectors under a volume of 4096 that was filled first: SUB,
        # made last, lies past the partition's end, which is damage for its files alone.
        patch(hd, 2048 * 512 + 19, (4096).to_bytes(2, "little"))
        filler = os.path.join(self.dir, "filler.bin")
        with open(filler, "wb") as f:
            f.write(b"\xAA" * (1200 << 10))
        tool("mcopy", "-i", "%s@@%d" % (hd, 2048 * 512), filler, "::/FILLER.BIN")
        tool("mmd", "-i", "%s@@%d" % (hd, 2048 * 512), "::/SUB")
        tool("mcopy", "-i", "%s@@%d" % (hd, 2048 * 512), self.readme, "::/SUB/F.TXT")
        patch(hd, 0x1BE + 12, (2048).to_bytes(4, "little"))
        shorter = "damaged volume: the volume is larger than its partition (4096 sectors of 512 " \
                  "bytes in 2048)"
        self.expect_shown_not_set("C=%s@1" % hd, r"C:\P1.TXT", 0x20, shorter)
        self.assertEqual(run_with_reason("--drive", "C=%s@1" % hd, r"C:\SUB\F.TXT"), (
            1, DISPLAY_ERROR, ("attrbyte: C: warning: %s; the drive is shown, but nothing on it "
                               "can be set\n" % shorter).encode()
            + reason(r"C:\SUB\F.TXT", shorter + "; what this file needs lies beyond it")))
        self.assertEqual(run("--drive", "C=%s@2" % hd, r"C:\P2.TXT"), (0, current(0x20)))
        # A table entry that reaches past the end of the disk.
        patch(hd, 0x1CE + 12, (200000).to_bytes(4, "little"))
        self.expect_refused("C=%s@2" % hd, r"C:\P2.TXT",
                            "damaged volume: partition 2 reaches past the end of the image")

    def test_an_image_without_a_fat_volume_says_what_it_holds(self):
        def ext4(path):
            tool("mkfs.ext4", "-q", "-F", path)

        def swap(path):
            tool("mkswap", path)

        def gpt(path):
            subprocess.run(["sfdisk", "-q", path], check=True, capture_output=True,
                           input=b"label: gpt\nstart=2048, size=8192\n")

        def nothing(path):
            pass

        cases = ((ext4, "not a FAT, exFAT or NTFS volume: it holds an ext4 file system"),
                 (swap, "not a FAT, exFAT or NTFS volume: it holds Linux swap space"),
                 (gpt, "no partition holds a FAT, exFAT or NTFS volume"),  # its one partition is blank
                 (nothing, "an empty image"))
        for make, why in cases:
            with self.subTest(image=make.__name__):
                img = os.path.join(self.dir, make.__name__ + ".img")
                with open(img, "wb") as f:
                    f.truncate(8 << 20)
                make(img)
                self.expect_refused("A=" + img, r"A:\X.TXT", why)
        # A partition that holds another file system, and one that is not there.
        hd = os.path.join(self.dir, "hd.img")
        with open(hd, "wb") as f:
            f.truncate(16 << 20)
        subprocess.run(["sfdisk", "-q", hd], check=True, capture_output=True,
                       input=b"label: dos\nstart=2048, size=8192, type=83\n")
        tool("mkfs.ext4", "-q", "-F", "-E", "offset=%d" % (2048 * 512), hd, "4096k")
        self.expect_refused("A=%s@1" % hd, r"A:\X.TXT",
                            "partition 1 holds no FAT, exFAT or NTFS volume: it holds an ext4 file system")
        self.expect_refused("A=%s@3" % hd, r"A:\X.TXT", "partition 3 is empty")
        self.expect_refused("A=" + hd, r"A:\X.TXT", "no partition holds a FAT, exFAT or NTFS volume")

    def test_each_failure_has_its_reason(self):
        img = self.image(16, 16384)
        drive = "A=" + img
        cases = ((r"A:\NOPE.TXT", None, "no such file"),
                 (r"A:\NODIR\README.TXT", None, "no such directory"),
                 (r"A:\README.TXT\X", None, "not a directory"),
                 (r"A:\VOL16", None, "a volume label, not a file"),
                 (r"A:\VOL16", "1", "a volume label has no attributes to set"),
                 (r"A:\README.TXT", "10",
                  "only 01 (read only), 02 (hidden), 04 (system) and 20 (archive) can be set"))
        shutil.copyfile(img, img + ".copy")
        for name, attributes, why in cases:
            with self.subTest(name=name, attributes=attributes):
                args = ("--drive", drive, name) + ((attributes,) if attributes else ())
                expected = UPDATE_ERROR if attributes else DISPLAY_ERROR
                self.assertEqual(run_with_reason(*args), (1, expected, reason(name, why)))
        self.assertEqual(differing_bytes(img, img + ".copy"), [])

    def test_case_twins_are_taken_only_when_spelt_exactly(self):
        """NOTES.TXT from mtools, and beside it a long name "notes.txt" (NOTES~1.TXT), as a
        case-sensitive writer can leave them."""
        img = self.image(12, 1440)
        tool("mcopy", "-i", img, self.readme, "::/NOTES.TXT")
        fat = Fat(img)
        free = fat.entry(bytes(11))  # the first unused root entry
        patch(img, free, long_name_entries("notes.txt", b"NOTES~1 TXT", 0x01))
        self.assertTrue(fsck_clean(img))
        drive = "A=" + img
        self.assertEqual(run("--drive", drive, r"A:\notes.txt"), (0, current(0x01)))
        self.assertEqual(run("--drive", drive, r"A:\NOTES.TXT"), (0, current(0x20)))
        self.assertEqual(run("--drive", drive, r"A:\NOTES~1.TXT"), (0, current(0x01)))
        both = "2 names match: NOTES.TXT, notes.txt"
        self.expect_refused(drive, r"A:\Notes.txt", both)
        # An unquoted command tail arrives upper-cased: its spelling says nothing.
        self.assertEqual(run_with_reason("--drive", drive, r"--tail= A:\notes.txt"),
                         (1, DISPLAY_ERROR, reason(r"A:\NOTES.TXT", both)))

    def test_dot_and_dot_dot_are_steps_of_the_path(self):
        """"." is the directory it follows, ".." its parent: never an entry looked up by name."""
        img = self.image(32, 70000)
        drive = "A=" + img
        self.assertEqual(run("--drive", drive, r"A:\SUB\."), (0, current(0x10)))
        self.assertEqual(run("--drive", drive, r"A:\SUB\..\README.TXT"), (0, current(0x20)))
        self.assertEqual(run("--drive", drive, r"A:\SUB\.\LONGFI~1.TXT"), (0, current(0x20)))
        shutil.copyfile(img, img + ".before")
        self.assertEqual(run("--drive", drive, r"A:\SUB\.", "2"), (0, new(0x02)))
        self.assertEqual(run("--drive", drive, r"A:\SUB"), (0, current(0x12)))
        self.assertEqual(len(differing_bytes(img + ".before", img)), 1)
        for name in (r"A:\SUB\..", r"A:\.", r"A:\SUB\..\.."):
            with self.subTest(name=name):
                self.expect_refused(drive, name, "the root directory has no attributes")


if __name__ == "__main__":
    unittest.main()
