"""End-to-end tests of attrbyte on exFAT volumes made by mkfs.exfat and filled through exfat-fuse
on a loop device: bare, and inside MBR and GPT partitions. fsck.exfat, cmp and The Sleuth Kit
(ifind, istat) are the independent judges of what attrbyte set.

Needs root (loop devices, FUSE); the exit status is 77 when every test was skipped, so that CTest
reports it as skipped rather than passed:
    ATTRBYTE=build/attrbyte /usr/bin/python3 tests/e2e/test_exfat_images.py
"""

import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from attrbyte_e2e import ATTRBYTE, DISPLAY_ERROR, UPDATE_ERROR, current, new

COMBINATIONS = [sum(bit for i, bit in enumerate((0x01, 0x02, 0x04, 0x20)) if n >> i & 1)
                for n in range(16)]
# The words istat prints after "File Attributes: " for each bit.
TSK_WORDS = ((0x01, "Read Only"), (0x02, "Hidden"), (0x04, "System"), (0x20, "Archive"))
LONG_NAME = "Ünïcode name longer than fifteen.txt"


def run(*args):
    p = subprocess.run([ATTRBYTE, *args], capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def tool(*args, stdin=None):
    return subprocess.run(list(args), capture_output=True, check=True, input=stdin,
                          timeout=120).stdout


def changed_bytes(a, b):
    """cmp -l: (0-based offset, old, new) for each byte that differs."""
    p = subprocess.run(["cmp", "-l", a, b], capture_output=True)
    return [(int(o) - 1, int(x, 8), int(y, 8))
            for o, x, y in (line.split() for line in p.stdout.decode().splitlines())]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def tsk_attributes(image, start, path):
    """What istat reads for `path` in the exFAT volume at 512-byte sector `start`."""
    inode = tool("ifind", "-o", str(start), "-n", path, image).decode().strip()
    for line in tool("istat", "-o", str(start), image, inode).decode().splitlines():
        if line.startswith("File Attributes: "):
            return line[len("File Attributes: "):]
    raise AssertionError("istat shows no attributes for " + path)


def tsk_words(attributes, directory=False):
    return ", ".join(["Directory" if directory else "File"] +
                     [word for bit, word in TSK_WORDS if attributes & bit])


class Volume:
    """The layout of the exFAT volume at byte `base` of an image, read as a test needs it."""

    def __init__(self, path, base=0):
        self.path, self.base = path, base
        with open(path, "rb") as f:
            f.seek(base)
            self.boot = f.read(512)
        le = lambda at, width: int.from_bytes(self.boot[at:at + width], "little")
        self.sector = 1 << self.boot[108]
        self.cluster = self.sector << self.boot[109]
        self.fat = base + le(80, 4) * self.sector
        self.heap = base + le(88, 4) * self.sector
        self.root = le(96, 4)

    def cluster_offset(self, cluster):
        return self.heap + (cluster - 2) * self.cluster

    def root_entries(self, cluster=None):
        """(offset, 32 bytes) of each entry of the root's first cluster, or of `cluster`."""
        at = self.cluster_offset(self.root if cluster is None else cluster)
        with open(self.path, "rb") as f:
            f.seek(at)
            data = f.read(self.cluster)
        return [(at + i, data[i:i + 32]) for i in range(0, len(data), 32)]

    def file_entry(self, name, cluster=None):
        """The offset of the File entry of `name` in the root, or in the directory whose first
        cluster is `cluster`."""
        entries = self.root_entries(cluster)
        for k, (offset, e) in enumerate(entries):
            if e[0] == 0x85 and entries[k + 1][1][0] == 0xC0:
                length = entries[k + 1][1][3]
                units = b"".join(entries[k + 2 + j][1][2:32] for j in range((length + 14) // 15))
                if units[:2 * length].decode("utf-16-le") == name:
                    return offset
        raise AssertionError("no entry set for " + name)

    def up_case_entry(self):
        return next(offset for offset, e in self.root_entries() if e[0] == 0x82)


@unittest.skipUnless(os.geteuid() == 0, "needs root for loop devices and FUSE")
class ExfatImages(unittest.TestCase):
    def setUp(self):
        for program in ("mkfs.exfat", "fsck.exfat", "mount.exfat-fuse", "istat", "sfdisk"):
            if shutil.which(program) is None:
                self.skipTest(program + " is not installed")
        self.dir = tempfile.mkdtemp(prefix="attrbyte-exfat-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def image(self, name, mib):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.truncate(mib << 20)
        return path

    def make_volume(self, image, start=0, sectors=None, more_files=0, late_mib=0, extra=()):
        """mkfs.exfat at 512-byte sector `start`, then \\f.txt, \\Sub\\<LONG_NAME>,
        \\Sub\\Deeper\\g.txt and `more_files` files n<N>.txt in the root written through exfat-fuse
        on a loop device of that range, with `late_mib`, a file that long followed by
        \\Late\\h.txt, and the files of `extra` (paths from the root, their directories made);
        unmounted and detached again whatever happens."""
        limit = ["--sizelimit", str(sectors * 512)] if sectors else []
        p = subprocess.run(["losetup", "--show", "-f", "-o", str(start * 512), *limit, image],
                           capture_output=True)
        if p.returncode != 0:
            self.skipTest("no loop device: " + p.stderr.decode().strip())
        device = p.stdout.decode().strip()
        try:
            tool("mkfs.exfat", "-L", "CARD", device)
            mnt = os.path.join(self.dir, "mnt")
            os.makedirs(mnt, exist_ok=True)
            p = subprocess.run(["mount.exfat-fuse", device, mnt], capture_output=True, timeout=60)
            if p.returncode != 0:
                self.skipTest("cannot mount here: " + p.stderr.decode().strip())
            try:
                with open(os.path.join(mnt, "f.txt"), "w") as f:
                    f.write("some text\n")
                os.makedirs(os.path.join(mnt, "Sub", "Deeper"))
                with open(os.path.join(mnt, "Sub", LONG_NAME), "w") as f:
                    f.write("more text\n")
                with open(os.path.join(mnt, "Sub", "Deeper", "g.txt"), "w") as f:
                    f.write("deep\n")
                for n in range(more_files):
                    with open(os.path.join(mnt, "n%d.txt" % n), "w") as f:
                        f.write("%d\n" % n)
                for name in extra:
                    os.makedirs(os.path.dirname(os.path.join(mnt, name)), exist_ok=True)
                    with open(os.path.join(mnt, name), "w") as f:
                        f.write("extra\n")
                if late_mib:
                    with open(os.path.join(mnt, "filler.bin"), "wb") as f:
                        f.write(b"\xAA" * (late_mib << 20))
                    os.makedirs(os.path.join(mnt, "Late"))
                    with open(os.path.join(mnt, "Late", "h.txt"), "w") as f:
                        f.write("late\n")
            finally:
                subprocess.run(["umount", mnt], capture_output=True, timeout=60)
        finally:
            subprocess.run(["losetup", "-d", device], capture_output=True, timeout=60)
        self.assertEqual(subprocess.run(["fsck.exfat", "-n", image] if start == 0 else ["true"],
                                        capture_output=True).returncode, 0)

    def fsck(self, image, start, sectors):
        """fsck.exfat -n's status on the volume at 512-byte sector `start`, through a loop device."""
        device = subprocess.run(["losetup", "--show", "-f", "-o", str(start * 512), "--sizelimit",
                                 str(sectors * 512), image],
                                capture_output=True, check=True).stdout.decode().strip()
        try:
            return subprocess.run(["fsck.exfat", "-n", device], capture_output=True).returncode
        finally:
            subprocess.run(["losetup", "-d", device], capture_output=True, timeout=60)

    def set_once(self, image, drive, dos_path, attributes, shown):
        """Sets with attrbyte: at most the 4 bytes of SetChecksum and FileAttributes change,
        side by side in one File entry; returns that entry's offset."""
        before = image + ".before"
        shutil.copyfile(image, before)
        # The command shows the byte it was asked to set; the entry keeps a directory's 10h.
        self.assertEqual(run("--drive", drive, dos_path, "%X" % attributes)[:2],
                         (0, new(attributes)))
        changed = changed_bytes(before, image)
        os.remove(before)
        if not changed:  # what the entry held already
            self.assertEqual(run("--drive", drive, dos_path)[:2], (0, current(shown)))
            return None
        entry = changed[0][0] - (changed[0][0] % 32)
        for offset, _, _ in changed:
            self.assertTrue(entry + 2 <= offset < entry + 6, changed)
        with open(image, "rb") as f:
            f.seek(entry)
            record = f.read(6)
        self.assertEqual(record[0], 0x85)
        self.assertEqual(record[4], shown)
        return entry

    def test_every_combination_on_a_bare_volume_is_what_fsck_and_the_sleuth_kit_read(self):
        img = self.image("card.img", 64)
        self.make_volume(img)
        drive = "E=" + img
        self.assertEqual(run("--drive", drive, r"E:\f.txt"), (0, current(0x20), b""))
        self.assertEqual(run("--drive", drive, r"E:\SUB"), (0, current(0x10), b""))
        cases = ((r"E:\F.TXT", "/f.txt", False),
                 (r"E:\sub\ÜNÏCODE NAME LONGER THAN FIFTEEN.TXT", "/Sub/" + LONG_NAME, False),
                 (r"E:\Sub\Deeper", "/Sub/Deeper", True),
                 (r"E:\Sub\Deeper\G.txt", "/Sub/Deeper/g.txt", False))
        for dos_path, tsk_path, directory in cases:
            for attributes in COMBINATIONS:
                with self.subTest(path=dos_path, attributes=attributes):
                    shown = attributes | (0x10 if directory else 0)
                    self.set_once(img, drive, dos_path, attributes, shown)
                    check = subprocess.run(["fsck.exfat", "-n", img], capture_output=True)
                    self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                    self.assertEqual(tsk_attributes(img, 0, tsk_path),
                                     tsk_words(attributes, directory))
                    self.assertEqual(run("--drive", drive, dos_path)[:2], (0, current(shown)))
        self.assertEqual(run("--list-partitions", img),
                         (0, b"no partition table; the whole image holds exFAT\n", b""))

    def test_names_of_255_characters_and_paths_of_any_depth(self):
        """From the command line, a list and a walk, each set as istat and fsck.exfat read it."""
        img = self.image("long.img", 64)
        deep = "/".join("Directory number %d of a deep tree" % i for i in range(3))
        names = ["Quarterly budget review for the northern region final version 2 (copy).xlsx",
                 "\u00c9" * 251 + ".txt", deep + "/" + "L" * 255]
        self.make_volume(img, extra=names)
        drive = "E=" + img
        for name in names:
            dos = "E:\\" + name.replace("/", "\\")
            self.assertEqual(run("--drive", drive, dos, "3"), (0, new(0x03), b""), name)
            self.assertEqual(tsk_attributes(img, 0, "/" + name), tsk_words(0x03))
        listed = "".join("E:\\" + n.replace("/", "\\") + "\n" for n in names).encode()
        p = subprocess.run([ATTRBYTE, "--drive", drive, "--files-from=-", "+A-H", "/NOMSG"],
                           input=listed, capture_output=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))
        for name in names:
            self.assertEqual(tsk_attributes(img, 0, "/" + name), tsk_words(0x21))
        code, out, err = run("--drive", drive, "--recursive", "--format=line", "E:\\", "-R")
        self.assertEqual((code, err), (0, b""))
        for name in names:
            self.assertIn(b"20 E:\\" + name.replace("/", "\\").encode() + b"\n", out)
            self.assertEqual(tsk_attributes(img, 0, "/" + name), tsk_words(0x20))
        check = subprocess.run(["fsck.exfat", "-n", img], capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_inside_mbr_and_gpt_partitions(self):
        for label in ("dos", "gpt"):
            with self.subTest(table=label):
                img = self.image(label + ".img", 64)
                # Partition 1 a Linux one left blank, partition 2 the exFAT volume.
                kind = "type=83" if label == "dos" else "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4"
                data = "type=7" if label == "dos" else "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
                tool("sfdisk", "-q", img, stdin=("label: %s\nstart=2048, size=8192, %s\n"
                                                 "start=10240, size=98304, %s\n"
                                                 % (label, kind, data)).encode())
                self.make_volume(img, 10240, 98304)
                for drive in ("C=%s@2" % img, "C=" + img):  # named, and the first with exFAT
                    self.assertEqual(run("--drive", drive, r"C:\F.TXT")[:2], (0, current(0x20)))
                entry = self.set_once(img, "C=%s@2" % img, r"C:\Sub\Deeper\g.txt", 0x07, 0x07)
                self.assertTrue(10240 * 512 <= entry < (10240 + 98304) * 512)
                self.assertEqual(self.fsck(img, 10240, 98304), 0)
                self.assertEqual(tsk_attributes(img, 10240, "/Sub/Deeper/g.txt"),
                                 "File, Read Only, Hidden, System")
                listed = run("--list-partitions", img)[1].decode()
                self.assertRegex(listed, r"(?m)^2: start 10240, 98304 sectors .*, exFAT$")
                self.assertEqual(run("--drive", "C=%s@1" % img, r"C:\F.TXT")[2],
                                 b"attrbyte: C:\\F.TXT: partition 1 holds no FAT, exFAT or NTFS volume: "
                                 b"its first sectors are zero\n")

    def test_a_volume_larger_than_its_partition_is_shown_inside_it_and_never_set(self):
        """As a camera's card was found: a volume of 202752 sectors in a partition of 81920. What
        lies inside the partition is shown; \\Late, written after 48 MiB of data, lies past it."""
        img = self.image("larger.img", 104)
        tool("sfdisk", "-q", img, stdin=b"label: dos\nstart=2048, size=202752, type=7\n")
        self.make_volume(img, 2048, 202752, late_mib=48)
        self.assertEqual(run("--drive", "C=" + img, r"C:\Late\h.txt"), (0, current(0x20), b""))
        patch(img, 0x1BE + 12, struct.pack("<I", 81920))
        larger = ("damaged volume: the volume is larger than its partition (202752 sectors of 512 "
                  "bytes in 81920)")
        warning = ("attrbyte: C: warning: %s; the drive is shown, but nothing on it can be set\n"
                   % larger).encode()
        before = digest(img)
        for drive in ("C=" + img, "C=%s@1" % img):
            with self.subTest(drive=drive):
                self.assertEqual(run("--drive", drive, r"C:\Sub\Deeper\g.txt"),
                                 (0, current(0x20), warning))
                self.assertEqual(run("--drive", drive, r"C:\Late\h.txt"), (
                    1, DISPLAY_ERROR, warning + b"attrbyte: C:\\Late\\h.txt: " + larger.encode()
                    + b"; what this file needs lies beyond it\n"))
                for change in ("21", "+H"):
                    self.assertEqual(run("--drive", drive, r"C:\f.txt", change), (
                        1, UPDATE_ERROR, b"attrbyte: C:\\f.txt: " + larger.encode() + b"\n"))
        self.assertEqual(digest(img), before)
        self.assertRegex(run("--list-partitions", img)[1].decode(),
                         r"(?m)^1: start 2048, 81920 sectors .*, exFAT, " + re.escape(larger) + "$")

    def test_a_4_gib_card_answers_as_fast_as_a_64_mib_one(self):
        small, big = self.image("small.img", 64), self.image("big.img", 4096)
        self.make_volume(small)
        self.make_volume(big)

        def elapsed(img):
            start = time.perf_counter()
            self.assertEqual(run("--drive", "E=" + img, r"E:\Sub\Deeper\g.txt")[0], 0)
            return time.perf_counter() - start

        # The fastest of many runs, taken in turns, so that the machine's other work weighs on
        # both alike; measured again, up to three times, when other tests running beside this one
        # (ctest -j) made one round unfair.
        for _ in range(3):
            times = {small: [], big: []}
            for _ in range(40):
                for img in times:
                    times[img].append(elapsed(img))
            ratio = min(times[big]) / min(times[small])
            if ratio <= 1.1:
                break
        self.assertLessEqual(ratio, 1.1, "%.2f ms against %.2f ms" % (
            min(times[big]) * 1e3, min(times[small]) * 1e3))

    def test_damaged_volumes_are_refused_and_left_byte_identical(self):
        img = self.image("good.img", 64)
        # A root of two clusters, so that its chain is followed past the first.
        self.make_volume(img, more_files=60)
        v = Volume(img)
        f_txt = v.file_entry("f.txt")
        entries = v.root_entries()
        # The set that runs from the root's first cluster into its second.
        straddling = [offset for k, (offset, e) in enumerate(entries)
                      if e[0] == 0x85 and k + e[1] >= len(entries)]
        self.assertEqual(len(straddling), 1)

        def boot_checksum(path):
            patch(path, 100, b"\x01\x02\x03\x04")  # the serial number, inside the checksum

        def set_checksum(path):
            patch(path, f_txt + 2, b"\x00\x00")

        def root_loop(path):
            patch(path, v.fat + 4 * v.root, struct.pack("<I", v.root))

        def root_outside(path):
            patch(path, v.fat + 4 * v.root, struct.pack("<I", 0x0FFFFFF0))

        def up_case_checksum(path):
            patch(path, v.up_case_entry() + 4, b"\x00\x00\x00\x00")

        def set_past_its_directory(path):
            # The root's chain cut after its first cluster, in the middle of a set.
            patch(path, v.fat + 4 * v.root, struct.pack("<I", 0xFFFFFFFF))

        cases = ((boot_checksum, "damaged volume: the boot region checksum does not match"),
                 (set_checksum, "damaged volume: the entry set at byte %d in the root directory "
                                "fails its checksum" % f_txt),
                 (root_loop, "damaged volume: the chain of the root directory loops"),
                 (root_outside, "damaged volume: the chain of the root directory leads to cluster"
                                " 268435440, outside the volume"),
                 (up_case_checksum, "damaged volume: the up-case table checksum does not match"),
                 (set_past_its_directory,
                  "damaged volume: an entry set runs past the end of the root directory"))
        for damage, why in cases:
            with self.subTest(damage=damage.__name__):
                bad = os.path.join(self.dir, damage.__name__ + ".img")
                shutil.copyfile(img, bad)
                damage(bad)
                before = digest(bad)
                for args, error in (((r"E:\f.txt",), DISPLAY_ERROR),
                                    ((r"E:\f.txt", "21"), UPDATE_ERROR)):
                    code, out, err = run("--drive", "E=" + bad, *args)
                    self.assertEqual((code, out), (1, error))
                    self.assertTrue(err.startswith(b"attrbyte: E:\\f.txt: " + why.encode()), err)
                self.assertEqual(digest(bad), before)

    def test_a_walk_of_the_card_lists_and_sets_every_entry(self):
        img = self.image("walk.img", 64)
        self.make_volume(img)
        code, out, err = run("--drive", "E=" + img, "--recursive", "--format=line", "E:\\")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(out.decode().splitlines(),
                         ["10 E:\\Sub", "10 E:\\Sub\\Deeper", "20 E:\\Sub\\Deeper\\g.txt",
                          "20 E:\\Sub\\" + LONG_NAME, "20 E:\\f.txt"])
        self.assertEqual(run("--drive", "E=" + img, "--recursive", "E:\\Sub", "+R", "-A",
                             "/NOMSG"), (0, b"", b""))
        code, out, err = run("--drive", "E=" + img, "--recursive", "--format=line", "E:")
        self.assertEqual(out.decode().splitlines(),
                         ["10 E:Sub", "11 E:Sub\\Deeper", "01 E:Sub\\Deeper\\g.txt",
                          "01 E:Sub\\" + LONG_NAME, "20 E:f.txt"])
        self.assertEqual(subprocess.run(["fsck.exfat", "-n", img], capture_output=True).returncode,
                         0)

    def test_a_directory_that_leads_back_up_is_reported_and_not_entered(self):
        """Sub\\Deeper's set edited to start at Sub's own first cluster, then at the root's: each
        time Deeper is shown, reported and not entered, and the walk goes on with the rest."""
        img = self.image("walk.img", 64)
        self.make_volume(img)
        v = Volume(img)

        def first_cluster(entry):  # of the set's Stream Extension, the entry after its File entry
            with open(img, "rb") as f:
                f.seek(entry + 32 + 20)
                return struct.unpack("<I", f.read(4))[0]

        sub = first_cluster(v.file_entry("Sub"))
        deeper = v.file_entry("Deeper", sub)
        for target in (sub, v.root):
            with self.subTest(target=target):
                looped = os.path.join(self.dir, "looped.img")
                shutil.copyfile(img, looped)
                with open(looped, "r+b") as f:
                    f.seek(deeper)
                    secondaries = f.read(2)[1]  # SecondaryCount
                    f.seek(deeper)
                    entry_set = bytearray(f.read(32 * (1 + secondaries)))
                    struct.pack_into("<I", entry_set, 32 + 20, target)
                    checksum = 0
                    for k, byte in enumerate(entry_set):
                        if k not in (2, 3):
                            checksum = ((checksum >> 1 | (checksum & 1) << 15) + byte) & 0xFFFF
                    struct.pack_into("<H", entry_set, 2, checksum)
                    f.seek(deeper)
                    f.write(entry_set)
                before = digest(looped)
                code, out, err = run("--drive", "E=" + looped, "--recursive", "--format=line",
                                     "E:\\")
                self.assertEqual(code, 1)
                self.assertEqual(out.decode().splitlines(),
                                 ["10 E:\\Sub", "10 E:\\Sub\\Deeper", "20 E:\\Sub\\" + LONG_NAME,
                                  "20 E:\\f.txt"])
                self.assertEqual(err, b"attrbyte: E:\\Sub\\Deeper: leads back to a directory above "
                                      b"it; not walked again\n")
                self.assertEqual(digest(looped), before)

    def test_a_dirty_volume_is_shown_but_not_set(self):
        img = self.image("dirty.img", 64)
        self.make_volume(img)
        patch(img, 106, b"\x02\x00")  # VolumeDirty, as a volume pulled out while mounted
        before = digest(img)
        self.assertEqual(run("--drive", "E=" + img, r"E:\f.txt"), (0, current(0x20), b""))
        self.assertEqual(run("--drive", "E=" + img, r"E:\f.txt", "1"),
                         (1, UPDATE_ERROR, b"attrbyte: E:\\f.txt: the volume is marked in use "
                                           b"(mounted elsewhere, or not cleanly unmounted): if no "
                                           b"system has it mounted, check it with fsck.exfat "
                                           b"first\n"))
        self.assertEqual(digest(img), before)

    def test_typos_and_paths_that_lead_nowhere(self):
        img = self.image("card.img", 64)
        self.make_volume(img)
        before = digest(img)
        drive = "E=" + img
        cases = ((r"E:\f.tx", b"no such file"),
                 (r"E:\Sbu\Deeper\g.txt", b"no such directory"),
                 (r"E:\f.txt\g.txt", b"not a directory"),
                 (r"E:\Sub\..\..\..\f.txt", None),  # ".." stops at the root: it is \f.txt
                 (r"E:\\", b"the root directory has no attributes"))
        for path, why in cases:
            with self.subTest(path=path):
                code, out, err = run("--drive", drive, path)
                if why is None:
                    self.assertEqual((code, out), (0, current(0x20)))
                else:
                    self.assertEqual((code, out), (1, DISPLAY_ERROR))
                    self.assertIn(why, err)
        self.assertEqual(digest(img), before)


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    ran = result.testsRun - len(result.skipped)
    sys.exit(1 if not result.wasSuccessful() else 77 if ran == 0 else 0)
