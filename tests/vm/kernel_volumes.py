"""End-to-end tests of attrbyte on the kernel's own file systems, in a virtual machine.

The machines the tests run on have no vfat or exfat module, so the paths that serve volumes the
kernel mounts (the FAT ioctls, the refusal on a mounted exFAT volume, the check that a disk is
mounted before a set) run here under Debian's own kernel, booted by qemu with an initramfs made of
busybox, the build's statically linked attrbyte and the kernel's modules. The machine boots once
for every case: its /init runs each case and writes the case's output to the second serial port;
every disk a case changes is a virtio disk of its own, read again from outside (mtools, The Sleuth
Kit) after the machine has powered off.

The kernel is a pinned package, downloaded with apt-get and unpacked beside the build (never
installed, and never the running kernel). Exit status 77 (skipped) only where qemu, busybox or the
kernel cannot be had, or the program is not statically linked:
    ATTRBYTE=build/attrbyte ATTRBYTE_VM_DIR=build/vm /usr/bin/python3 tests/vm/kernel_volumes.py
"""

import glob
import gzip
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from attrbyte_e2e import (ATTRBYTE, DISPLAY_ERROR, UPDATE_ERROR, current, new,  # noqa: E402
                          samba_store, samba_stored)

KERNEL_PACKAGE = "linux-image-6.1.0-50-amd64"
KERNEL_VERSION = "6.1.176-1"
# What the cases need, by the modules' file names; modprobe brings what each depends on. The SMB
# client asks for its ciphers and hashes by algorithm when it connects, which needs modules.alias:
# they are loaded by name instead.
MODULES = ["virtio_pci", "virtio_blk", "loop", "nls_ascii", "nls_cp437", "nls_utf8", "vfat",
           "exfat", "virtio_net", "libarc4", "ecb", "cmac", "ctr", "gf128mul", "ghash-generic",
           "gcm", "ccm", "sha512_generic", "libdes", "des_generic", "md4", "seqiv",
           "dns_resolver", "cifs"]
# The guest reaches the test's SMB server at this address only (qemu's user network, restricted).
SMB_ADDRESS = "10.0.2.100"
BOOT_TIMEOUT = 240  # seconds; a TCG boot and every case take about 10 here
COMBINATIONS = [sum(bit for i, bit in enumerate((0x01, 0x02, 0x04, 0x20)) if n >> i & 1)
                for n in range(16)]
VM_DIR = os.path.abspath(os.environ.get("ATTRBYTE_VM_DIR", "build/vm"))


class Unavailable(Exception):
    """The machine cannot be had here: the test is skipped with this reason."""


def run(*command, check=True, **kwargs):
    return subprocess.run(list(command), capture_output=True, timeout=300, check=check, **kwargs)


def kernel():
    """The pinned kernel unpacked below VM_DIR: (vmlinuz, the modules' folder, its version)."""
    root = os.path.join(VM_DIR, "kernel-" + KERNEL_VERSION)
    if not glob.glob(os.path.join(root, "boot", "vmlinuz-*")):
        if shutil.which("apt-get") is None or shutil.which("dpkg-deb") is None:
            raise Unavailable("apt-get and dpkg-deb are needed to fetch the kernel")
        download = os.path.join(VM_DIR, "download")
        shutil.rmtree(download, ignore_errors=True)
        os.makedirs(download)
        p = run("apt-get", "download", "%s=%s" % (KERNEL_PACKAGE, KERNEL_VERSION), cwd=download,
                check=False)
        if p.returncode != 0:
            raise Unavailable("cannot download %s %s: %s" % (
                KERNEL_PACKAGE, KERNEL_VERSION, p.stderr.decode().strip().splitlines()[-1:]))
        unpacked = root + ".part"
        shutil.rmtree(unpacked, ignore_errors=True)
        run("dpkg-deb", "-x", glob.glob(os.path.join(download, "*.deb"))[0], unpacked)
        version = os.listdir(os.path.join(unpacked, "lib", "modules"))[0]
        run("busybox", "depmod", "-b", unpacked, version)
        os.rename(unpacked, root)
        shutil.rmtree(download, ignore_errors=True)
    vmlinuz = glob.glob(os.path.join(root, "boot", "vmlinuz-*"))[0]
    version = os.listdir(os.path.join(root, "lib", "modules"))[0]
    return vmlinuz, os.path.join(root, "lib", "modules", version), version


