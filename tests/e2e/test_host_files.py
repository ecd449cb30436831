"""End-to-end tests of the attrbyte program on real host files.

Run with Debian's /usr/bin/python3 (it imports python3-samba, the oracle for the attribute blob):
    ATTRBYTE=build/attrbyte /usr/bin/python3 tests/e2e/test_host_files.py
"""

import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from samba.dcerpc import xattr
from samba.ndr import ndr_pack, ndr_unpack

from attrbyte_e2e import (ATTRBYTE, DISPLAY_ERROR, IPE, UPDATE_ERROR, InTemporaryDirectory,
                          current, needs_root, new)

NAME = "user.DOSATTRIB"
REPAIR = "; remove or repair it, e.g. with setfattr -x user.DOSATTRIB"


def stored(path):
    """The file's record as bytes, or None when it has none."""
    try:
        return os.getxattr(path, NAME, follow_symlinks=False)
    except OSError:
        return None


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


class HostFiles(InTemporaryDirectory):

    def assertRefused(self, args, out, reason, user=None):
        """The command's own line on stdout, and one line on stderr: the name as given, and why."""
        code, stdout, stderr = self.run_attrbyte(*args, user=user)
        self.assertEqual((code, stdout, stderr.decode()), (1, out, "attrbyte: %s\n" % reason), args)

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

    def share_and_outside(self):
        """A drive's directory SHARE with SUB/IN.TXT, and beside it OUTSIDE/IN.TXT, which no path
        on the drive may reach."""
        share = os.path.join(self.dir, "SHARE")
        os.makedirs(os.path.join(share, "SUB"))
        os.mkdir(os.path.join(self.dir, "OUTSIDE"))
        inside = self.file("SHARE/SUB/IN.TXT", b"inside")
        secret = self.file("OUTSIDE/IN.TXT", b"secret")
        return share, inside, secret

    def assertUntouched(self, path, content):
        with open(path, "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertIsNone(stored(path))

    def test_links_on_a_mapped_drive_stay_inside_it(self):
        share, inside, secret = self.share_and_outside()
        for name, target in (("EVIL", "../OUTSIDE/IN.TXT"), ("ABSOLUTE", secret),
                             ("DLINK", "../OUTSIDE"), ("ADLINK", os.path.dirname(secret)),
                             ("DEEP", "SUB/../../OUTSIDE/IN.TXT"),
                             ("REL", "SUB/IN.TXT"), ("ABSIN", inside), ("SUBLINK", "SUB"),
                             ("UP", "SUB/..")):
            os.symlink(target, os.path.join(share, name))
        drive = "--drive=X=" + share
        for path in (r"X:\EVIL", r"X:\ABSOLUTE", r"X:\DLINK\IN.TXT", r"X:\ADLINK\IN.TXT",
                     r"X:\DEEP"):
            self.assertRefused([drive, path], DISPLAY_ERROR, path + ": leads outside drive X:")
            self.assertRefused([drive, path, "23"], UPDATE_ERROR, path + ": leads outside drive X:")
        self.assertUntouched(secret, b"secret")
        # From the current drive the same link leads where any Unix tool goes.
        self.assertRun([r"SHARE\DLINK\IN.TXT"], 0, current(0))

        for path, attributes in ((r"X:\REL", 0x01), (r"X:\ABSIN", 0x02),
                                 (r"X:\SUBLINK\IN.TXT", 0x04), (r"X:\UP\SUB\IN.TXT", 0x20)):
            self.assertRun([drive, path, "%X" % attributes], 0, new(attributes))
            self.assertEqual(decode(inside).info.attrib, attributes, path)
        self.assertRefused([drive, r"X:\UP"], DISPLAY_ERROR,
                           r"X:\UP: the root directory has no attributes")
        self.assertUntouched(secret, b"secret")

    @needs_root
    def test_a_link_another_user_plants_leads_nowhere_outside(self):
        share, _, secret = self.share_and_outside()
        theirs = os.path.join(share, "THEIRS")
        os.mkdir(theirs)
        nobody = pwd.getpwnam("nobody")
        os.chown(theirs, nobody.pw_uid, nobody.pw_gid)
        for name, target in (("EVIL", secret), ("DLINK", os.path.dirname(secret))):
            subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                            "ln", "-s", target, os.path.join(theirs, name)], check=True)
        for path in (r"X:\THEIRS\EVIL", r"X:\THEIRS\DLINK\IN.TXT"):
            self.assertRefused(["--drive", "X=" + share, path, "27"], UPDATE_ERROR,
                               path + ": leads outside drive X:")
        self.assertUntouched(secret, b"secret")

    def test_dot_steps_and_missing_names_on_a_mapped_drive(self):
        share, _, _ = self.share_and_outside()
        drive = "--drive=X=" + share
        for path in (r"X:\.", r"X:\SUB\..", r"X:\SUB\..\.."):
            self.assertRefused([drive, path], DISPLAY_ERROR,
                               path + ": the root directory has no attributes")
        self.assertRun([drive, r"X:\SUB\."], 0, current(0x10))
        self.assertRefused([drive, r"X:\SUB\NONE"], DISPLAY_ERROR, r"X:\SUB\NONE: no such file")
        self.assertRefused([drive, r"X:\NONE\IN.TXT"], DISPLAY_ERROR,
                           r"X:\NONE\IN.TXT: no such directory")
        self.assertRefused([drive, r"X:\SUB\IN.TXT\X"], DISPLAY_ERROR,
                           r"X:\SUB\IN.TXT\X: not a directory")

    def test_fifos_and_devices_are_never_opened_and_keep_no_record(self):
        os.mkfifo(os.path.join(self.dir, "FIFO"))
        self.assertRun(["FIFO"], 0, current(0))  # no writer: an open would hang
        self.assertRefused(["FIFO", "1"], UPDATE_ERROR, "FIFO: not a regular file or a directory")
        self.assertRefused(["/dev/null", "1"], UPDATE_ERROR,
                           "/dev/null: not a regular file or a directory")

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

    def test_a_record_that_cannot_be_read_is_shown_as_an_error_and_never_replaced(self):
        path = self.file("F")
        for record, problem in ((b"\0\0\6\0\6\0\0\0" + bytes(16), "version 6"),
                                (b"\0\0\4\0\5\0\0\0" + bytes(16), "version 4 with switch 5"),
                                (blob(5, 0x21)[:-1], "truncated"),
                                (b"not hex", "not a hexadecimal text"),
                                (b"", "empty")):
            os.setxattr(path, NAME, record)
            reason = "F: the DOS attribute record cannot be read (%s)" % problem
            self.assertRefused(["F"], DISPLAY_ERROR, reason)
            self.assertRefused(["F", "21"], UPDATE_ERROR, reason + REPAIR)
            self.assertEqual(stored(path), record, problem)
        os.removexattr(path, NAME)  # the repair the reason suggests
        self.assertRun(["F", "21"], 0, new(0x21))

    @needs_root
    def test_another_user_is_denied(self):
        path = self.file("MINE")
        os.chmod(path, 0o644)
        code, out, _ = self.run_attrbyte("MINE", user="nobody")
        self.assertEqual((code, out), (0, current(0)))
        self.assertRefused(["MINE", "21"], UPDATE_ERROR, "MINE: permission denied", user="nobody")
        self.assertIsNone(stored(path))

    @needs_root
    def test_a_record_its_owner_cannot_read_is_neither_shown_nor_replaced(self):
        path = self.file("WO.TXT")
        os.setxattr(path, NAME, blob(5, 0x1221, 0x0123456789ABCDEF))
        before = stored(path)
        nobody = pwd.getpwnam("nobody")
        os.chown(path, nobody.pw_uid, nobody.pw_gid)
        os.chmod(path, 0o222)  # write-only: the record may be written, not read
        self.assertRefused(["WO.TXT"], DISPLAY_ERROR, "WO.TXT: permission denied", user="nobody")
        self.assertRefused(["WO.TXT", "1"], UPDATE_ERROR, "WO.TXT: permission denied",
                           user="nobody")
        self.assertEqual(stored(path), before)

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
        with open(os.path.join(point, "F"), "w") as f:
            f.write("x")
        subprocess.run(["mount", "-o", "remount,ro", point], check=True)
        p = subprocess.run([ATTRBYTE, "F", "21"], cwd=point, capture_output=True)
        self.assertEqual((p.returncode, p.stdout, p.stderr),
                         (1, UPDATE_ERROR, b"attrbyte: F: read-only file system\n"))
        p = subprocess.run([ATTRBYTE, "F"], cwd=point, capture_output=True)
        self.assertEqual((p.returncode, p.stdout), (0, current(0)))

        # Without user extended attributes no file has a record to show, nor can it have one.
        point = self.mount("ramfs", "size=1m")
        with open(os.path.join(point, "G"), "w") as f:
            f.write("x")
        for args, out in ((["G", "21"], UPDATE_ERROR), (["G"], DISPLAY_ERROR)):
            p = subprocess.run([ATTRBYTE, *args], cwd=point, capture_output=True)
            self.assertEqual(
                (p.returncode, p.stdout, p.stderr),
                (1, out, b"attrbyte: G: this file system keeps no user extended attributes\n"))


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
