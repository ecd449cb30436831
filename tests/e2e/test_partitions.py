"""End-to-end tests of attrbyte on GPT disks (512- and 4096-byte sectors) and MBR disks with
logical partitions, laid out by sfdisk and mkfs.fat, with The Sleuth Kit as the independent reader
of what attrbyte set.

    ATTRBYTE=build/attrbyte python3 tests/e2e/test_partitions.py
"""

import os
import shutil
import subprocess
import tempfile
import unittest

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
        self.assertEqual(run("--drive", "C=%s@129" % img, r"C:\F.TXT")[:1], (2,))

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