def module_closure(modules_dir, names):
    """The paths (relative to modules_dir) of `names` and of every module they depend on, and
    the lines of modules.dep that name them."""
    depends = {}
    with open(os.path.join(modules_dir, "modules.dep")) as f:
        for line in f:
            module, _, needs = line.partition(":")
            depends[module] = needs.split()
    by_name = {os.path.basename(m)[:-len(".ko")]: m for m in depends}
    wanted, stack = set(), [by_name[n] for n in names]
    while stack:
        module = stack.pop()
        if module not in wanted:
            wanted.add(module)
            stack.extend(depends[module])
    return sorted(wanted), ["%s: %s\n" % (m, " ".join(depends[m])) for m in sorted(wanted)]


def statically_linked(program):
    out = run("readelf", "-l", program, check=False).stdout.decode()
    return "INTERP" not in out and "Program Headers" in out


def make_initramfs(path, init_script, modules_dir, version):
    root = tempfile.mkdtemp(prefix="attrbyte-initramfs-")
    os.chmod(root, 0o755)  # the machine's root directory: the unprivileged user must reach /bin
    try:
        for folder in ("bin", "dev", "proc", "sys", "tmp", "mnt", "etc", "home/tester"):
            os.makedirs(os.path.join(root, folder))
        os.chmod(os.path.join(root, "tmp"), 0o1777)
        shutil.copy(shutil.which("busybox"), os.path.join(root, "bin", "busybox"))
        shutil.copy(ATTRBYTE, os.path.join(root, "bin", "attrbyte"))
        os.symlink("busybox", os.path.join(root, "bin", "sh"))
        target = os.path.join(root, "lib", "modules", version)
        modules, dep_lines = module_closure(modules_dir, MODULES)
        for module in modules:
            os.makedirs(os.path.dirname(os.path.join(target, module)), exist_ok=True)
            shutil.copy(os.path.join(modules_dir, module), os.path.join(target, module))
        with open(os.path.join(target, "modules.dep"), "w") as f:
            f.writelines(dep_lines)
        shutil.copy(os.path.join(modules_dir, "modules.builtin"), target)
        with open(os.path.join(root, "etc", "passwd"), "w") as f:
            f.write("root:x:0:0:root:/:/bin/sh\ntester:x:1000:1000:tester:/home/tester:/bin/sh\n")
        with open(os.path.join(root, "etc", "group"), "w") as f:
            f.write("root:x:0:\ntester:x:1000:\n")
        with open(os.path.join(root, "init"), "w") as f:
            f.write(init_script)
        os.chmod(os.path.join(root, "init"), 0o755)
        files = run("find", ".", cwd=root).stdout
        archive = run("cpio", "-o", "-H", "newc", "--quiet", cwd=root, input=files).stdout
        with gzip.open(path, "wb", compresslevel=1) as f:
            f.write(archive)
    finally:
        shutil.rmtree(root, ignore_errors=True)


# The machine's side: each case is a shell command run as `run_case NAME COMMAND`; its output goes to
# the second serial port as "@@ NAME", lines "O:" (stdout) and "E:" (stderr), then "@@rc N".
INIT_HEAD = r"""#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in MODULES; do modprobe $m || echo "modprobe $m failed"; done
for i in $(seq 100); do [ -b /dev/vdd2 ] && break; sleep 0.1; done
ip link set lo up
ip link set eth0 up && ip addr add 10.0.2.15/24 dev eth0
stty -F /dev/ttyS1 raw -echo
exec 3>/dev/ttyS1
run_case() {
  name=$1; shift
  echo "@@ $name" >&3
  "$@" >/tmp/out 2>/tmp/err
  rc=$?
  sed 's/^/O:/' /tmp/out >&3
  sed 's/^/E:/' /tmp/err >&3
  echo "@@rc $rc" >&3
}
as_tester() { su tester -c "$*"; }
cd /
""".replace("MODULES", " ".join(MODULES))

