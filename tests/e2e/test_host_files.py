"""End-to-end tests of the attrbyte program on real host files.

Run with Debian's /usr/bin/python3 (it imports python3-samba, the oracle for the attribute blob):
    ATTRBYTE=build/attrbyte /usr/bin/python3 tests/e2e/test_host_files.py
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from samba.dcerpc import xattr
from samba.ndr import ndr_pack, ndr_unpack

from attrbyte_e2e import ATTRBYTE, DISPLAY_ERROR, IPE, UPDATE_ERROR, as_user, current, needs_root, new

NAME = "user.DOSATTRIB"


def decode(path):
    """What Samba's own code reads from the file's blob."""
    return ndr_unpack(xattr.DOSATTRIB, os.getxattr(path, NAME))


def blob(version, attributes, create_time=0x01DD9218541A7DAB):
    """A blob of the given version, written by Samba's own code."""
    d = xattr.DOSATTRIB()
    d.version = version
    info = {1: xattr.DosInfo1, 2: xattr.DosInfo2Old, 3: xattr.DosInfo3, 4: xattr.DosInfo4,
            5: xattr.DosInfo5}[version]()
    if version >= 3:
        info.valid_flags = 0x11
    if version == 2:
        info.name = "name"
    info.attrib = attributes
    info.create_time = create_time
    d.attrib_hex = "0x%x" % attributes if version <= 3 else ""
    d.info = info
    return ndr_pack(d)


class HostFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="attrbyte-e2e-")
        os.chmod(self.dir, 0o755)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def file(self, name, content=b"x"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def run_attrbyte(self, *args, user=None):
        command = as_user(user, args) if user else [ATTRBYTE, *args]
        p = subprocess.run(command, cwd=self.dir, capture_output=True, timeout=30)
        return p.returncode, p.stdout, p.stderr

    def assertRun(self, args, status, out):
        code, stdout, _ = self.run_attrbyte(*args)
        self.assertEqual((code, stdout), (status, out), args)

    def test_show_and_set(self):
        path = self.file("test.txt")
        self.assertRun(["test.txt"], 0, current(0))
        self.assertRun(["test.txt", "21"], 0, new(0x21))
        self.assertRun(["test.txt"], 0, current(0x21))
        self.assertRun(["TEST.TXT", "/NOMSG"], 0, b"")
        self.assertRun(["test.txt", "0"], 0, b"NEW ATTRIBUTE BYTE = 00 \n")
        self.assertRun(["test.txt", "27h", "/nom"], 0, b"")
        d = decode(path)
        self.assertEqual((d.version, d.info.attrib, d.info.valid_flags), (5, 0x27, 0x11))
        self.assertEqual(oct(os.stat(path).st_mode & 0o777), "0o644")  # permissions untouched

    def test_directory_dotfile_and_symlink(self):
        os.mkdir(os.path.join(self.dir, "sub"))
        self.assertRun(["sub"], 0, current(0x10))
        self.assertRun(["sub", "2"], 0, new(2))
        self.assertEqual(decode(os.path.join(self.dir, "sub")).info.attrib, 0x12)
        self.assertRun(["sub"], 0, current(0x12))
        self.assertRun(["."], 0, current(0x10))
        self.file(".hidden")
        self.assertRun(["'.hidden'"], 0, current(0x02))
        self.assertRun(["'.hidden'", "1"], 0, new(1))
        self.assertRun(["'.hidden'"], 0, current(0x03))
        target = self.file("target")
        os.symlink("target", os.path.join(self.dir, "link"))
        self.assertRun(["link", "4"], 0, new(4))
        self.assertEqual(decode(target).info.attrib, 4)
        self.assertRun(["target"], 0, current(4))
        os.symlink("nowhere", os.path.join(self.dir, "dangling"))
        self.assertRun(["dangling"], 1, DISPLAY_ERROR)

    def test_drives(self):
        os.makedirs(os.path.join(self.dir, "d", "SUB"))
        with open(os.path.join(self.dir, "d", "SUB", "File.Txt"), "w") as f:
            f.write("x")
        self.file("outside")
        drive = "X=" + os.path.join(self.dir, "d")
        self.assertRun(["--drive", drive, r"X:\SUB\FILE.TXT", "1"], 0, new(1))
        self.assertRun(["--drive=" + drive, "x:sub/file.txt"], 0, current(1))
        self.assertRun(["--drive", drive, r"X:\..\OUTSIDE"], 1, DISPLAY_ERROR)
        self.assertRun(["--drive", drive, r"X:\SUB\..\..\SUB\FILE.TXT"], 0, current(1))
        self.assertRun([r"Q:\SUB\FILE.TXT"], 1, DISPLAY_ERROR)  # not mapped
        self.assertRun(["--drive", drive, "X:\\"], 1, DISPLAY_ERROR)  # a root has no entry

    def test_samba_reads_what_attrbyte_writes_and_attrbyte_reads_samba(self):
        path = self.file("f")
        st = os.stat(path)
        oldest = min(st.st_atime_ns, st.st_mtime_ns, st.st_ctime_ns)
        self.assertRun(["f", "21"], 0, new(0x21))
        d = decode(path)
        self.assertEqual((d.version, d.info.valid_flags, d.info.attrib), (5, 0x11, 0x21))
        self.assertEqual(d.info.create_time, (oldest // 10**9 + 11644473600) * 10**7 + oldest % 10**9 // 100)
        for version in (1, 2, 3, 4, 5):
            os.setxattr(path, NAME, blob(version, 0x1227, 0x0123456789ABCDEF))
            self.assertRun(["f"], 0, current(0x27))
            self.assertRun(["f", "1", "/nomsg"], 0, b"")
            d = decode(path)
            self.assertEqual((d.version, d.info.attrib, d.info.create_time),
                             (5, 0x1201, 0x0123456789ABCDEF), version)
        for legacy, attributes in ((b"0x21", 0x21), (b"0x21\0", 0x21), (b"21", 0x21), (b"0x6\0", 6)):
            os.setxattr(path, NAME, legacy)
            self.assertRun(["f"], 0, current(attributes))
        for unreadable in (blob(5, 0x21)[:-1], b"\0\0\6\0\6\0\0\0" + bytes(16), b""):
            os.setxattr(path, NAME, unreadable)
            self.assertRun(["f"], 0, current(0))

    @needs_root
    def test_another_user_is_denied(self):
        path = self.file("mine")
        os.chmod(path, 0o644)
        code, out, _ = self.run_attrbyte("mine", user="nobody")
        self.assertEqual((code, out), (0, current(0)))
        code, out, _ = self.run_attrbyte("mine", "21", user="nobody")
        self.assertEqual((code, out), (1, UPDATE_ERROR))
        with self.assertRaises(OSError):
            os.getxattr(path, NAME)

    def mount(self, fstype, options):
        point = tempfile.mkdtemp(prefix="attrbyte-mnt-")
        p = subprocess.run(["mount", "-t", fstype, "-o", options, fstype, point], capture_output=True)
        if p.returncode != 0:
            os.rmdir(point)
            self.skipTest("cannot mount %s here: %s" % (fstype, p.stderr.decode().strip()))
        self.addCleanup(lambda: (subprocess.run(["umount", point]), os.rmdir(point)))
        return point

    @needs_root
    def test_read_only_file_system_and_one_without_user_xattrs(self):
        point = self.mount("tmpfs", "size=1m")
        with open(os.path.join(point, "f"), "w") as f:
            f.write("x")
        subprocess.run(["mount", "-o", "remount,ro", point], check=True)
        p = subprocess.run([ATTRBYTE, "f", "21"], cwd=point, capture_output=True)
        self.assertEqual((p.returncode, p.stdout), (1, UPDATE_ERROR))
        p = subprocess.run([ATTRBYTE, "f"], cwd=point, capture_output=True)
        self.assertEqual((p.returncode, p.stdout), (0, current(0)))

        point = self.mount("ramfs", "size=1m")
        with open(os.path.join(point, "g"), "w") as f:
            f.write("x")
        p = subprocess.run([ATTRBYTE, "g", "21"], cwd=point, capture_output=True)
        self.assertEqual((p.returncode, p.stdout), (1, UPDATE_ERROR))
        p = subprocess.run([ATTRBYTE, "g"], cwd=point, capture_output=True)
        self.assertEqual((p.returncode, p.stdout), (0, current(0)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@needs_root
class LiveSamba(unittest.TestCase):
    """A real smbd on loopback sharing a temporary folder."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="attrbyte-smb-")
        cls.share = os.path.join(cls.root, "share")
        for d in ("share", "priv", "lock", "state", "cache", "pid", "log", "rpc"):
            os.makedirs(os.path.join(cls.root, d))
        cls.port = free_port()
        cls.conf = os.path.join(cls.root, "smb.conf")
        with open(cls.conf, "w") as f:
            f.write(f"""[global]
server role = standalone server
smb ports = {cls.port}
interfaces = 127.0.0.1
bind interfaces only = yes
disable netbios = yes
map to guest = Bad User
private dir = {cls.root}/priv
lock directory = {cls.root}/lock
state directory = {cls.root}/state
cache directory = {cls.root}/cache
pid directory = {cls.root}/pid
ncalrpc dir = {cls.root}/rpc
log file = {cls.root}/log/log.%m
load printers = no
printing = bsd
printcap name = /dev/null
disable spoolss = yes
[share]
path = {cls.share}
read only = no
guest ok = yes
force user = root
""")
        subprocess.run(["smbd", "-D", "-s", cls.conf, "-l", os.path.join(cls.root, "log")],
                       stdin=subprocess.DEVNULL, check=True)
        for _ in range(200):
            if cls.smbclient("ls").returncode == 0:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("smbd did not start")

    @classmethod
    def tearDownClass(cls):
        with open(os.path.join(cls.root, "pid", "smbd.pid")) as f:
            pid = int(f.read())
        os.kill(pid, 15)
        for _ in range(100):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.1)
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def smbclient(cls, command):
        return subprocess.run(["smbclient", "-s", cls.conf, "//127.0.0.1/share", "-p", str(cls.port),
                               "-N", "-c", command], capture_output=True, timeout=30)

    def reported(self, name):
        p = self.smbclient('allinfo "%s"' % name)
        for line in p.stdout.decode().splitlines():
            if line.strip().startswith("attributes:"):
                return int(line.rsplit("(", 1)[1].rstrip(")"), 16)
        self.fail("no attributes in: " + p.stdout.decode())

    def test_every_combination_set_by_attrbyte_is_what_the_share_reports(self):
        path = os.path.join(self.share, "f.txt")
        with open(path, "w") as f:
            f.write("x")
        for n in range(16):
            attributes = sum(bit for i, bit in enumerate((0x01, 0x02, 0x04, 0x20)) if n & (1 << i))
            p = subprocess.run([ATTRBYTE, "f.txt", "%X" % attributes, "/NOMSG"], cwd=self.share,
                               capture_output=True)
            self.assertEqual(p.returncode, 0)
            # An empty set is reported as "normal" (80h) by SMB.
            self.assertEqual(self.reported("f.txt") & 0x27, attributes, hex(attributes))

    def test_what_the_share_sets_is_what_attrbyte_shows(self):
        path = os.path.join(self.share, "g.txt")
        with open(path, "w") as f:
            f.write("x")
        for mode, attributes in (("+h", 0x02), ("+r", 0x03), ("+s", 0x07), ("+a", 0x27),
                                 ("-rh", 0x24), ("-sa", 0x00)):
            self.assertEqual(self.smbclient('setmode "g.txt" %s' % mode).returncode, 0)
            p = subprocess.run([ATTRBYTE, "g.txt"], cwd=self.share, capture_output=True)
            self.assertEqual(p.stdout, current(attributes), mode)


if __name__ == "__main__":
    unittest.main()
