"""End-to-end tests of virtual machines' disks: one raw MBR disk (FAT16, FAT32, exFAT and NTFS
partitions, each with F.TXT) converted by qemu-img to qcow2, VMDK (one file, and a descriptor with
its extent), VDI (as qemu and as VirtualBox write it), dynamic and fixed VHD, and VHDX; shown and
set through attrbyte, then converted back to raw and read by mtools and The Sleuth Kit, with
qemu-img check as the judge of the file. Also a backing chain, a disk another qemu-nbd holds, NBD
exports, damaged disks, and disks that name files they should not (each in a scratch folder).

qemu-nbd is reached through a wrapper on PATH that logs each start, so that the tests can count
the servers of a run and check that none outlives it. The exit status is 77 when every test was
skipped (no qemu-nbd, qemu-img, or a build without NBD support):
    ATTRBYTE=build/attrbyte /usr/bin/python3 tests/e2e/test_vm_disks.py
"""

import hashlib
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import attrbyte_e2e
from attrbyte_e2e import ATTRBYTE, DISPLAY_ERROR, UPDATE_ERROR, current, new

SECTOR = 512
# (start sector, sectors, MBR type, kind)
PARTITIONS = [(2048, 32768, 0x06, "FAT16"), (34816, 69632, 0x0C, "FAT32"),
              (104448, 16384, 0x07, "exFAT"), (120832, 16384, 0x07, "NTFS")]
DISK_SECTORS = 137216 + 2048
LETTERS = {"A": 0x20, "S": 0x04, "H": 0x02, "R": 0x01}
TSK_WORDS = {"Read Only": 0x01, "Hidden": 0x02, "System": 0x04, "Archive": 0x20}
HELD = "in use by another program (a running virtual machine?)"
# (name, qemu-img convert options, qemu's format name for a check, or None: not checked)
FORMATS = [("qcow2", ["-O", "qcow2"], "qcow2"),
           ("vmdk", ["-O", "vmdk"], "vmdk"),
           ("vmdk-descriptor", ["-O", "vmdk", "-o", "subformat=monolithicFlat"], "vmdk"),
           ("vdi", ["-O", "vdi"], "vdi"),
           ("vdi-virtualbox", ["-O", "vdi"], "vdi"),
           ("vhd-dynamic", ["-O", "vpc", "-o", "force_size=on"], None),
           ("vhd-fixed", ["-O", "vpc", "-o", "subformat=fixed,force_size=on"], None),
           ("vhdx", ["-O", "vhdx"], "vhdx")]