INIT_TAIL = r"""
cd /
sync
umount -a -r 2>/dev/null
echo "@@done" >&3
poweroff -f
"""


def init_script(smb):
    lines = ["mkdir -p /mnt/f /mnt/e /mnt/c /mnt/l /mnt/s",
             # Kernel vfat: every settable combination through the ioctls, a directory, a walk.
             "mount -t vfat /dev/vda /mnt/f"]
    for a in COMBINATIONS:
        lines.append("run_case set_%02X attrbyte /mnt/f/F%02X.TXT %X" % (a, a, a))
        lines.append("run_case show_%02X attrbyte /mnt/f/F%02X.TXT" % (a, a))
    lines += [
        "run_case dir_set attrbyte /mnt/f/SUB 2",
        "run_case dir_show attrbyte /mnt/f/SUB",
        "run_case explain attrbyte --explain /mnt/f/SUB",
        "run_case samba attrbyte --attributes-in=samba /mnt/f/HELLO.TXT",
        "run_case walk_set attrbyte --recursive /mnt/f/TREE +H",
        "run_case walk_show attrbyte --recursive --format=line /mnt/f/TREE",
        # The mount check: the disk of the mounted volume as a drive.
        r"run_case drive_set attrbyte --drive X=/dev/vda 'X:\HELLO.TXT' 27",
        r"run_case drive_walk attrbyte --drive X=/dev/vda --recursive 'X:\TREE' +S",
        r"run_case drive_show attrbyte --drive X=/dev/vda 'X:\HELLO.TXT'",
        "umount /mnt/f",
        "mount -t vfat -o ro /dev/vda /mnt/f",
        "run_case ro_set attrbyte /mnt/f/HELLO.TXT 21",
        "run_case ro_show attrbyte /mnt/f/HELLO.TXT",
        "umount /mnt/f",
        # sys_immutable: the system bit changes only with CAP_LINUX_IMMUTABLE, which the owner
        # (uid=) lacks; the other bits it may change.
        "mount -t vfat -o sys_immutable,uid=1000 /dev/vda /mnt/f",
        "run_case user_system as_tester attrbyte /mnt/f/SYS.TXT 4",
        "run_case user_hidden as_tester attrbyte /mnt/f/SYS.TXT 2",
        "umount /mnt/f",
        # Kernel exFAT: its attributes cannot be reached through the mount; its disk is in use.
        "mount -t exfat /dev/vdb /mnt/e",
        "echo text > /mnt/e/E.TXT",
        "sync",
        "run_case exfat_show attrbyte /mnt/e/E.TXT",
        "run_case exfat_set attrbyte /mnt/e/E.TXT 21",
        r"run_case exfat_drive_set attrbyte --drive X=/dev/vdb 'X:\E.TXT' 21",
        r"run_case exfat_drive_show attrbyte --drive X=/dev/vdb 'X:\E.TXT'",
        "umount /mnt/e",
        r"run_case exfat_unmounted_set attrbyte --drive X=/dev/vdb 'X:\E.TXT' 21",
        # An image file on a disk, mounted through a loop device.
        "mount -t vfat /dev/vdc /mnt/c",
        "mount -t vfat -o loop /mnt/c/LOOP.IMG /mnt/l",
        r"run_case loop_set attrbyte --drive X=/mnt/c/LOOP.IMG 'X:\L.TXT' 21",
        r"run_case loop_device_set attrbyte --drive X=/dev/loop0 'X:\L.TXT' 21",
        r"run_case loop_show attrbyte --drive X=/mnt/c/LOOP.IMG 'X:\L.TXT'",
        "umount /mnt/l",
        "losetup -d /dev/loop0 2>/dev/null",
        r"run_case loop_unmounted_set attrbyte --drive X=/mnt/c/LOOP.IMG 'X:\L.TXT' 23",
        "umount /mnt/c",
        # A mounted partition holds its own bytes only: the kernel refuses an exclusive open of
        # the whole disk then, which must not stand for the other partition.
        "mkdir -p /mnt/p",
        "mount -t vfat /dev/vdd1 /mnt/p",
        r"run_case part_other_set attrbyte --drive X=/dev/vdd@2 'X:\P2.TXT' 21",
        r"run_case part_node_set attrbyte --drive X=/dev/vdd2 'X:\P2.TXT' 23",
        r"run_case part_mounted_set attrbyte --drive X=/dev/vdd@1 'X:\P1.TXT' 21",
        r"run_case part_mounted_node_set attrbyte --drive X=/dev/vdd1 'X:\P1.TXT' 21",
        "umount /mnt/p",
        # A share mounted by the kernel's SMB client: the server's attributes of each file.
        "run_case cifs_mount mount -t cifs //%s/share /mnt/s -o "
        "username=%s,password=%s,vers=3.0,ip=%s" % (SMB_ADDRESS, smb.user, smb.password,
                                                    SMB_ADDRESS),
        "run_case cifs_show attrbyte /mnt/s/A.TXT",
        "run_case cifs_explain attrbyte --explain /mnt/s/A.TXT",
        "run_case cifs_set attrbyte /mnt/s/B.TXT 27",
        "run_case cifs_clear attrbyte /mnt/s/C.TXT 0",
        "run_case cifs_relative attrbyte /mnt/s/D.TXT +H",
        "run_case cifs_dir attrbyte /mnt/s/DIR 2",
        "run_case cifs_dir_show attrbyte /mnt/s/DIR",
        "run_case cifs_samba attrbyte --attributes-in=samba /mnt/s/A.TXT",
        "run_case cifs_samba_set attrbyte --attributes-in=samba /mnt/s/A.TXT 1",
        "run_case cifs_samba_after attrbyte /mnt/s/A.TXT",
        "run_case cifs_walk attrbyte --recursive --format=line /mnt/s/DIR",
        "umount /mnt/s",
    ]
    return INIT_HEAD + "\n".join(lines) + "\n" + INIT_TAIL


