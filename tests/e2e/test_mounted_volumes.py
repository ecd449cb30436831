"""End-to-end tests of attrbyte on mounted volumes that keep DOS attributes of their own: NTFS
through ntfs-3g, exFAT through exfat-fuse, FAT through the kernel's vfat.

Each class needs root and its tools; a class that cannot mount its volume skips. Run one class
(Ntfs, Exfat, Vfat) with its name as the argument; the exit status is 77 when every test ran was
skipped, so that CTest reports it as skipped rather than passed:
    ATTRBYTE=build/attrbyte /usr/bin/python3 tests/e2e/test_mounted_volumes.py Ntfs
"""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import attrbyte_e2e
from attrbyte_e2e import ATTRBYTE, DISPLAY_ERROR, UPDATE_ERROR, as_user, current, new

DOSATTRIB = "user.DOSATTRIB"
# The names The Sleuth Kit gives the NTFS flags it finds in $STANDARD_INFORMATION.
TSK_NTFS_FLAGS = {0x01: "Read Only", 0x02: "Hidden", 0x04: "System", 0x20: "Archive",
                  0x2000: "Not Content Indexed"}
COMBINATIONS = [sum(bit for i, bit in enumerate((0x01, 0x02, 0x04, 0x20)) if n >> i & 1)
                for n in range(16)]


def run(*command, check=True):
    return subprocess.run(command, capture_output=True, timeout=60, check=check)


