"""End-to-end tests of sets on disks that another system uses: an image mounted by ntfs-3g (as a
file, or through a loop device over all of it or over one partition), an exFAT image mounted by
exfat-fuse through a loop device, and an image that qemu-nbd serves. A set there is refused with one reason and leaves
the image byte for byte as it was; a show still reads it, with one warning line; a set on bytes
that nothing uses goes through.

Needs root (FUSE mounts, loop devices); the exit status is 77 when every test was skipped:
    ATTRBYTE=build/attrbyte /usr/bin/python3 tests/e2e/test_disks_in_use.py
"""

import contextlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import attrbyte_e2e
from attrbyte_e2e import ATTRBYTE, UPDATE_ERROR, as_user, current, new

SECTOR = 512
P1_START, P1_SECTORS = 2048, 30720  # NTFS
P2_START, P2_SECTORS = 34816, 16384  # FAT


def tool(*args, check=True, **kwargs):
    return subprocess.run(list(args), capture_output=True, timeout=60, check=check, **kwargs)


def attrbyte(*args, cwd=None, user=None):
    command = as_user(user, args) if user else [ATTRBYTE, *args]
    p = subprocess.run(command, capture_output=True, timeout=60, cwd=cwd)
    return p.returncode, p.stdout, p.stderr.decode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def settled(path):
    """The image's bytes once two readings 0.2 s apart agree (5 s at most), after a sync."""
    os.sync()
    last = read(path)
    for _ in range(25):
        time.sleep(0.2)
        now = read(path)
        if now == last:
            return now
        last = now
    return last