def parse_results(text):
    """{case name: (rc, stdout bytes, stderr text)} and whether the machine reached its end."""
    results, name, out, err = {}, None, [], []
    done = False
    for line in text.replace("\r", "").split("\n"):
        if line.startswith("@@rc ") and name is not None:
            results[name] = (int(line[5:]), "".join(l + "\n" for l in out).encode(),
                             "".join(l + "\n" for l in err))
            name = None
        elif line.startswith("@@ "):
            name, out, err = line[3:], [], []
        elif line == "@@done":
            done = True
        elif name is not None and line.startswith("O:"):
            out.append(line[2:])
        elif name is not None and line.startswith("E:"):
            err.append(line[2:])
    return results, done


def without_escapes(text):
    """The console less its escape sequences (ESC c, CSI ...)."""
    return re.sub(r"\x1b(\[[0-9;?]*[A-Za-z]|c|\][^\x07]*\x07)", "", text)


class SambaServer:
    """An smbd on the host's loopback, sharing a folder to a user of its own, for the guest."""

    def __init__(self, root):
        for command in ("smbd", "smbpasswd", "useradd"):
            if shutil.which(command) is None:
                raise Unavailable(command + " is not installed")
        self.root = root
        self.share = os.path.join(root, "share")
        for d in ("share", "priv", "lock", "state", "cache", "pid", "log", "rpc"):
            os.makedirs(os.path.join(root, d))
        self.user = "abv" + secrets.token_hex(4)
        # Hexadecimal: it stands in a mount option, where a comma would end it.
        self.password = secrets.token_hex(12)
        self.made_user = False
        self.pid = None
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        try:
            self.start(root)
        except BaseException:
            self.stop()  # whatever part of it was made
            raise

    def start(self, root):
        run("useradd", "-M", "-N", "-d", root, "-s", "/usr/sbin/nologin", self.user)
        self.made_user = True
        conf = os.path.join(root, "smb.conf")
        with open(conf, "w") as f:
            f.write("[global]\nserver role = standalone server\nsmb ports = %d\n"
                    "interfaces = 127.0.0.1\nbind interfaces only = yes\ndisable netbios = yes\n"
                    "private dir = {r}/priv\nlock directory = {r}/lock\n"
                    "state directory = {r}/state\ncache directory = {r}/cache\n"
                    "pid directory = {r}/pid\nncalrpc dir = {r}/rpc\nload printers = no\n"
                    "printing = bsd\nprintcap name = /dev/null\ndisable spoolss = yes\n"
                    "[share]\npath = {r}/share\nread only = no\nvalid users = %s\n"
                    "force user = root\n".replace("{r}", root) % (self.port, self.user))
        run("smbpasswd", "-c", conf, "-s", "-a", self.user,
            input=("%s\n%s\n" % (self.password, self.password)).encode())
        run("smbd", "-D", "-s", conf, "-l", os.path.join(root, "log"), stdin=subprocess.DEVNULL)
        for _ in range(200):
            try:
                with open(os.path.join(root, "pid", "smbd.pid")) as f:
                    self.pid = int(f.read())
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except (OSError, ValueError):
                time.sleep(0.05)
        raise AssertionError("smbd did not start")

    def stop(self):
        """Ends the server (SIGKILL when SIGTERM was not enough) and removes its user."""
        if self.pid is None:
            try:
                with open(os.path.join(self.root, "pid", "smbd.pid")) as f:
                    self.pid = int(f.read())
            except (OSError, ValueError):
                pass
        if self.pid is not None:
            for signal in (15, 9):
                try:
                    os.kill(self.pid, signal)
                    for _ in range(100):
                        os.kill(self.pid, 0)
                        time.sleep(0.05)
                except ProcessLookupError:
                    break
            self.pid = None
        if self.made_user:
            run("userdel", self.user, check=False)
            self.made_user = False

    def file(self, name, attributes=None):
        path = os.path.join(self.share, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"text\n")
        if attributes is not None:
            samba_store(path, attributes)
        return path


