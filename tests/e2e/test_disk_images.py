"""End-to-end tests of attrbyte on FAT disk images, with dosfstools, mtools and sfdisk as oracles.

    ATTRBYTE=build/attrbyte python3 tests/e2e/test_disk_images.py
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from attrbyte_e2e import ATTRBYTE, DISPLAY_ERROR, UPDATE_ERROR, as_user, current, needs_root, new


def run(*args, user=None, cwd=None):
    command = as_user(user, args) if user else [ATTRBYTE, *args]
    p = subprocess.run(command, capture_output=True, timeout=60, cwd=cwd)
    return p.returncode, p.stdout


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
        self.assertEqual(run("--drive", "C=%s@4" % hd, r"C:\P1.TXT"), (1, DISPLAY_ERROR))

    @needs_root
    def test_a_read_only_image_is_shown_but_not_set(self):
        img = self.image(12, 1440)
        os.chmod(img, 0o444)
        self.assertEqual(run("--drive", "A=" + img, r"A:\README.TXT", user="nobody"),
                         (0, current(0x20)))
        shutil.copyfile(img, img + ".copy")
        self.assertEqual(run("--drive", "A=" + img, r"A:\README.TXT", "1", user="nobody"),
                         (1, UPDATE_ERROR))
        self.assertEqual(differing_bytes(img, img + ".copy"), [])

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

    def test_a_damaged_image_is_refused_without_a_write(self):
        img = self.image(12, 1440)
        with open(img, "r+b") as f:
            f.seek(13)
            f.write(b"\0")  # sectors per cluster 0
        shutil.copyfile(img, img + ".copy")
        self.assertEqual(run("--drive", "A=" + img, r"A:\README.TXT"), (1, DISPLAY_ERROR))
        self.assertEqual(run("--drive", "A=" + img, r"A:\README.TXT", "1"), (1, UPDATE_ERROR))
        self.assertEqual(differing_bytes(img, img + ".copy"), [])


if __name__ == "__main__":
    unittest.main()