def alive(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def tool(*args, check=True, **kwargs):
    return subprocess.run(list(args), capture_output=True, timeout=120, check=check, **kwargs)


def digest(*paths):
    h = hashlib.sha256()
    for path in paths:
        with open(path, "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def files_in(folder):
    return sorted(os.path.join(folder, n) for n in os.listdir(folder))


def tsk_attributes(image, start, path, ntfs):
    """What istat reads for `path` in the volume at sector `start`."""
    inode = tool("ifind", "-o", str(start), "-n", path, image).stdout.decode().strip()
    lines = tool("istat", "-o", str(start), image, inode).stdout.decode().splitlines()
    if ntfs:
        lines = lines[lines.index("$STANDARD_INFORMATION Attribute Values:"):]
        prefix = "Flags: "
    else:
        prefix = "File Attributes: "
    words = next(line[len(prefix):] for line in lines if line.startswith(prefix))
    return sum(TSK_WORDS.get(w.strip(), 0) for w in words.split(","))


def mattrib(image, start, name):
    out = tool("mattrib", "-i", "%s@@%d" % (image, start * SECTOR), "::" + name).stdout.decode()
    return sum(LETTERS[c] for c in out.split("::")[0] if c in LETTERS)


def raw_attributes(raw, partition):
    start, _, _, kind = PARTITIONS[partition - 1]
    if kind.startswith("FAT"):
        return mattrib(raw, start, "F.TXT")
    return tsk_attributes(raw, start, "/f.txt", kind == "NTFS")


class VmDisks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program in ("qemu-img", "qemu-nbd", "mkfs.fat", "mcopy", "mattrib", "sfdisk",
                        "mkntfs", "ntfscp", "istat"):
            if shutil.which(program) is None:
                raise unittest.SkipTest(program + " is not installed")
        cls.dir = tempfile.mkdtemp(prefix="attrbyte-vm-")
        try:
            cls.prepare()
        except BaseException:  # a skip too: tearDownClass is not called then
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def prepare(cls):
        # Every qemu-nbd of the program is this wrapper, which logs its process id.
        cls.bin = os.path.join(cls.dir, "bin")
        os.mkdir(cls.bin)
        cls.log = os.path.join(cls.dir, "qemu-nbd.log")
        wrapper = os.path.join(cls.bin, "qemu-nbd")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\necho $$ >> "%s"\nexec %s "$@"\n'
                    % (cls.log, shutil.which("qemu-nbd")))
        os.chmod(wrapper, 0o755)
        cls.tmp = os.path.join(cls.dir, "tmp")  # TMPDIR of the program: nothing may stay in it
        os.mkdir(cls.tmp)
        cls.raw = os.path.join(cls.dir, "disk.img")
        cls.make_disk(cls.raw)
        probe = cls.convert("probe", FORMATS[0])
        code, _, err = cls.run_attrbyte("--drive", "C=%s@1" % probe, "C:\\F.TXT")
        if "without NBD support" in err:
            raise unittest.SkipTest("this build has no NBD support")
        if code != 0:
            raise AssertionError("a qcow2 disk cannot be shown here: " + err)
        # A build without zlib reads qcow2 disks through qemu-nbd only.
        explained = cls.run_attrbyte("--explain", "--drive", "C=%s@1" % probe, "C:\\F.TXT")[1]
        cls.native = b"a qcow2 disk, read directly" in explained

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def tearDown(self):
        # No server outlives its run, and no socket or folder stays behind.
        for pid in self.started():
            self.assertFalse(alive(pid), "qemu-nbd %d still runs" % pid)
        self.assertEqual(os.listdir(self.tmp), [])

    @classmethod
    def run_attrbyte(cls, *args, path=None, stdin=None):
        env = dict(os.environ, PATH=path or cls.bin + ":" + os.environ.get("PATH", ""),
                   TMPDIR=cls.tmp)
        p = subprocess.run([ATTRBYTE, *args], capture_output=True, timeout=60, env=env,
                           input=stdin)
        return p.returncode, p.stdout, p.stderr.decode()

    @classmethod
    def started(cls):
        if not os.path.exists(cls.log):
            return []
        with open(cls.log) as f:
            return [int(line) for line in f.read().split()]

    @classmethod
    def make_disk(cls, raw):
        with open(raw, "wb") as f:
            f.truncate(DISK_SECTORS * SECTOR)
        tool("sfdisk", "-q", raw, input="label: dos\n".encode() + b"".join(
            b"start=%d, size=%d, type=%x\n" % (s, n, t) for s, n, t, _ in PARTITIONS))
        text = os.path.join(cls.dir, "F.TXT")
        with open(text, "wb") as f:
            f.write(b"some text\n")
        for start, sectors, _, kind in PARTITIONS:
            part = os.path.join(cls.dir, "part.img")
            with open(part, "wb") as f:
                f.truncate(sectors * SECTOR)
            if kind == "FAT16":
                tool("mkfs.fat", "-F", "16", "-h", str(start), part)
                tool("mcopy", "-i", part, text, "::F.TXT")
            elif kind == "FAT32":
                tool("mkfs.fat", "-F", "32", "-s", "1", "-h", str(start), part)
                tool("mcopy", "-i", part, text, "::F.TXT")
            elif kind == "NTFS":
                tool("mkntfs", "-F", "-Q", "-q", "-p", str(start), part)
                tool("ntfscp", part, text, "f.txt")
            else:
                cls.make_exfat(part, text)
            with open(part, "rb") as f, open(raw, "r+b") as disk:
                disk.seek(start * SECTOR)
                disk.write(f.read())
            os.remove(part)

    @classmethod
    def make_exfat(cls, part, text):
        """mkfs.exfat, then f.txt through exfat-fuse on a loop device, detached again."""
        if os.geteuid() != 0 or shutil.which("mount.exfat-fuse") is None:
            raise unittest.SkipTest("needs root and exfat-fuse to fill an exFAT volume")
        device = tool("losetup", "--show", "-f", part).stdout.decode().strip()
        try:
            tool("mkfs.exfat", device)
            mnt = os.path.join(cls.dir, "mnt")
            os.makedirs(mnt, exist_ok=True)
            tool("mount.exfat-fuse", device, mnt)
            try:
                shutil.copyfile(text, os.path.join(mnt, "f.txt"))
            finally:
                tool("umount", mnt, check=False)
        finally:
            tool("losetup", "-d", device, check=False)

    @classmethod
    def convert(cls, folder, entry, source=None):
        """The raw disk in the format of `entry` (see FORMATS), alone in a folder of its own."""
        name, options, _ = entry
        where = os.path.join(cls.dir, folder)
        os.makedirs(where)
        disk = os.path.join(where, "disk." + name.split("-")[0])
        tool("qemu-img", "convert", "-f", "raw", *options, source or cls.raw, disk)
        if name == "vdi-virtualbox":  # the header's text as VirtualBox writes it
            with open(disk, "r+b") as f:
                f.write(b"<<< Oracle VM VirtualBox Disk Image >>>\n".ljust(64, b"\0"))
        return disk

    def back_to_raw(self, disk, entry):
        raw = disk + ".raw"
        if entry[0] == "vhd-fixed":  # the file less its footer
            with open(disk, "rb") as f, open(raw, "wb") as out:
                out.write(f.read()[:-SECTOR])
        else:
            tool("qemu-img", "convert", "-O", "raw", "-f", "vpc" if "vhd-" in entry[0] else
                 entry[2], disk, raw)
        return raw

    def test_each_format_is_shown_and_set_on_every_kind_of_volume(self):
        listing = self.run_attrbyte("--list-partitions", self.raw)
        self.assertEqual(listing[0], 0, listing)
        for n, entry in enumerate(FORMATS):
            with self.subTest(format=entry[0]):
                disk = self.convert("each-" + entry[0], entry)
                files = files_in(os.path.dirname(disk))
                before = digest(*files)
                started = len(self.started())
                self.assertEqual(self.run_attrbyte("--list-partitions", disk), listing)
                for p in range(1, 5):
                    self.assertEqual(self.run_attrbyte("--drive", "C=%s@%d" % (disk, p),
                                                       "C:\\F.TXT"), (0, current(0x20), ""))
                self.assertEqual(digest(*files), before, "a show changed the file")
                # qcow2 is read here when a run only reads; the others through qemu-nbd.
                read_here = ("qcow2", "vhd-fixed") if self.native else ("vhd-fixed",)
                self.assertEqual(len(self.started()) - started, 0 if entry[0] in read_here else 5)
                started = len(self.started())
                values = {p: (0x21, 0x23, 0x25, 0x27, 0x03, 0x06)[(n + p) % 6] for p in range(1, 5)}
                for p, value in values.items():
                    self.assertEqual(self.run_attrbyte("--drive", "C=%s@%d" % (disk, p),
                                                       "C:\\F.TXT", "%02X" % value),
                                     (0, new(value), ""))
                self.assertEqual(len(self.started()) - started,
                                 0 if entry[0] == "vhd-fixed" else 4)
                if entry[2] is not None:
                    check = tool("qemu-img", "check", "-f", entry[2], disk, check=False)
                    self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                raw = self.back_to_raw(disk, entry)
                self.assertEqual({p: raw_attributes(raw, p) for p in values}, values)

    def test_a_set_through_a_backing_chain_lands_in_the_top_image(self):
        folder = os.path.join(self.dir, "chain")
        os.makedirs(folder)
        base = os.path.join(folder, "base.qcow2")
        middle = os.path.join(folder, "middle.qcow2")
        top = os.path.join(folder, "top.qcow2")
        tool("qemu-img", "convert", "-f", "raw", "-O", "qcow2", self.raw, base)
        tool("qemu-img", "create", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2", middle)
        tool("qemu-img", "create", "-f", "qcow2", "-b", middle, "-F", "qcow2", top)
        below = digest(base, middle)
        named = ("attrbyte: C: warning: reading the backing file %s (qcow2), which is never "
                 "written\nattrbyte: C: warning: reading the backing file %s (qcow2), which is "
                 "never written\n" % (middle, base))
        self.assertEqual(self.run_attrbyte("--drive", "C=%s@2" % top, "C:\\F.TXT", "27"),
                         (0, new(0x27), named))
        self.assertEqual(digest(base, middle), below)
        code, out, _ = self.run_attrbyte("--explain", "--drive", "C=%s@2" % top, "C:\\F.TXT")
        self.assertIn(("attributes in: FAT volume of a qcow2 disk through qemu-nbd, backing file "
                       "%s (qcow2), backing file %s (qcow2)\n" % (middle, base)).encode(), out)
        self.assertEqual(tool("qemu-img", "check", top, check=False).returncode, 0)
        tool("qemu-img", "convert", "-O", "raw", top, top + ".raw")
        tool("qemu-img", "convert", "-O", "raw", base, base + ".raw")
        self.assertEqual((raw_attributes(top + ".raw", 2), raw_attributes(base + ".raw", 2)),
                         (0x27, 0x20))
        # VMware's own chain: the child's descriptor names its parent (parentFileNameHint).
        parent = os.path.join(folder, "parent.vmdk")
        child = os.path.join(folder, "child.vmdk")
        tool("qemu-img", "convert", "-f", "raw", "-O", "vmdk", self.raw, parent)
        tool("qemu-img", "create", "-f", "vmdk", "-b", "parent.vmdk", "-F", "vmdk", child)
        below = digest(parent)
        self.assertEqual(self.run_attrbyte("--drive", "C=%s@4" % child, "C:\\F.TXT", "22"),
                         (0, new(0x22), "attrbyte: C: warning: reading the backing file %s "
                          "(VMDK), which is never written\n" % parent))
        self.assertEqual(digest(parent), below)
        tool("qemu-img", "convert", "-O", "raw", child, child + ".raw")
        self.assertEqual(raw_attributes(child + ".raw", 4), 0x22)

    def serve(self, disk, *options):
        """qemu-nbd of the test's own on a socket in the scratch folder, as a running virtual
        machine or an NBD server holds a disk; stopped again by the caller."""
        socket = os.path.join(os.path.dirname(disk), "s.sock")
        server = subprocess.Popen(["qemu-nbd", "-t", "-f", "qcow2", "-k", socket, *options, disk],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (server.poll() is None and server.terminate(), server.wait(30)))
        for _ in range(500):  # it takes its locks before it listens
            if os.path.exists(socket):
                break
            time.sleep(0.01)
        return socket

    def test_a_disk_that_another_qemu_holds_is_shown_shared_and_never_set(self):
        disk = self.convert("held", FORMATS[0])
        self.serve(disk, "--shared=2")
        before = digest(disk)
        self.assertEqual(self.run_attrbyte("--drive", "C=%s@1" % disk, "C:\\F.TXT", "21"),
                         (1, UPDATE_ERROR, "attrbyte: C:\\F.TXT: %s\n" % HELD))
        self.assertEqual(self.run_attrbyte("--drive", "C=%s@4" % disk, "C:\\F.TXT"),
                         (0, current(0x20), "attrbyte: C: warning: %s: it may hold newer data "
                          "than the disk\n" % HELD))
        self.assertEqual(digest(disk), before)

    def test_nbd_exports_read_only_and_writable(self):
        for writable in (False, True):
            with self.subTest(writable=writable):
                disk = self.convert("export-%s" % writable, FORMATS[0])
                socket = self.serve(disk, *([] if writable else ["--read-only"]))
                before = digest(disk)
                uri = "nbd+unix:///?socket=%s@3" % socket
                self.assertEqual(self.run_attrbyte("--drive", "C=" + uri, "C:\\F.TXT"),
                                 (0, current(0x20), ""))
                got = self.run_attrbyte("--drive", "C=" + uri, "C:\\F.TXT", "25")
                if writable:
                    self.assertEqual(got, (0, new(0x25), ""))
                else:
                    self.assertEqual(got, (1, UPDATE_ERROR,
                                           "attrbyte: C:\\F.TXT: the export is read-only\n"))
                    self.assertEqual(digest(disk), before)
        self.doCleanups()
        if shutil.which("nbdkit") is not None:  # a server of another kind, read-only
            socket = os.path.join(self.dir, "nbdkit.sock")
            server = subprocess.Popen(["nbdkit", "-f", "-r", "-U", socket, "file", self.raw],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                for _ in range(500):
                    if os.path.exists(socket):
                        break
                    time.sleep(0.01)
                uri = "nbd+unix:///?socket=%s@4" % socket
                self.assertEqual(self.run_attrbyte("--drive", "C=" + uri, "C:\\F.TXT"),
                                 (0, current(0x20), ""))
                self.assertEqual(self.run_attrbyte("--drive", "C=" + uri, "C:\\F.TXT", "21"),
                                 (1, UPDATE_ERROR, "attrbyte: C:\\F.TXT: the export is read-only\n"))
            finally:
                server.terminate()
                server.wait(30)
        tool("qemu-img", "convert", "-O", "raw", disk, disk + ".raw")
        self.assertEqual(raw_attributes(disk + ".raw", 3), 0x25)
        self.assertEqual(self.run_attrbyte("--drive", "C=nbd+unix:///?socket=%s/none.sock" %
                                           self.dir, "C:\\F.TXT")[:2], (1, DISPLAY_ERROR))

    def test_damaged_disks_are_refused_with_qemus_reason(self):
        qcow2 = self.convert("damaged-qcow2", FORMATS[0])
        vhd = self.convert("damaged-vhd", FORMATS[5])
        version = os.path.join(self.dir, "damaged-qcow2", "version.qcow2")
        shutil.copyfile(qcow2, version)
        with open(version, "r+b") as f:
            f.seek(4)
            f.write(b"\0\0\0\x07")
        for disk, size in ((qcow2, 70000), (vhd, 300000)):
            os.truncate(disk, size)
        for disk, why in ((qcow2, "the qcow2 file is cut short: its tables lie past its end"),
                          (vhd, "qemu-nbd cannot serve it: block-vpc: free_data_block_offset "
                           "points after the end of file. The image has been truncated."),
                          (version, "qemu-nbd cannot serve it: unsupported qcow2 version 7")):
            with self.subTest(disk=os.path.basename(disk)):
                before = digest(disk)
                self.assertEqual(self.run_attrbyte("--drive", "C=%s@1" % disk, "C:\\F.TXT", "21"),
                                 (1, UPDATE_ERROR, "attrbyte: C:\\F.TXT: %s\n" % why))
                self.assertEqual(digest(disk), before)

    @staticmethod
    def encrypted_qcow2(path):
        """A qcow2 disk encrypted with LUKS. Where qemu-img fails to make one, the test says why
        and marks a plain disk's header as encrypted with LUKS, which is all the refusal reads."""
        made = tool("qemu-img", "create", "-f", "qcow2", "--object", "secret,id=k,data=pw",
                    "-o", "encrypt.format=luks,encrypt.key-secret=k,encrypt.iter-time=10",
                    path, "64M", check=False)
        if made.returncode != 0:
            sys.stderr.write("qemu-img made no encrypted disk (%s); marking a plain one\n"
                             % made.stderr.decode(errors="replace").strip())
            tool("qemu-img", "create", "-f", "qcow2", path, "64M")
            with open(path, "r+b") as f:
                f.seek(32)  # crypt_method: 2 is LUKS
                f.write(struct.pack(">I", 2))
        return path

    def test_what_a_disk_names_is_refused_unless_it_is_a_local_file(self):
        folder = os.path.join(self.dir, "names")
        os.makedirs(folder)
        victim = os.path.join(folder, "victim.bin")  # stands for a system file
        with open(victim, "wb") as f:
            f.write(b"\x55" * 65536)
        cases = []

        def qcow2(name, *options):
            path = os.path.join(folder, name)
            tool("qemu-img", "create", "-f", "qcow2", *options, path, "64M")
            return path

        for backing, why in (("/dev/null", "is not a regular file"),
                             ("nbd://127.0.0.1:10809/x", "is a network or protocol address"),
                             ("http://127.0.0.1/x.img", "is a network or protocol address"),
                             ('json:{"file":{"driver":"file","filename":"%s"}}' % victim,
                              "is a description in qemu's json: syntax")):
            cases.append((qcow2("b%d.qcow2" % len(cases), "-u", "-b", backing, "-F", "raw"),
                          "its backing file '%s' %s, which is not followed" % (backing, why)))
        cases.append((qcow2("data.qcow2", "-o", "data_file=%s,data_file_raw=on" % victim),
                      "the disk keeps its data in an external data file, which is not followed"))
        with open(victim, "wb") as f:  # as it was before qemu-img made the data file its size
            f.write(b"\x55" * 65536)
        cases.append((self.encrypted_qcow2(os.path.join(folder, "secret.qcow2")),
                      "the disk is encrypted, and this program reads no encrypted disk"))
        flat = os.path.join(folder, "flat.vmdk")
        tool("qemu-img", "convert", "-O", "vmdk", "-o", "subformat=monolithicFlat", self.raw, flat)
        with open(flat) as f:
            descriptor = f.read()
        os.symlink("flat-flat.vmdk", os.path.join(folder, "link.vmdk"))
        for extent, why in ((victim, "is not a file beside its descriptor"),
                            ("../names/victim.bin", "is not a file beside its descriptor"),
                            ("link.vmdk", "is not a regular file")):
            evil = os.path.join(folder, "e%d.vmdk" % len(cases))
            with open(evil, "w") as f:
                f.write(descriptor.replace('"flat-flat.vmdk"', '"%s"' % extent))
            cases.append((evil, "its extent '%s' %s, which is not followed" % (extent, why)))
        vhdx = os.path.join(folder, "child.vhdx")
        tool("qemu-img", "convert", "-f", "raw", "-O", "vhdx", self.raw, vhdx)
        self.set_vhdx_has_parent(vhdx)
        cases.append((vhdx, "a differencing VHDX (it has a parent), which qemu cannot open"))
        before = digest(*files_in(folder))
        started = len(self.started())
        for disk, why in cases:
            with self.subTest(disk=os.path.basename(disk)):
                for args, out in ((["21"], UPDATE_ERROR), ([], DISPLAY_ERROR)):
                    self.assertEqual(self.run_attrbyte("--drive", "C=%s@1" % disk, "C:\\F.TXT",
                                                       *args),
                                     (1, out, "attrbyte: C:\\F.TXT: %s\n" % why))
        self.assertEqual(len(self.started()), started, "a refused disk was served")
        self.assertEqual(digest(*files_in(folder)), before)

    @staticmethod
    def set_vhdx_has_parent(path):
        """Sets HasParent in the file parameters of the VHDX's metadata."""
        with open(path, "r+b") as f:
            f.seek(192 * 1024)
            regions = f.read(64 * 1024)
            metadata_guid = bytes.fromhex("06A27C8B90479A4BB8FE575F050F886E")
            count = int.from_bytes(regions[8:12], "little")
            for i in range(count):
                entry = regions[16 + 32 * i:48 + 32 * i]
                if entry[:16] == metadata_guid:
                    start = int.from_bytes(entry[16:24], "little")
            f.seek(start)
            table = f.read(64 * 1024)
            parameters_guid = bytes.fromhex("3767A1CA36FA434DB3B633F0AA44E76B")
            for j in range(int.from_bytes(table[10:12], "little")):
                item = table[32 + 32 * j:64 + 32 * j]
                if item[:16] == parameters_guid:
                    at = start + int.from_bytes(item[16:20], "little") + 4
                    f.seek(at)
                    flags = int.from_bytes(f.read(4), "little")
                    f.seek(at)
                    f.write((flags | 2).to_bytes(4, "little"))
                    return
        raise AssertionError("no file parameters in " + path)

    def test_a_walk_and_a_list_of_files_share_one_qemu_nbd(self):
        disk = self.convert("walk", FORMATS[1])
        for args, stdin, shown in (
                (["--recursive", "--format=line", "C:\\"], None, b"20 C:\\F.TXT\n"),
                (["--files-from=-", "--drive", "D=%s@2" % disk, "23"],
                 b"C:\\F.TXT\nD:\\F.TXT\nC:\\F.TXT\n", new(0x23) * 3)):
            with self.subTest(args=args[0]):
                started = len(self.started())
                self.assertEqual(self.run_attrbyte("--drive", "C=%s@1" % disk, *args, stdin=stdin),
                                 (0, shown, ""))
                self.assertEqual(len(self.started()) - started, 1)

    def test_a_qcow2_disk_that_a_run_only_reads_is_read_without_qemu_nbd(self):
        if not self.native:
            self.skipTest("this build reads qcow2 disks through qemu-nbd only")
        walks = {p: self.run_attrbyte("--drive", "C=%s@%d" % (self.raw, p), "--recursive",
                                      "--format=line", "C:\\") for p in range(1, 5)}
        self.assertEqual(walks[2], (0, b"20 C:\\F.TXT\n", ""))
        no_server = os.path.join(self.dir, "no-qemu-nbd")
        os.makedirs(no_server, exist_ok=True)
        for name, options in (("v3", []), ("v3-compressed", ["-c"]),
                              ("v2", ["-o", "compat=0.10"]),
                              ("v2-compressed", ["-c", "-o", "compat=0.10"])):
            with self.subTest(image=name):
                disk = self.convert("native-" + name, (name, ["-O", "qcow2", *options], "qcow2"))
                before = digest(disk)
                started = len(self.started())
                for p in range(1, 5):
                    drive = "C=%s@%d" % (disk, p)
                    self.assertEqual(self.run_attrbyte("--drive", drive, "C:\\F.TXT"),
                                     (0, current(0x20), ""))
                    self.assertEqual(self.run_attrbyte("--drive", drive, "--recursive",
                                                       "--format=line", "C:\\"), walks[p])
                self.assertEqual(self.run_attrbyte("--drive", "C=%s@3" % disk, "--dry-run",
                                                   "--format=line", "C:\\F.TXT", "+R"),
                                 (0, b"20 -> 21 C:\\F.TXT\n", ""))
                code, out, _ = self.run_attrbyte("--explain", "--drive", "C=%s@1" % disk,
                                                 "C:\\F.TXT")
                self.assertIn(b"attributes in: FAT volume of a qcow2 disk, read directly\n", out)
                # Without qemu-nbd anywhere on the PATH.
                self.assertEqual(self.run_attrbyte("--drive", "C=%s@4" % disk, "C:\\F.TXT",
                                                   path=no_server), (0, current(0x20), ""))
                self.assertEqual(len(self.started()), started)
                self.assertEqual(digest(disk), before)
                # A set still goes through qemu-nbd.
                self.assertEqual(self.run_attrbyte("--drive", "C=%s@2" % disk, "C:\\F.TXT",
                                                   "21"), (0, new(0x21), ""))
                self.assertEqual(len(self.started()) - started, 1)

    def test_a_qcow2_read_here_is_refused_when_damaged_and_passed_to_qemu_when_marked(self):
        if not self.native:
            self.skipTest("this build reads qcow2 disks through qemu-nbd only")
        disk = self.convert("native-damaged", FORMATS[0])
        with open(disk, "rb") as f:
            header = f.read(48)
        l1 = int.from_bytes(header[40:48], "big")
        damaged = disk + ".l2"
        shutil.copyfile(disk, damaged)
        with open(damaged, "r+b") as f:  # the first L2 table far past the file's end
            f.seek(l1)
            f.write((1 << 40).to_bytes(8, "big"))
        dirty = disk + ".dirty"
        shutil.copyfile(disk, dirty)
        with open(dirty, "r+b") as f:  # incompatible feature bit 0: refcounts may be wrong
            f.seek(79)
            f.write(b"\x01")
        started = len(self.started())
        self.assertEqual(self.run_attrbyte("--drive", "C=%s@1" % damaged, "C:\\F.TXT"),
                         (1, DISPLAY_ERROR, "attrbyte: C:\\F.TXT: a qcow2 L2 table lies past "
                          "the end of the file\n"))
        self.assertEqual(len(self.started()), started)
        self.assertEqual(self.run_attrbyte("--drive", "C=%s@1" % dirty, "C:\\F.TXT"),
                         (0, current(0x20), ""))
        self.assertEqual(len(self.started()) - started, 1)

    def test_no_qemu_opens_for_writing_a_qcow2_disk_while_it_is_read_here(self):
        if not self.native:
            self.skipTest("this build reads qcow2 disks through qemu-nbd only")
        disk = self.convert("native-reader", FORMATS[0])
        fifo = os.path.join(self.dir, "reader.fifo")
        os.mkfifo(fifo)
        program = subprocess.Popen([ATTRBYTE, "--drive", "C=%s@1" % disk, "--files-from", fifo],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        mark = ":%d 201 201" % os.stat(disk).st_ino  # qemu's byte: writes are not shared
        try:
            with open(fifo, "w") as names:
                names.write("C:\\F.TXT\n")
                names.flush()
                for _ in range(500):  # until the disk is open
                    with open("/proc/locks") as locks:
                        if any("OFDLCK" in line and mark in line for line in locks):
                            break
                    time.sleep(0.01)
                writer = tool("qemu-io", "-f", "qcow2", "-c", "write 0 512", disk, check=False)
                self.assertNotEqual(writer.returncode, 0)
                self.assertIn(b'Failed to get "write" lock', writer.stderr + writer.stdout)
        finally:
            program.wait(30)
        self.assertEqual(program.returncode, 0)
        writer = tool("qemu-io", "-f", "qcow2", "-c", "write -P 0 1048576 512", disk, check=False)
        self.assertEqual(writer.returncode, 0, writer.stderr)

    def test_qemu_nbd_dies_with_the_program(self):
        disk = self.convert("signal", FORMATS[0])
        fifo = os.path.join(self.dir, "names.fifo")
        os.mkfifo(fifo)
        started = len(self.started())
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], TMPDIR=self.tmp)
        program = subprocess.Popen([ATTRBYTE, "--drive", "C=%s@1" % disk, "--files-from", fifo,
                                    "+A"],
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(fifo, "w") as names:
            names.write("C:\\F.TXT\n")
            names.flush()
            for _ in range(500):  # until its qemu-nbd has started
                if len(self.started()) > started:
                    break
                time.sleep(0.01)
            time.sleep(0.2)
            program.send_signal(signal.SIGKILL)
            program.wait(30)
        for _ in range(500):
            if not alive(self.started()[-1]):
                break
            time.sleep(0.01)
        self.assertEqual(len(self.started()) - started, 1)
        self.assertFalse(alive(self.started()[-1]), "qemu-nbd outlived the program")

    def test_without_qemu_nbd_the_reason_names_its_package(self):
        disk = self.convert("missing", FORMATS[0])
        empty = os.path.join(self.dir, "empty-bin")
        os.makedirs(empty)
        self.assertEqual(self.run_attrbyte("--drive", "C=%s@1" % disk, "C:\\F.TXT", "21",
                                           path=empty),
                         (1, UPDATE_ERROR, "attrbyte: C:\\F.TXT: this needs qemu-nbd (the "
                          "qemu-utils package)\n"))


if __name__ == "__main__":
    attrbyte_e2e.main()