class Machine:
    """The disks, the initramfs and the one boot; the results of every case."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="attrbyte-vm-")
        self.smb = None
        self.vfat = os.path.join(self.dir, "vfat.img")
        self.exfat = os.path.join(self.dir, "exfat.img")
        self.carrier = os.path.join(self.dir, "carrier.img")
        self.parts = os.path.join(self.dir, "parts.img")
        self.loop_image = os.path.join(self.dir, "LOOP.IMG")

    def close(self):
        if self.smb is not None:
            self.smb.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def file(self, name, text=b"text\n"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(text)
        return path

    def make_disks(self):
        run("mkfs.fat", "-C", self.vfat, "16384")
        hello = self.file("HELLO.TXT")
        for a in COMBINATIONS:
            run("mcopy", "-i", self.vfat, hello, "::F%02X.TXT" % a)
        for name in ("HELLO.TXT", "SYS.TXT"):
            run("mcopy", "-i", self.vfat, hello, "::" + name)
        run("mmd", "-i", self.vfat, "::SUB", "::TREE", "::TREE/DEEP")
        for name in ("TREE/A.TXT", "TREE/DEEP/B.TXT"):
            run("mcopy", "-i", self.vfat, hello, "::" + name)
        with open(self.exfat, "wb") as f:
            f.truncate(16 << 20)
        run("mkfs.exfat", self.exfat)
        run("mkfs.fat", "-C", self.loop_image, "2048")
        run("mcopy", "-i", self.loop_image, hello, "::L.TXT")
        run("mkfs.fat", "-C", self.carrier, "8192")
        run("mcopy", "-i", self.carrier, self.loop_image, "::LOOP.IMG")
        # Two FAT partitions on one disk (8 MiB each, at sectors 2048 and 20480).
        with open(self.parts, "wb") as f:
            f.truncate(24 << 20)
        run("sfdisk", "-q", self.parts, input=b"label: dos\nstart=2048, size=16384, type=6\n"
                                             b"start=20480, size=16384, type=6\n")
        for number, start in ((1, 2048), (2, 20480)):
            run("mkfs.fat", "--offset", str(start), self.parts, "8192")
            run("mcopy", "-i", "%s@@%d" % (self.parts, start * 512), hello, "::P%d.TXT" % number)
        self.smb = SambaServer(os.path.join(self.dir, "smb"))
        self.smb.file("A.TXT", 0x21)
        self.smb.file("B.TXT")
        self.smb.file("C.TXT", 0x21)
        self.smb.file("D.TXT", 0x20)
        self.smb.file("DIR/E.TXT", 0x01)

    def boot(self):
        vmlinuz, modules_dir, version = kernel()
        initrd = os.path.join(self.dir, "initrd.gz")
        make_initramfs(initrd, init_script(self.smb), modules_dir, version)
        self.console = os.path.join(self.dir, "console.log")
        results = os.path.join(self.dir, "results.log")
        command = ["qemu-system-x86_64", "-machine", "accel=tcg", "-cpu", "max", "-m", "512",
                   "-nographic", "-no-reboot", "-monitor", "none",
                   # The guest's one way out: its connections to SMB_ADDRESS:445, each relayed
                   # to the test's smbd by a forwarder of its own.
                   "-nic", "user,model=virtio-net-pci,restrict=on,guestfwd=tcp:%s:445-cmd:%s %s %d"
                   % (SMB_ADDRESS, sys.executable,
                      os.path.join(os.path.dirname(os.path.abspath(__file__)), "forward.py"),
                      self.smb.port),
                   "-kernel", vmlinuz, "-initrd", initrd,
                   "-append", "console=ttyS0 quiet rdinit=/init panic=-1",
                   "-serial", "file:" + self.console, "-serial", "file:" + results]
        for disk in (self.vfat, self.exfat, self.carrier, self.parts):
            command += ["-drive", "file=%s,format=raw,if=virtio" % disk]
        start = time.monotonic()
        p = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=BOOT_TIMEOUT)
        self.seconds = time.monotonic() - start
        with open(results, "rb") as f:
            self.results, self.finished = parse_results(f.read().decode("utf-8", "replace"))
        if not self.finished:
            with open(self.console, "rb") as f:
                tail = without_escapes(f.read().decode("utf-8", "replace"))[-3000:]
            raise AssertionError("the machine did not finish (qemu %d: %s); its console ends:\n%s"
                                 % (p.returncode, p.stderr.decode().strip(), tail))

    def mattrib(self, image, name):
        """The bits mtools reads from the entry's directory entry."""
        out = run("mattrib", "-i", image, "::" + name).stdout.decode()
        return sum(bit for letter, bit in (("A", 0x20), ("S", 0x04), ("H", 0x02), ("R", 0x01))
                   if letter in out.split("::")[0])