class DisksInUse(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount and to attach loop devices")
        for command in ("mkntfs", "ntfs-3g", "losetup", "mkfs.fat", "mcopy", "sfdisk"):
            if shutil.which(command) is None:
                self.skipTest(command + " is not installed")
        self.dir = tempfile.mkdtemp(prefix="attrbyte-in-use-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.mnt = os.path.join(self.dir, "mnt")
        os.mkdir(self.mnt)

    def path(self, name):
        return os.path.join(self.dir, name)

    @contextlib.contextmanager
    def mounted(self, *command):
        """`command` (ntfs-3g SOURCE, exfat-fuse SOURCE) mounts at self.mnt until the block ends;
        unmounted also when the test fails."""
        p = tool(*command, self.mnt, check=False)
        if p.returncode != 0:
            self.skipTest("cannot mount here: " + p.stderr.decode().strip())
        try:
            yield self.mnt
        finally:
            tool("umount", self.mnt, check=False)

    @contextlib.contextmanager
    def loop(self, image, offset=0, size=None, read_only=False):
        """A loop device over `image` (from byte `offset`, `size` bytes), detached at the end."""
        args = ["losetup", "--find", "--show", "-o", str(offset)]
        if size is not None:
            args += ["--sizelimit", str(size)]
        if read_only:
            args.append("--read-only")
        p = tool(*args, image, check=False)
        if p.returncode != 0:
            self.skipTest("no loop device here: " + p.stderr.decode().strip())
        device = p.stdout.decode().strip()
        try:
            yield device
        finally:
            tool("losetup", "-d", device, check=False)

    def ntfs_image(self):
        image = self.path("n.img")
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        tool("mkntfs", "-F", "-Q", "-q", image)
        with self.mounted("ntfs-3g", image) as mnt:
            with open(os.path.join(mnt, "f.txt"), "wb") as f:
                f.write(b"text\n")
        if "has no NTFS support" in attrbyte("--drive", "N=" + image, "N:\\f.txt")[2]:
            self.skipTest("this build has no NTFS support")
        return image

    def two_partition_disk(self):
        """An MBR disk: NTFS in partition 1 (with f.txt), FAT in partition 2 (with H.TXT)."""
        disk = self.path("d.img")
        with open(disk, "wb") as f:
            f.truncate((P2_START + P2_SECTORS + 2048) * SECTOR)
        tool("sfdisk", "-q", disk, input=(
            "label: dos\nstart=%d, size=%d, type=7\nstart=%d, size=%d, type=c\n"
            % (P1_START, P1_SECTORS, P2_START, P2_SECTORS)).encode())
        with self.loop(disk, P1_START * SECTOR, P1_SECTORS * SECTOR) as p1:
            tool("mkntfs", "-F", "-Q", "-q", "-p", str(P1_START), p1)
            with self.mounted("ntfs-3g", p1) as mnt:
                with open(os.path.join(mnt, "f.txt"), "wb") as f:
                    f.write(b"text\n")
        fat = self.path("p2.img")
        with open(fat, "wb") as f:
            f.truncate(P2_SECTORS * SECTOR)
        tool("mkfs.fat", "-h", str(P2_START), fat)
        hello = self.path("H.TXT")
        with open(hello, "wb") as f:
            f.write(b"hello\n")
        tool("mcopy", "-i", fat, hello, "::H.TXT")
        with open(disk, "r+b") as f:
            f.seek(P2_START * SECTOR)
            f.write(read(fat))
        return disk

    def expect_refused(self, drive, name, why):
        """A set through `drive` is refused with `why`, and the image is as it was. The image is
        taken once its owner has stopped writing it: a FUSE driver writes what it holds when it
        pleases, and that is not this program's write."""
        image = drive.split("=", 1)[1].split("@")[0]
        before = settled(image)
        self.assertEqual(attrbyte("--drive", drive, name, "23"),
                         (1, UPDATE_ERROR, "attrbyte: %s: %s\n" % (name, why)))
        self.assertEqual(read(image), before)

    def test_an_image_mounted_by_ntfs_3g_is_found_by_any_of_its_names(self):
        image = self.ntfs_image()
        link = self.path("hard link.img")
        os.link(image, link)
        os.mkdir(self.path("sub"))
        with self.mounted("ntfs-3g", image) as mnt:
            why = "mounted at %s (fuse): set it there, or unmount it first" % mnt
            for spelling in (image, link, "sub/../n.img", "./n.img"):
                with self.subTest(spelling=spelling):
                    before = settled(image)
                    self.assertEqual(attrbyte("--drive", "W=" + spelling, "W:\\f.txt", "22",
                                              cwd=self.dir),
                                     (1, UPDATE_ERROR, "attrbyte: W:\\f.txt: %s\n" % why))
                    self.assertEqual(read(image), before)
            # A relative change and a walk are refused alike, file by file.
            code, _, err = attrbyte("--drive", "W=" + image, "--recursive", "W:\\", "+R")
            self.assertEqual(code, 1)
            self.assertIn("attrbyte: W:\\f.txt: " + why, err)
            # A show reads the disk and says once that the mount may know better.
            self.assertEqual(attrbyte("--drive", "W=" + link, "W:\\f.txt"),
                             (0, current(0x20), "attrbyte: W: warning: mounted at %s (fuse): "
                              "the mount may hold newer data than the disk\n" % mnt))
        self.assertEqual(attrbyte("--drive", "W=" + link, "W:\\f.txt", "22"), (0, new(0x22), ""))

    def test_a_mount_whose_source_names_no_file_is_found_by_its_driver(self):
        # ntfs-3g names the mount by the image's name cut at its first comma.
        image = self.path("budget,2026.img")
        os.rename(self.ntfs_image(), image)
        with self.mounted("ntfs-3g", image):
            self.expect_refused("W=" + image, "W:\\f.txt", "in use by another program (ntfs-3g)")

    def test_a_loop_device_is_found_by_a_user_who_may_not_ask_it(self):
        """Without root the loop device's backing file is known only by the name sysfs gives: a
        name ending in a blank is still that file, and a removed name may be any file, this image
        among them."""
        image = self.ntfs_image()
        os.chmod(self.dir, 0o777)
        for name, remove in (("blank at the end.img ", False), ("removed.img", True)):
            with self.subTest(name=name):
                mine = self.path("mine.img")
                shutil.copyfile(image, mine)
                os.chown(mine, 65534, 65534)
                backing = self.path(name)
                os.link(mine, backing)
                with self.loop(backing) as device:
                    if remove:
                        os.unlink(backing)
                    with self.mounted("ntfs-3g", device) as mnt:
                        before = settled(mine)
                        code, out, err = attrbyte("--drive", "W=" + mine, "W:\\f.txt", "23",
                                                  user="nobody")
                        self.assertEqual((code, out), (1, UPDATE_ERROR))
                        self.assertTrue(err.startswith(
                            "attrbyte: W:\\f.txt: mounted at %s (fuseblk)" % mnt), err)
                        self.assertTrue(err.endswith(": set it there, or unmount it first\n"))
                        self.assertEqual(read(mine), before)
                if not remove:
                    os.unlink(backing)
                os.unlink(mine)

    def test_a_loop_device_that_is_mounted_holds_its_image_and_itself(self):
        image = self.ntfs_image()
        with self.loop(image) as device:
            # Attached and not mounted: nothing holds the bytes.
            self.assertEqual(attrbyte("--drive", "W=" + image, "W:\\f.txt", "21"),
                             (0, new(0x21), ""))
            with self.mounted("ntfs-3g", device) as mnt:
                why = "mounted at %s (fuseblk): set it there, or unmount it first" % mnt
                self.expect_refused("W=" + image, "W:\\f.txt", why)
                self.expect_refused("W=" + device, "W:\\f.txt", why)

    def test_a_read_only_loop_device_is_shown_but_not_set(self):
        """A device made read-only opens for writing all the same: each set is refused before
        anything is gathered for it, and a walk still lists what it holds."""
        image = self.two_partition_disk()
        before = read(image)
        with self.loop(image, read_only=True) as device:
            drive = "--drive", "F=%s@2" % device
            self.assertEqual(attrbyte(*drive, "F:\\H.TXT"), (0, current(0x20), ""))
            self.assertEqual(attrbyte(*drive, "F:\\H.TXT", "21"),
                             (1, UPDATE_ERROR, "attrbyte: F:\\H.TXT: the device is read-only\n"))
            self.assertEqual(attrbyte(*drive, "--recursive", "--format=line", "F:\\", "+R"),
                             (1, b"", "attrbyte: F:\\H.TXT: the device is read-only\n"))
        self.assertEqual(read(image), before)

    def test_a_mounted_partition_holds_only_its_own_bytes(self):
        disk = self.two_partition_disk()
        with self.loop(disk, P1_START * SECTOR, P1_SECTORS * SECTOR) as p1:
            with self.mounted("ntfs-3g", p1) as mnt:
                self.expect_refused("W=%s@1" % disk, "W:\\f.txt",
                                    "mounted at %s (fuseblk): set it there, or unmount it first"
                                    % mnt)
                self.assertEqual(attrbyte("--drive", "W=%s@2" % disk, "W:\\H.TXT", "21"),
                                 (0, new(0x21), ""))
                self.assertEqual(tool("mattrib", "-i", "%s@@%d" % (disk, P2_START * SECTOR),
                                      "::H.TXT").stdout.decode().split()[:2], ["A", "R"])

    def test_an_exfat_image_mounted_by_exfat_fuse(self):
        for command in ("mkfs.exfat", "mount.exfat-fuse"):
            if shutil.which(command) is None:
                self.skipTest(command + " is not installed")
        image = self.path("e.img")
        with open(image, "wb") as f:
            f.truncate(8 << 20)
        tool("mkfs.exfat", image)
        # exfat-fuse mounts block devices only.
        with self.loop(image) as device, self.mounted("mount.exfat-fuse", device) as mnt:
            with open(os.path.join(mnt, "E.TXT"), "wb") as f:
                f.write(b"e\n")
                f.flush()
                os.fsync(f.fileno())
            for drive in (image, device):
                self.expect_refused("E=" + drive, "E:\\E.TXT",
                                    "mounted at %s (fuseblk): set it there, or unmount it first"
                                    % mnt)

    def test_an_image_that_qemu_serves_is_not_written_beneath_it(self):
        if shutil.which("qemu-nbd") is None:
            self.skipTest("qemu-nbd is not installed")
        disk = self.two_partition_disk()
        for read_only in (False, True):
            with self.subTest(read_only=read_only):
                socket = self.path("nbd.sock")
                server = subprocess.Popen(
                    ["qemu-nbd", "--format=raw", "--socket=" + socket] +
                    (["--read-only"] if read_only else []) + [disk],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    for _ in range(500):  # it takes its locks before it listens
                        if os.path.exists(socket):
                            break
                        time.sleep(0.01)
                    self.expect_refused("W=%s@2" % disk, "W:\\H.TXT",
                                        "in use by another program (qemu)")
                    self.assertEqual(
                        attrbyte("--drive", "W=%s@2" % disk, "W:\\H.TXT"),
                        (0, current(0x20), "attrbyte: W: warning: in use by another program "
                         "(qemu): it may hold newer data than the disk\n"))
                finally:
                    server.terminate()
                    server.wait(timeout=30)
        self.assertEqual(attrbyte("--drive", "W=%s@2" % disk, "W:\\H.TXT", "21"),
                         (0, new(0x21), ""))


if __name__ == "__main__":
    attrbyte_e2e.main()
