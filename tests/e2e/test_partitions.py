"""End-to-end tests of attrbyte on GPT disks (512- and 4096-byte sectors) and MBR disks with
logical partitions, laid out by sfdisk and mkfs.fat, with The Sleuth Kit as the independent reader
of what attrbyte set.

    ATTRBYTE=build/attrbyte python3 tests/e2e/test_partitions.py
"""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

from attrbyte_e2e import ATTRBYTE, DISPLAY_ERROR, UPDATE_ERROR, current, new

BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
LINUX_FS = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"


def run(*args):
    p = subprocess.run([ATTRBYTE, *args], capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def tool(*args, stdin=None):
    return subprocess.run(list(args), capture_output=True, check=True, input=stdin).stdout


def blank_image(path, mib):
    with open(path, "wb") as f:
        f.truncate(mib << 20)


def changed_bytes(a, b):
    """cmp -l: (1-based offset, old, new) for each byte that differs."""
    p = subprocess.run(["cmp", "-l", a, b], capture_output=True)
    return [tuple(int(x, 8) if i else int(x) for i, x in enumerate(line.split()))
            for line in p.stdout.decode().splitlines()]


def tsk_attributes(image, start, path, sector=512):
    """The attributes The Sleuth Kit reads for `path` in the FAT volume at sector `start`."""
    units = ["-b", str(sector)] if sector != 512 else []
    inode = tool("ifind", *units, "-o", str(start), "-n", path, image).decode().strip()
    for line in tool("istat", *units, "-o", str(start), image, inode).decode().splitlines():
        if line.startswith("File Attributes: "):
            return line[len("File Attributes: "):]
    raise AssertionError("istat shows no attributes for " + path)


def mmls_starts(image, sector=512):
    """The start sector of each allocated partition, as mmls lists them."""
    units = ["-b", str(sector)] if sector != 512 else []
    out = tool("mmls", "-a", *units, image).decode()
    return [int(line.split()[2]) for line in out.splitlines() if line[:3].isdigit()]


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


class Partitions(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="attrbyte-parts-")
        self.text = os.path.join(self.dir, "f.txt")
        with open(self.text, "w") as f:
            f.write("hello\n")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def fat(self, image, start, kib, sector=512, fat_bits=None):
        """A FAT volume at logical sector `start`, holding /F.TXT (archive set)."""
        sizes = ["-S", str(sector)] if sector != 512 else []
        bits = ["-F", str(fat_bits)] if fat_bits else []
        tool("mkfs.fat", *sizes, *bits, "-h", str(start), "--offset", str(start), image, str(kib))
        tool("mcopy", "-i", "%s@@%d" % (image, start * sector), self.text, "::/F.TXT")

    def set_once(self, drive, attributes):
        """Sets \\F.TXT through `drive`; returns the one byte that changed."""
        image = drive[2:] if os.path.exists(drive[2:]) else drive[2:].rsplit("@", 1)[0]
        before = os.path.join(self.dir, "before.img")
        shutil.copyfile(image, before)
        self.assertEqual(run("--drive", drive, r"C:\F.TXT", "%X" % attributes)[:2],
                         (0, new(attributes)))
        changed = changed_bytes(before, image)
        self.assertEqual(len(changed), 1, changed)
        self.assertEqual(changed[0][2], attributes)
        return changed[0][0] - 1

    def test_gpt_with_512_byte_sectors(self):
        img = os.path.join(self.dir, "gpt.img")
        blank_image(img, 48)
        tool("sfdisk", "-q", img, stdin=(
            "label: gpt\n"
            "start=2048, size=16384, type=%s, name=\"one\"\n"
            "start=18432, size=40960, type=%s, name=\"two\"\n"
            "start=59392, size=8192, type=%s\n" % (BASIC_DATA, BASIC_DATA, LINUX_FS)).encode())
        self.assertEqual(mmls_starts(img), [2048, 18432, 59392])
        self.fat(img, 2048, 8192, fat_bits=12)
        self.fat(img, 18432, 20480, fat_bits=16)
        tool("mkfs.ext4", "-q", "-F", "-E", "offset=%d" % (59392 * 512), img, "4096k")

        self.assertEqual(run("--list-partitions", img), (0, (
            "1: start 2048, 16384 sectors of 512 bytes, type %s (basic data), name \"one\", FAT12\n"
            "2: start 18432, 40960 sectors of 512 bytes, type %s (basic data), name \"two\", FAT16\n"
            "3: start 59392, 8192 sectors of 512 bytes, type %s (Linux filesystem), name \"\", "
            "ext4 file system\n" % (BASIC_DATA, BASIC_DATA, LINUX_FS)).encode(), b""))
        self.assertEqual(run("--drive", "C=" + img, r"C:\F.TXT")[:2], (0, current(0x20)))
        for number, start, size, attributes, words in (
                (1, 2048, 16384, 0x21, "File, Read Only, Archive"),
                (2, 18432, 40960, 0x06, "File, Hidden, System")):
            with self.subTest(partition=number):
                offset = self.set_once("C=%s@%d" % (img, number), attributes)
                self.assertTrue(start * 512 <= offset < (start + size) * 512)
                self.assertEqual(tsk_attributes(img, start, "/F.TXT"), words)
        self.assertEqual(run("--drive", "C=%s@3" % img, r"C:\F.TXT"), (1, DISPLAY_ERROR, (
            "attrbyte: C:\\F.TXT: partition 3 holds no FAT, exFAT or NTFS volume: it holds an ext4 file system\n"
        ).encode()))
        self.assertEqual(run("--drive", "C=%s@4" % img, r"C:\F.TXT")[2],
                         b"attrbyte: C:\\F.TXT: partition 4 is empty\n")
        self.assertEqual(run("--drive", "C=%s@129" % img, r"C:\F.TXT")[::2],
                         (1, b"attrbyte: C:\\F.TXT: there is no partition 129\n"))

        # Damage to the header, then to the entry array: refused with the reason, never written.
        pristine = os.path.join(self.dir, "pristine.img")
        shutil.copyfile(img, pristine)
        for offset, why in ((512 + 56, "GPT header CRC32 does not match"),
                            (1024 + 56, "GPT partition entry array CRC32 does not match")):
            with self.subTest(damage=why):
                shutil.copyfile(pristine, img)
                with open(img, "r+b") as f:
                    f.seek(offset)
                    byte = f.read(1)[0]
                patch(img, offset, bytes([byte ^ 0x01]))
                damaged = os.path.join(self.dir, "damaged.img")
                shutil.copyfile(img, damaged)
                reason = "damaged partition table: " + why
                self.assertEqual(run("--drive", "C=%s@1" % img, r"C:\F.TXT", "0"), (
                    1, UPDATE_ERROR, ("attrbyte: C:\\F.TXT: %s\n" % reason).encode()))
                self.assertEqual(run("--drive", "C=" + img, r"C:\F.TXT")[:2], (1, DISPLAY_ERROR))
                self.assertEqual(run("--list-partitions", img),
                                 (1, b"", ("attrbyte: %s: %s\n" % (img, reason)).encode()))
                self.assertEqual(changed_bytes(damaged, img), [])

    def test_gpt_with_4096_byte_sectors_through_a_loop_device(self):
        img = os.path.join(self.dir, "gpt4k.img")
        blank_image(img, 64)
        p = subprocess.run(["losetup", "--show", "-f", "--sector-size", "4096", img],
                           capture_output=True)
        if p.returncode != 0:
            self.skipTest("no loop device with 4096-byte sectors here: "
                          + p.stderr.decode().strip())
        loop = p.stdout.decode().strip()
        try:
            # sfdisk cannot make the kernel re-read a loop device's table: it says so, and succeeds.
            tool("sfdisk", "-q", loop, stdin=(
                "label: gpt\nstart=256, size=8192, type=%s, name=\"four\"\n" % BASIC_DATA).encode())
        finally:
            # Detached once, here: a later detach could take a device another program attached.
            subprocess.run(["losetup", "-d", loop], capture_output=True, check=True)
        self.assertEqual(mmls_starts(img, 4096), [256])
        self.fat(img, 256, 32768, sector=4096)
        with open(img, "rb") as f:
            f.seek(256 * 4096 + 11)
            self.assertEqual(int.from_bytes(f.read(2), "little"), 4096)  # the volume's own sectors

        self.assertEqual(run("--list-partitions", img), (0, (
            "1: start 256, 8192 sectors of 4096 bytes, type %s (basic data), name \"four\", "
            "FAT12\n" % BASIC_DATA).encode(), b""))
        self.assertEqual(run("--drive", "C=" + img, r"C:\F.TXT")[:2], (0, current(0x20)))
        offset = self.set_once("C=%s@1" % img, 0x23)
        self.assertTrue(256 * 4096 <= offset < (256 + 8192) * 4096)
        self.assertEqual(tsk_attributes(img, 256, "/F.TXT", sector=4096),
                         "File, Read Only, Hidden, Archive")

    def test_logical_partitions_of_an_extended_partition(self):
        img = os.path.join(self.dir, "mbr.img")
        blank_image(img, 40)
        tool("sfdisk", "-q", img, stdin=(
            b"label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=61440, type=5\n"
            b"start=12288, size=20480, type=06\nstart=34816, size=32768, type=0e\n"))
        self.assertEqual(mmls_starts(img), [2048, 12288, 34816])
        self.fat(img, 12288, 10240, fat_bits=12)
        self.fat(img, 34816, 16384, fat_bits=16)

        self.assertEqual(run("--list-partitions", img), (0, (
            b"1: start 2048, 8192 sectors of 512 bytes, type 83h, nothing (its first sectors are "
            b"zero)\n"
            b"2: start 10240, 61440 sectors of 512 bytes, type 05h (extended)\n"
            b"5: start 12288, 20480 sectors of 512 bytes, type 06h, FAT12\n"
            b"6: start 34816, 32768 sectors of 512 bytes, type 0Eh, FAT16\n"), b""))
        # Without a number, the first FAT partition: logical partition 5.
        self.assertEqual(run("--drive", "C=" + img, r"C:\F.TXT", "1")[:2], (0, new(0x01)))
        self.assertEqual(tsk_attributes(img, 12288, "/F.TXT"), "File, Read Only")
        for number, start, size, attributes, words in (
                (5, 12288, 20480, 0x20, "File, Archive"),
                (6, 34816, 32768, 0x27, "File, Read Only, Hidden, System, Archive")):
            with self.subTest(partition=number):
                offset = self.set_once("C=%s@%d" % (img, number), attributes)
                self.assertTrue(start * 512 <= offset < (start + size) * 512)
                self.assertEqual(tsk_attributes(img, start, "/F.TXT"), words)
        self.assertEqual(run("--drive", "C=%s@7" % img, r"C:\F.TXT")[2],
                         b"attrbyte: C:\\F.TXT: there is no partition 7\n")
        self.assertEqual(run("--drive", "C=%s@2" % img, r"C:\F.TXT")[2],
                         b"attrbyte: C:\\F.TXT: partition 2 holds no FAT, exFAT or NTFS volume: it is an extended "
                         b"partition\n")

        # The last EBR (sector 32768) given a link back to the first: a loop, refused before
        # anything is written. A link is entry 2: type, then start (from the extended partition's
        # start) and length.
        link = 32768 * 512 + 0x1BE + 16
        patch(img, link + 4, b"\x05")
        patch(img, link + 8, (0).to_bytes(4, "little") + (2048).to_bytes(4, "little"))
        looped = os.path.join(self.dir, "looped.img")
        shutil.copyfile(img, looped)
        why = b"damaged partition table: the chain of extended boot records loops"
        self.assertEqual(run("--drive", "C=%s@6" % img, r"C:\F.TXT", "0"),
                         (1, UPDATE_ERROR, b"attrbyte: C:\\F.TXT: " + why + b"\n"))
        self.assertEqual(run("--list-partitions", img)[::2], (1, b"attrbyte: %s: %s\n" % (
            img.encode(), why)))
        self.assertEqual(changed_bytes(looped, img), [])

    def expect_shown_not_set(self, drive, path, attributes, why):
        """A show works with one warning, sets are refused with `why` alone, nothing is written."""
        image = drive[2:].rsplit("@", 1)[0]
        before = os.path.join(self.dir, "unset.img")
        shutil.copyfile(image, before)
        self.assertEqual(run("--drive", drive, path), (0, current(attributes), (
            "attrbyte: %s: warning: %s; the drive is shown, but nothing on it can be set\n"
            % (drive[0], why)).encode()))
        for change in ("21", "+H"):
            self.assertEqual(run("--drive", drive, path, change),
                             (1, UPDATE_ERROR, ("attrbyte: %s: %s\n" % (path, why)).encode()))
        self.assertEqual(changed_bytes(before, image), [])

    def test_partitions_that_overlap_are_shown_and_never_set(self):
        """Partition 2's entry moved onto partition 1's start: through @2, a set would change
        partition 1's file. fdisk's verify finds the overlap too."""
        for label in ("dos", "gpt"):
            with self.subTest(table=label):
                img = os.path.join(self.dir, label + ".img")
                blank_image(img, 40)
                kind = "type=06" if label == "dos" else "type=" + BASIC_DATA
                tool("sfdisk", "-q", img, stdin=("label: %s\nstart=2048, size=16384, %s\n"
                                                 "start=20480, size=16384, %s\n"
                                                 % (label, kind, kind)).encode())
                self.fat(img, 2048, 8192, fat_bits=12)
                if label == "dos":
                    patch(img, 0x1CE + 8, (2048).to_bytes(4, "little"))
                else:
                    # Entry 2's first LBA, then both CRC32s (the array's, then the header's).
                    with open(img, "r+b") as f:
                        f.seek(512)
                        header = bytearray(f.read(92))
                        array_lba, count, size = struct.unpack_from("<QII", header, 72)
                        f.seek(array_lba * 512)
                        array = bytearray(f.read(count * size))
                        struct.pack_into("<Q", array, size + 32, 2048)
                        struct.pack_into("<I", header, 88, zlib.crc32(array))
                        struct.pack_into("<I", header, 16, 0)
                        struct.pack_into("<I", header, 16, zlib.crc32(header))
                        f.seek(array_lba * 512)
                        f.write(array)
                        f.seek(512)
                        f.write(header)
                verify = subprocess.run(["fdisk", img], input=b"v\nq\n", capture_output=True)
                # (fdisk 2.38 numbers GPT entries one too high in this message.)
                self.assertRegex(verify.stdout + verify.stderr, rb"Partition \d+:? overlaps")
                why = "damaged partition table: partitions 1 and 2 overlap"
                for drive in ("C=%s@2" % img, "C=%s@1" % img, "C=" + img):
                    self.expect_shown_not_set(drive, r"C:\F.TXT", 0x20, why)
                listed = run("--list-partitions", img)
                self.assertEqual(listed[0], 0)
                self.assertTrue(listed[1].endswith(b"\n" + why.encode() + b"\n"), listed[1])

    def test_a_gpt_of_256_entries_names_its_partitions_to_256(self):
        img = os.path.join(self.dir, "gpt256.img")
        blank_image(img, 48)
        tool("sfdisk", "-q", img, stdin=(
            "label: gpt\ntable-length: 256\n%s130 : start=2048, size=16384, type=%s\n"
            % (img, BASIC_DATA)).encode())
        self.assertEqual(mmls_starts(img), [2048])
        self.fat(img, 2048, 8192, fat_bits=12)
        self.assertTrue(run("--list-partitions", img)[1].startswith(b"130: start 2048, 16384 "))
        self.assertEqual(run("--drive", "C=" + img, r"C:\F.TXT")[:2], (0, current(0x20)))
        offset = self.set_once("C=%s@130" % img, 0x21)
        self.assertTrue(2048 * 512 <= offset < (2048 + 16384) * 512)
        self.assertEqual(tsk_attributes(img, 2048, "/F.TXT"), "File, Read Only, Archive")
        for number, why in ((129, "partition 129 is empty"), (256, "partition 256 is empty"),
                            (257, "there is no partition 257")):
            self.assertEqual(run("--drive", "C=%s@%d" % (img, number), r"C:\F.TXT"),
                             (1, DISPLAY_ERROR, ("attrbyte: C:\\F.TXT: %s\n" % why).encode()))

    def test_an_mbr_of_4096_byte_sectors_in_an_image_file(self):
        """The MBR written by hand in 4096-byte sectors (an image of such a disk carries no sector
        size), the volume by mkfs.fat -S 4096: read as fdisk -b 4096 reads it."""
        img = os.path.join(self.dir, "mbr4k.img")
        blank_image(img, 64)
        entry = bytes([0, 0, 0, 0, 0x06, 0, 0, 0]) + struct.pack("<II", 256, 8192)
        patch(img, 0x1BE, entry)
        patch(img, 0x1FE, b"\x55\xAA")
        self.fat(img, 256, 32768, sector=4096)
        fdisk = tool("fdisk", "-l", "-b", "4096", img).decode()
        self.assertRegex(fdisk, r"(?m)^%s1\s+256\s+8447\s+8192\b" % re.escape(img))
        self.assertEqual(run("--list-partitions", img), (0, (
            b"1: start 256, 8192 sectors of 4096 bytes, type 06h, FAT12\n"), b""))
        self.assertEqual(run("--drive", "C=" + img, r"C:\F.TXT")[:2], (0, current(0x20)))
        offset = self.set_once("C=%s@1" % img, 0x27)
        self.assertTrue(256 * 4096 <= offset < (256 + 8192) * 4096)
        self.assertEqual(tsk_attributes(img, 256, "/F.TXT", sector=4096),
                         "File, Read Only, Hidden, System, Archive")

    def test_partition_numbers_that_are_none(self):
        img = os.path.join(self.dir, "disk.img")
        blank_image(img, 8)
        for typed in ("0", "01", "1x", "-1", "", " 1", "8193", "99999"):
            with self.subTest(typed=typed):
                drive = "C=%s@%s" % (img, typed)
                self.assertEqual(run("--drive", drive, r"C:\F.TXT"), (2, b"", (
                    "attrbyte: --drive %s: '@%s' is no partition number; partitions are "
                    "numbered 1 to 8192, as --list-partitions writes them; try 'attrbyte "
                    "--help'\n" % (drive, typed)
                ).encode()))
        # A name that holds '@' is the file it names; before a file that is not there, '@' is
        # just a character of a name.
        named = os.path.join(self.dir, "disk@0")
        tool("mkfs.fat", "-C", named, "1440")
        tool("mcopy", "-i", named, self.text, "::/F.TXT")
        self.assertEqual(run("--drive", "C=" + named, r"C:\F.TXT")[:2], (0, current(0x20)))
        missing = os.path.join(self.dir, "gone@0")
        self.assertEqual(run("--drive", "C=" + missing, r"C:\F.TXT")[::2], (2, (
            "attrbyte: --drive C=%s: no such directory, image or block device; try "
            "'attrbyte --help'\n" % missing
        ).encode()))

    def test_an_image_that_cannot_be_listed(self):
        missing = os.path.join(self.dir, "missing.img")
        self.assertEqual(run("--list-partitions", missing),
                         (1, b"", b"attrbyte: %s: no such file or directory\n" % missing.encode()))
        self.assertEqual(run("--list-partitions", self.dir)[::2],
                         (1, b"attrbyte: %s: not an image or a block device\n" % self.dir.encode()))
        self.assertEqual(run("--list-partitions")[0], 2)
        self.assertEqual(run("--list-partitions", missing, r"C:\F.TXT")[0], 2)
        floppy = os.path.join(self.dir, "floppy.img")
        tool("mkfs.fat", "-C", floppy, "1440")
        self.assertEqual(run("--list-partitions", floppy),
                         (0, b"no partition table; the whole image holds FAT12\n", b""))


if __name__ == "__main__":
    unittest.main()