def prepare():
    if os.geteuid() != 0:
        raise Unavailable("needs root, for the SMB server's user")
    for command in ("qemu-system-x86_64", "busybox", "cpio", "mkfs.fat", "mcopy", "mkfs.exfat",
                    "readelf"):
        if shutil.which(command) is None:
            raise Unavailable(command + " is not installed")
    if not statically_linked(ATTRBYTE):
        raise Unavailable("the program is not statically linked (the machine runs it alone)")
    os.makedirs(VM_DIR, exist_ok=True)


MACHINE = None


class KernelVolumes(unittest.TestCase):
    def result(self, name):
        self.assertIn(name, MACHINE.results, "the case %s did not run" % name)
        return MACHINE.results[name]

    def test_kernel_vfat_holds_every_settable_combination_in_the_directory_entry(self):
        for a in COMBINATIONS:
            with self.subTest(attributes=a):
                self.assertEqual(self.result("set_%02X" % a), (0, new(a), ""))
                self.assertEqual(self.result("show_%02X" % a), (0, current(a), ""))
                self.assertEqual(MACHINE.mattrib(MACHINE.vfat, "F%02X.TXT" % a), a)
        self.assertEqual(self.result("dir_set"), (0, new(0x02), ""))  # the byte given
        self.assertEqual(self.result("dir_show"), (0, current(0x12), ""))
        self.assertIn(b"\nattributes in: fat (FAT_IOCTL_GET_ATTRIBUTES)\n",
                      self.result("explain")[1])

    def test_the_samba_record_on_vfat_is_refused_with_its_reason(self):
        code, out, err = self.result("samba")
        self.assertEqual(code, 1)
        self.assertIn("keeps no user extended attributes", err)

    def test_a_walk_over_a_kernel_vfat_tree_sets_every_entry(self):
        self.assertEqual(self.result("walk_set")[0], 0)
        code, out, _ = self.result("walk_show")
        self.assertEqual(code, 0)
        self.assertEqual(sorted(out.decode().splitlines()),
                         ["12 /mnt/f/TREE/DEEP", "22 /mnt/f/TREE/A.TXT",
                          "22 /mnt/f/TREE/DEEP/B.TXT"])
        self.assertEqual(MACHINE.mattrib(MACHINE.vfat, "TREE/DEEP/B.TXT"), 0x22)

    def test_the_disk_of_a_mounted_vfat_volume_is_not_written_beneath_it(self):
        why = "mounted at /mnt/f (vfat): set it there, or unmount it first"
        self.assertEqual(self.result("drive_set"),
                         (1, UPDATE_ERROR, "attrbyte: X:\\HELLO.TXT: %s\n" % why))
        code, _, err = self.result("drive_walk")
        self.assertEqual(code, 1)
        self.assertIn("attrbyte: X:\\TREE\\A.TXT: " + why, err)
        self.assertEqual(self.result("drive_show"),
                         (0, current(0x20), "attrbyte: X: warning: mounted at /mnt/f (vfat): "
                          "the mount may hold newer data than the disk\n"))
        self.assertEqual(MACHINE.mattrib(MACHINE.vfat, "HELLO.TXT"), 0x20)
        self.assertEqual(MACHINE.mattrib(MACHINE.vfat, "TREE/A.TXT"), 0x22)

    def test_a_read_only_mount_and_sys_immutable_give_the_kernels_refusal(self):
        code, out, err = self.result("ro_set")
        self.assertEqual((code, out), (1, UPDATE_ERROR))
        self.assertIn("read-only file system", err)
        self.assertEqual(self.result("ro_show"), (0, current(0x20), ""))
        code, out, err = self.result("user_system")
        self.assertEqual((code, out), (1, UPDATE_ERROR))
        self.assertIn("CAP_LINUX_IMMUTABLE", err)
        self.assertEqual(self.result("user_hidden"), (0, new(0x02), ""))
        self.assertEqual(MACHINE.mattrib(MACHINE.vfat, "SYS.TXT"), 0x02)

    def test_kernel_exfat_is_refused_through_the_mount_and_its_disk_while_mounted(self):
        for name in ("exfat_show", "exfat_set"):
            code, _, err = self.result(name)
            self.assertEqual(code, 1, name)
            self.assertIn("cannot be reached while it is mounted", err)
        self.assertEqual(self.result("exfat_drive_set"),
                         (1, UPDATE_ERROR, "attrbyte: X:\\E.TXT: mounted at /mnt/e (exfat): set "
                          "it there, or unmount it first\n"))
        code, _, err = self.result("exfat_drive_show")
        self.assertEqual(code, 0)
        self.assertEqual(err, "attrbyte: X: warning: mounted at /mnt/e (exfat): the mount may "
                              "hold newer data than the disk\n")
        self.assertEqual(self.result("exfat_unmounted_set"), (0, new(0x21), ""))

    def test_an_image_mounted_through_a_loop_device_is_not_written_beneath_it(self):
        why = "mounted at /mnt/l (vfat): set it there, or unmount it first"
        for name in ("loop_set", "loop_device_set"):
            self.assertEqual(self.result(name),
                             (1, UPDATE_ERROR, "attrbyte: X:\\L.TXT: %s\n" % why), name)
        self.assertEqual(self.result("loop_show"),
                         (0, current(0x20), "attrbyte: X: warning: mounted at /mnt/l (vfat): the "
                          "mount may hold newer data than the disk\n"))
        self.assertEqual(self.result("loop_unmounted_set"), (0, new(0x23), ""))
        extracted = os.path.join(MACHINE.dir, "LOOP.OUT")
        run("mcopy", "-n", "-i", MACHINE.carrier, "::LOOP.IMG", extracted)
        self.assertEqual(MACHINE.mattrib(extracted, "L.TXT"), 0x23)


    def test_a_mounted_partition_holds_only_its_own_bytes(self):
        self.assertEqual(self.result("part_other_set"), (0, new(0x21), ""))
        self.assertEqual(self.result("part_node_set"), (0, new(0x23), ""))
        why = "mounted at /mnt/p (vfat): set it there, or unmount it first"
        for name in ("part_mounted_set", "part_mounted_node_set"):
            self.assertEqual(self.result(name),
                             (1, UPDATE_ERROR, "attrbyte: X:\\P1.TXT: %s\n" % why), name)
        self.assertEqual(MACHINE.mattrib("%s@@%d" % (MACHINE.parts, 20480 * 512), "P2.TXT"), 0x23)
        self.assertEqual(MACHINE.mattrib("%s@@%d" % (MACHINE.parts, 2048 * 512), "P1.TXT"), 0x20)