class MountedVolume(unittest.TestCase):
    """A volume in an image of its own, made and mounted in setUp; unmounted, detached and
    removed again whatever the test did."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount")
        self.dir = tempfile.mkdtemp(prefix="attrbyte-mounted-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.image = os.path.join(self.dir, "volume.img")
        self.mnt = os.path.join(self.dir, "mnt")
        os.mkdir(self.mnt)
        with open(self.image, "wb") as f:
            f.truncate(8 << 20)

    def mounted_by(self, command, unmount):
        """Runs the mount `command`; skips when it cannot mount, and unmounts at the end."""
        if shutil.which(command[0]) is None:
            self.skipTest(command[0] + " is not installed")
        p = subprocess.run(command, capture_output=True, timeout=60)
        if p.returncode != 0:
            self.skipTest("cannot mount here: " + p.stderr.decode().strip())
        self.addCleanup(run, *unmount, self.mnt, check=False)

    def loop_device(self):
        p = subprocess.run(["losetup", "--show", "-f", self.image], capture_output=True)
        if p.returncode != 0:
            self.skipTest("no loop device: " + p.stderr.decode().strip())
        device = p.stdout.decode().strip()
        self.addCleanup(run, "losetup", "-d", device, check=False)
        return device

    def attrbyte(self, *args, user=None):
        command = as_user(user, args) if user else [ATTRBYTE, *args]
        p = subprocess.run(command, cwd=self.mnt, capture_output=True, timeout=30)
        return p.returncode, p.stdout, p.stderr.decode()

    def make(self, name, directory=False):
        path = os.path.join(self.mnt, name)
        if directory:
            os.mkdir(path)
        else:
            # Not one byte: ntfs-3g takes a short file with the system attribute for an Interix
            # device or FIFO and fails to look it up again (EIO) when its header is cut short.
            with open(path, "wb") as f:
                f.write(b"some text of the file\n")
        return path


class Ntfs(MountedVolume):

    def setUp(self):
        super().setUp()
        if shutil.which("mkntfs") is None:
            self.skipTest("ntfs-3g is not installed")
        run("mkntfs", "-F", "-Q", "-q", self.image)
        self.mounted_by(["ntfs-3g", self.image, self.mnt], ["umount"])

    def attrib(self, path):
        """What ntfs-3g itself reports, through getfattr."""
        out = run("getfattr", "-n", "system.ntfs_attrib_be", "-e", "hex", path).stdout.decode()
        return int(re.search(r"system.ntfs_attrib_be=0x([0-9a-f]+)", out).group(1), 16)

    def set_attrib(self, path, value):
        run("setfattr", "-n", "system.ntfs_attrib_be", "-v", "0x%08x" % value, path)

    def test_every_combination_set_is_what_ntfs_3g_and_the_sleuth_kit_read(self):
        paths = [self.make("F%02X.TXT" % a) for a in COMBINATIONS]
        for path, a in zip(paths, COMBINATIONS):
            self.assertEqual(self.attrbyte(os.path.basename(path), "%X" % a), (0, new(a), ""))
        for path, a in zip(paths, COMBINATIONS):
            self.assertEqual(self.attrib(path), a or 0x80, path)  # cleared is NORMAL
            self.assertEqual(self.attrbyte(path)[:2], (0, current(a)), path)
            self.assertNotIn(DOSATTRIB, os.listxattr(path))
        keep = self.make("KEEP.TXT")
        self.set_attrib(keep, 0x2000)  # not content indexed
        self.assertEqual(self.attrbyte("KEEP.TXT", "7")[:2], (0, new(7)))
        self.assertEqual(self.attrib(keep), 0x2007)
        run("umount", self.mnt)
        for name, a in [(os.path.basename(p), a) for p, a in zip(paths, COMBINATIONS)] + [
                ("KEEP.TXT", 0x2007)]:
            inode = run("ifind", "-n", "/" + name, self.image).stdout.decode().strip()
            out = run("istat", self.image, inode).stdout.decode()
            standard = out.split("$STANDARD_INFORMATION Attribute Values:")[1]
            flags = re.search(r"Flags: ?(.*)", standard).group(1).strip()
            shown = {f.strip() for f in flags.split(",") if f.strip()}
            self.assertEqual(shown, {n for bit, n in TSK_NTFS_FLAGS.items() if a & bit}, name)

    def test_what_ntfs_3g_sets_is_shown_and_other_bits_are_kept(self):
        path = self.make("f.txt")
        # NORMAL alone is none; temporary (100h), not content indexed and such are not shown.
        for stored, shown in [(0x00, 0x00), (0x21, 0x21), (0x2006, 0x06), (0x120, 0x20),
                              (0x27, 0x27)]:
            self.set_attrib(path, stored)
            self.assertEqual(self.attrbyte("f.txt"), (0, current(shown), ""), hex(stored))
        self.set_attrib(path, 0x2120)
        self.assertEqual(self.attrbyte("F.TXT", "2")[:2], (0, new(2)))
        self.assertEqual(self.attrib(path), 0x2102)
        self.assertEqual(self.attrbyte("F.TXT", "0")[:2], (0, new(0)))
        self.assertEqual(self.attrib(path), 0x2100)
        # A name with a dot is hidden only by a Samba share, not by NTFS.
        self.make(".profile")
        self.assertEqual(self.attrbyte(".profile")[:2], (0, current(0x20)))
        self.assertNotIn(DOSATTRIB, os.listxattr(path))

    def test_directories_keep_10_and_links_on_a_mapped_drive_reach_the_volume(self):
        sub = self.make("Sub", directory=True)
        self.assertEqual(self.attrbyte("Sub"), (0, current(0x30), ""))
        self.assertEqual(self.attrbyte("Sub", "3")[:2], (0, new(3)))
        self.assertEqual(self.attrib(sub), 0x13)
        self.assertEqual(self.attrbyte("Sub", "0")[:2], (0, new(0)))
        self.assertEqual(self.attrib(sub), 0x10)
        # A mapped drive on the host whose link leads into the mount, inside the drive.
        self.make("Sub/in.txt")
        drive = os.path.join(self.dir, "drive")
        os.mkdir(drive)
        os.symlink("../mnt/Sub", os.path.join(drive, "link"))
        os.symlink("mnt/Sub", os.path.join(self.dir, "link"))
        code, out, err = self.attrbyte("--drive", "X=" + self.dir, "X:\\LINK\\IN.TXT", "21")
        self.assertEqual((code, out, err), (0, new(0x21), ""))
        self.assertEqual(self.attrib(os.path.join(sub, "in.txt")), 0x21)
        self.assertEqual(self.attrbyte("--drive", "Y=" + drive, "Y:\\LINK\\IN.TXT")[:2],
                         (1, DISPLAY_ERROR))  # the link leaves drive Y:
        self.assertNotIn(DOSATTRIB, os.listxattr(sub))

    def test_the_store_is_chosen_and_explained(self):
        path = self.make("f.txt")
        code, out, _ = self.attrbyte("--explain", "f.txt")
        self.assertEqual(code, 0)
        self.assertIn(b"\nattributes in: ntfs (system.ntfs_attrib)\n", out)
        self.assertEqual(self.attrbyte("--attributes-in=native", "f.txt", "1")[:2], (0, new(1)))
        self.assertEqual(self.attrib(path), 0x01)
        # samba: the record, as a Samba share exported from this disk keeps it (ntfs-3g keeps a
        # user extended attribute as an alternate data stream); NTFS's own stay as they were.
        self.assertEqual(self.attrbyte("--attributes-in", "samba", "f.txt", "2")[:2], (0, new(2)))
        self.assertIn(DOSATTRIB, os.listxattr(path))
        self.assertEqual(self.attrib(path) & ~0x20, 0x01)  # ntfs-3g adds archive on the write
        self.assertEqual(self.attrbyte("--attributes-in=samba", "f.txt")[:2], (0, current(2)))
        code, out, _ = self.attrbyte("--attributes-in=samba", "--explain", "f.txt")
        self.assertIn(b"\nattributes in: samba (user.DOSATTRIB)\n", out)
        # native elsewhere: the file system has none of its own.
        host = os.path.join(self.dir, "host.txt")
        with open(host, "w") as f:
            f.write("x")
        code, out, err = self.attrbyte("--attributes-in=native", host)
        self.assertEqual((code, out), (1, DISPLAY_ERROR))
        self.assertRegex(err, r"^attrbyte: %s: this file system \(.*\) keeps no attributes of its "
                         r"own \(--attributes-in=native\); its files keep the Samba record "
                         r"\(--attributes-in=samba\)\n$" % re.escape(host))
        code, _, err = self.attrbyte("--attributes-in=ntfs", "f.txt")
        self.assertEqual(code, 2)
        self.assertIn("--attributes-in wants auto, native or samba, not 'ntfs'", err)


class Exfat(MountedVolume):

    def setUp(self):
        super().setUp()
        if shutil.which("mkfs.exfat") is None:
            self.skipTest("exfatprogs is not installed")
        run("mkfs.exfat", self.image)
        device = self.loop_device()
        self.mounted_by(["mount.exfat-fuse", device, self.mnt], ["umount"])

    def test_show_and_set_fail_and_say_why(self):
        self.make("f.txt")
        self.make("Sub", directory=True)
        reason = ("the attributes of an exFAT (FUSE) volume cannot be reached while it is mounted;"
                  " unmount it and map its device or image as a drive instead"
                  " (--drive E=/dev/sdX1)")
        for name in ("f.txt", "Sub"):
            self.assertEqual(self.attrbyte(name), (1, DISPLAY_ERROR,
                                                   "attrbyte: %s: %s\n" % (name, reason)))
            self.assertEqual(self.attrbyte(name, "21"), (1, UPDATE_ERROR,
                                                         "attrbyte: %s: %s\n" % (name, reason)))
            self.assertEqual(self.attrbyte("--attributes-in=native", name, "1")[:2],
                             (1, UPDATE_ERROR))
        code, out, _ = self.attrbyte("--explain", "f.txt")
        self.assertIn(b"\nattributes in: none: " + reason.encode() + b"\n", out)
        # Forced to the Samba record: exfat-fuse keeps no extended attributes at all.
        self.assertEqual(self.attrbyte("--attributes-in=samba", "f.txt", "1"),
                         (1, UPDATE_ERROR, "attrbyte: f.txt: this file system keeps no user "
                                           "extended attributes\n"))


class Vfat(MountedVolume):
    """Needs a kernel with vfat, which the kernel where these tests were written lacks."""

    def setUp(self):
        super().setUp()
        if shutil.which("mkfs.fat") is None:
            self.skipTest("dosfstools is not installed")
        run("mkfs.fat", self.image)
        self.mounted_by(["mount", "-t", "vfat", "-o", "loop,sys_immutable,uid=65534",
                         self.image, self.mnt], ["umount"])

    def entry_attributes(self, name):
        """The attributes The Sleuth Kit reads from the image's directory entry."""
        inode = run("ifind", "-n", "/" + name, self.image).stdout.decode().strip()
        out = run("istat", self.image, inode).stdout.decode()
        return re.search(r"File Attributes: (.*)", out).group(1)

    def test_the_directory_entry_holds_what_is_set(self):
        names = {0x01: "Read Only", 0x02: "Hidden", 0x04: "System", 0x20: "Archive"}
        paths = [self.make("F%02X.TXT" % a) for a in COMBINATIONS]
        for path, a in zip(paths, COMBINATIONS):
            self.assertEqual(self.attrbyte(os.path.basename(path), "%X" % a), (0, new(a), ""))
            self.assertEqual(self.attrbyte(os.path.basename(path))[:2], (0, current(a)))
            self.assertNotIn(DOSATTRIB, os.listxattr(path))
        sub = self.make("SUB", directory=True)
        self.assertEqual(self.attrbyte("SUB", "2")[:2], (0, new(2)))
        self.assertEqual(self.attrbyte("SUB")[:2], (0, current(0x12)))
        code, out, _ = self.attrbyte("--explain", "SUB")
        self.assertIn(b"\nattributes in: fat (FAT_IOCTL_GET_ATTRIBUTES)\n", out)
        # sys_immutable: the system attribute changes only with CAP_LINUX_IMMUTABLE.
        self.assertEqual(self.attrbyte("F00.TXT", "4", user="nobody")[:2], (1, UPDATE_ERROR))
        run("umount", self.mnt)
        for path, a in zip(paths, COMBINATIONS):
            shown = {n for bit, n in names.items() if a & bit}
            attributes = set(self.entry_attributes(os.path.basename(path)).split(", "))
            self.assertEqual(attributes - {"File"}, shown, path)
        self.assertIn("Directory", self.entry_attributes("SUB"))
        self.assertIn("Hidden", self.entry_attributes(os.path.basename(sub)))


if __name__ == "__main__":
    attrbyte_e2e.main()