class KernelSmbClient(unittest.TestCase):
    def result(self, name):
        self.assertIn(name, MACHINE.results, "the case %s did not run" % name)
        return MACHINE.results[name]

    def stored(self, name):
        return samba_stored(os.path.join(MACHINE.smb.share, name))

    def test_the_servers_attributes_are_shown_and_set_through_the_mount(self):
        self.assertEqual(self.result("cifs_mount")[0], 0, self.result("cifs_mount"))
        self.assertEqual(self.result("cifs_show"), (0, current(0x21), ""))
        self.assertIn(b"\nattributes in: cifs (user.cifs.dosattrib)\n",
                      self.result("cifs_explain")[1])
        self.assertEqual(self.result("cifs_set"), (0, new(0x27), ""))
        self.assertEqual(self.stored("B.TXT"), 0x27)
        # No bit at all is sent as NORMAL: 0 would ask the server to leave the attributes.
        self.assertEqual(self.result("cifs_clear"), (0, new(0), ""))
        self.assertIn(self.stored("C.TXT"), (0, 0x80))
        self.assertEqual(self.result("cifs_relative"), (0, new(0x22), ""))
        self.assertEqual(self.stored("D.TXT"), 0x22)
        self.assertEqual(self.result("cifs_dir"), (0, new(0x02), ""))
        self.assertEqual(self.result("cifs_dir_show"), (0, current(0x12), ""))
        self.assertEqual(self.stored("DIR"), 0x12)
        self.assertEqual(self.result("cifs_walk"), (0, b"01 /mnt/s/DIR/E.TXT\n", ""))

    def test_the_samba_record_is_refused_as_out_of_a_clients_reach(self):
        why = ("attrbyte: /mnt/s/A.TXT: on a share mounted by the kernel's SMB client (cifs) the "
               "Samba record is the server's own, out of a client's reach; the server's "
               "attributes are in user.cifs.dosattrib (--attributes-in=native)\n")
        self.assertEqual(self.result("cifs_samba"), (1, DISPLAY_ERROR, why))
        self.assertEqual(self.result("cifs_samba_set"), (1, UPDATE_ERROR, why))
        self.assertEqual(self.result("cifs_samba_after"), (0, current(0x21), ""))
        self.assertEqual(self.stored("A.TXT"), 0x21)


def main():
    global MACHINE
    try:
        prepare()
    except Unavailable as why:
        print("skipped: %s" % why)
        sys.exit(77)
    # The server, the user and the disks are given back however the run ends.
    MACHINE = Machine()
    try:
        try:
            MACHINE.make_disks()
            MACHINE.boot()
        except Unavailable as why:
            print("skipped: %s" % why)
            sys.exit(77)
        print("the machine ran %d cases in %.1f s" % (len(MACHINE.results), MACHINE.seconds))
        if os.environ.get("ATTRBYTE_VM_SHOW"):
            for name, result in MACHINE.results.items():
                print(name, result)
        program = unittest.main(argv=sys.argv[:1] + ["-v"] + sys.argv[1:], exit=False)
        sys.exit(0 if program.result.wasSuccessful() else 1)
    finally:
        MACHINE.close()


if __name__ == "__main__":
    main()
