"""End-to-end tests of SMB drives: attrbyte against a live smbd on loopback, with a user and a
password made for the test, and Samba's own code (python3-samba) and smbclient as oracles.

Run with Debian's /usr/bin/python3 as root (useradd, and a server that writes extended
attributes); exit 77 (skipped) where that is not possible or SMB drives are not built.
"""

import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from attrbyte_e2e import (ATTRBYTE, DISPLAY_ERROR, UPDATE_ERROR, current, new, samba_store as store,
                          samba_stored as stored)

PROBE = os.environ.get("SMB_MANY_FILES", "")
BITS = (0x01, 0x02, 0x04, 0x20)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LiveShare(unittest.TestCase):
    """One smbd for the class, sharing a temporary folder to a user of the test's own. Every
    resource is given back by a class cleanup registered as soon as it exists, so a failing
    setUpClass leaves nothing behind either."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="attrbyte-smbdrive-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        os.chmod(cls.root, 0o755)
        cls.share = os.path.join(cls.root, "share")
        for d in ("share", "priv", "lock", "state", "cache", "pid", "log", "rpc", "home"):
            os.makedirs(os.path.join(cls.root, d))
        cls.user = "abt" + secrets.token_hex(4)
        subprocess.run(["useradd", "-M", "-N", "-d", os.path.join(cls.root, "home"), "-s",
                        "/usr/sbin/nologin", cls.user], check=True)
        cls.addClassCleanup(subprocess.run, ["userdel", cls.user], capture_output=True)
        cls.password = secrets.token_urlsafe(12)
        cls.port = free_port()
        cls.conf = os.path.join(cls.root, "smb.conf")
        r = cls.root
        with open(cls.conf, "w") as f:
            f.write(f"""[global]
server role = standalone server
smb ports = {cls.port}
interfaces = 127.0.0.1
bind interfaces only = yes
disable netbios = yes
map to guest = Bad User
private dir = {r}/priv
lock directory = {r}/lock
state directory = {r}/state
cache directory = {r}/cache
pid directory = {r}/pid
ncalrpc dir = {r}/rpc
log level = 2
load printers = no
printing = bsd
printcap name = /dev/null
disable spoolss = yes
[share]
path = {cls.share}
read only = no
valid users = {cls.user}
force user = root
[closed]
path = {cls.share}
valid users = root
""")
        subprocess.run(["smbpasswd", "-c", cls.conf, "-s", "-a", cls.user],
                       input=f"{cls.password}\n{cls.password}\n".encode(), check=True,
                       capture_output=True)
        cls.auth = os.path.join(cls.root, "auth")
        cls.write_auth(cls.auth, 0o600)
        cls.log = os.path.join(r, "log")
        subprocess.run(["smbd", "-D", "-s", cls.conf, "-l", cls.log], stdin=subprocess.DEVNULL,
                       check=True)
        cls.addClassCleanup(cls.stop_server)
        for _ in range(200):
            if cls.smbclient("ls").returncode == 0:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("smbd did not start")
        cls.url = f"smb://{cls.user}@127.0.0.1:{cls.port}/share"

    @classmethod
    def write_auth(cls, path, mode, password=None):
        with open(path, "w") as f:
            f.write(f"username = {cls.user}\npassword = {password or cls.password}\n")
        os.chmod(path, mode)

    @classmethod
    def stop_server(cls):
        try:
            with open(os.path.join(cls.root, "pid", "smbd.pid")) as f:
                pid = int(f.read())
        except (OSError, ValueError):
            return
        os.kill(pid, 15)
        for _ in range(100):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.1)

    @classmethod
    def smbclient(cls, command):
        return subprocess.run(["smbclient", "-s", cls.conf, "//127.0.0.1/share", "-p",
                               str(cls.port), "-A", cls.auth, "-c", command],
                              capture_output=True, timeout=30)

    def reported(self, name):
        """The attributes the share reports for `name`, by smbclient's allinfo."""
        p = self.smbclient('allinfo "%s"' % name)
        for line in p.stdout.decode().splitlines():
            if line.strip().startswith("attributes:"):
                return int(line.rsplit("(", 1)[1].rstrip(")"), 16)
        self.fail("no attributes in: " + p.stdout.decode() + p.stderr.decode())

    def attrbyte(self, *args, url=None, auth=True, env=None):
        command = [ATTRBYTE, "--drive", "Z=" + (url or self.url)]
        if auth:
            command.append("--authentication-file=" + (self.auth if auth is True else auth))
        environment = {k: v for k, v in os.environ.items() if k != "PASSWD"}
        environment.update(env or {})
        p = subprocess.run([*command, *args], capture_output=True, timeout=60, env=environment)
        # No password reaches any output, whatever happened.
        self.assertNotIn(self.password.encode(), p.stdout + p.stderr)
        return p.returncode, p.stdout, p.stderr.decode()

    def file(self, relative, content=b"x"):
        path = os.path.join(self.share, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def log_text(self):
        text = ""
        for name in os.listdir(self.log):
            path = os.path.join(self.log, name)
            if os.path.isfile(path):
                with open(path, errors="replace") as f:
                    text += f.read()
        return text

    def connections(self):
        """The tree connects to [share] that smbd has logged so far: one per connection."""
        return self.log_text().count("connect to service share ")


class SmbDrives(LiveShare):
    def test_every_combination_set_through_the_share_is_what_the_server_keeps(self):
        path = self.file("every.txt")
        for n in range(16):
            attributes = sum(bit for i, bit in enumerate(BITS) if n & (1 << i))
            self.assertEqual(self.attrbyte("Z:\\EVERY.TXT", "%X" % attributes),
                             (0, new(attributes), ""))
            self.assertEqual(stored(path), attributes, hex(attributes))
            # SMB reports "normal" (80h) for none; attrbyte shows 00 for it.
            self.assertEqual(self.reported("every.txt") & ~0x80, attributes, hex(attributes))
            self.assertEqual(self.attrbyte("Z:\\every.txt"), (0, current(attributes), ""))

    def test_what_smbclient_sets_is_what_attrbyte_shows(self):
        self.file("set.txt")
        for mode, attributes in (("+h", 0x02), ("+r", 0x03), ("+s", 0x07), ("+a", 0x27),
                                 ("-rh", 0x24), ("-sa", 0x00)):
            self.assertEqual(self.smbclient('setmode "set.txt" %s' % mode).returncode, 0)
            self.assertEqual(self.attrbyte("Z:\\set.txt"), (0, current(attributes), ""), mode)

    def test_a_long_name_in_a_subdirectory_and_the_directory_itself(self):
        name = "Quarterly summary, 50% done (final) \u00e9t\u00e9 #2.txt"
        path = self.file(os.path.join("Reports 2026", name))
        dos = "Z:\\REPORTS 2026\\" + name  # the server finds the directory ignoring case
        self.assertEqual(self.attrbyte(dos, "21"), (0, new(0x21), ""))
        self.assertEqual(stored(path), 0x21)
        self.assertEqual(self.reported("Reports 2026/" + name), 0x21)
        self.assertEqual(self.attrbyte(dos), (0, current(0x21), ""))
        # A directory keeps 10h, shows what the server keeps beside it, and only 01, 02, 04 and
        # 20 can be set on it.
        directory = os.path.join(self.share, "Reports 2026")
        self.assertEqual(self.attrbyte("Z:\\Reports 2026", "2"), (0, new(0x02), ""))
        self.assertEqual(stored(directory) & 0xFF, 0x12)
        self.assertEqual(self.reported("Reports 2026"), 0x12)
        self.assertEqual(self.attrbyte("Z:\\Reports 2026"), (0, current(0x12), ""))
        self.assertEqual(self.attrbyte("Z:\\Reports 2026", "0"), (0, new(0), ""))
        self.assertEqual(self.attrbyte("Z:\\Reports 2026"), (0, current(0x10), ""))
        code, out, err = self.attrbyte("Z:\\Reports 2026", "10")
        self.assertEqual((code, out), (1, UPDATE_ERROR))
        self.assertIn("only 01 (read only), 02 (hidden), 04 (system) and 20 (archive)", err)
        # A drive may be a directory of the share; its root has no attributes.
        sub = self.url + "/Reports%202026"
        self.assertEqual(self.attrbyte("Z:" + name, url=sub), (0, current(0x21), ""))
        code, out, err = self.attrbyte("Z:\\", url=sub)
        self.assertEqual((code, out), (1, DISPLAY_ERROR))
        self.assertIn("the root directory has no attributes", err)

    def test_names_longer_than_a_dos_path_from_the_command_line_a_list_and_a_walk(self):
        deep = "/".join("Directory number %d of a deep tree" % i for i in range(3))
        names = ["Quarterly budget review for the northern region final version 2 (copy).xlsx",
                 "L" * 251 + ".txt", deep + "/" + "\u00e9" * 125 + "x.doc"]
        paths = [self.file(os.path.join("long", n)) for n in names]
        dos = ["Z:\\long\\" + n.replace("/", "\\") for n in names]
        for name, path, reported in zip(dos, paths, names):
            self.assertEqual(self.attrbyte(name, "3"), (0, new(0x03), ""), name)
            self.assertEqual(stored(path), 0x03)
            self.assertEqual(self.reported("long/" + reported) & ~0x80, 0x03)
        p = subprocess.run([ATTRBYTE, "--drive", "Z=" + self.url, "--authentication-file=" + self.auth,
                            "--files-from=-", "--format=line", "+A-H"],
                           input="".join(n + "\n" for n in dos).encode(), capture_output=True,
                           timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(p.stdout.decode(), "".join("21 %s\n" % n for n in dos))
        code, out, err = self.attrbyte("--recursive", "--format=line", "Z:\\long", "-R")
        self.assertEqual((code, err), (0, ""))
        for name, path in zip(dos, paths):
            self.assertIn(b"20 " + name.encode() + b"\n", out)
            self.assertEqual(stored(path), 0x20)

    def test_failures_name_the_servers_status(self):
        self.file("here.txt")
        readable = os.path.join(self.root, "auth-readable")
        self.write_auth(readable, 0o640)
        link = os.path.join(self.root, "auth-link")
        if not os.path.lexists(link):
            os.symlink(self.auth, link)
        wrong = os.path.join(self.root, "auth-wrong")
        self.write_auth(wrong, 0o600, password="not-" + self.password)
        base = f"smb://{self.user}@127.0.0.1:{self.port}"
        closed_port = free_port()
        cases = [
            # (what, arguments, url, auth, env, status, stdout, a part of the reason)
            ("wrong password", ["Z:\\here.txt"], None, wrong, None, 1, DISPLAY_ERROR,
             "NT_STATUS_LOGON_FAILURE"),
            ("wrong PASSWD", ["Z:\\here.txt"], None, False, {"PASSWD": "x" + self.password}, 1,
             DISPLAY_ERROR, "NT_STATUS_LOGON_FAILURE"),
            ("no password at all", ["Z:\\here.txt"], None, False, None, 1, DISPLAY_ERROR,
             "NT_STATUS_WRONG_CREDENTIAL_HANDLE"),
            ("group-readable file", ["Z:\\here.txt"], None, readable, None, 2, b"",
             "is readable by group or others"),
            ("linked file", ["Z:\\here.txt"], None, link, None, 2, b"", "is a symbolic link"),
            ("password in the URL", ["Z:\\here.txt"],
             f"smb://{self.user}:{self.password}@127.0.0.1:{self.port}/share", False, None, 2,
             b"", "holds a password"),
            # Refused before any connection: the server would log the whole as a user name.
            ("escaped password in the URL", ["Z:\\here.txt"],
             f"smb://WORKGROUP;{self.user}%3A{self.password}@127.0.0.1:{self.port}/share", False,
             None, 2, b"", "holds a password"),
            ("missing file", ["Z:\\missing.txt", "21"], None, True, None, 1, UPDATE_ERROR,
             "NT_STATUS_OBJECT_NAME_NOT_FOUND: no such file"),
            ("missing directory", ["Z:\\nowhere\\here.txt"], None, True, None, 1, DISPLAY_ERROR,
             "NT_STATUS_OBJECT_PATH_NOT_FOUND"),
            ("missing share", ["Z:\\here.txt"], base + "/nosuch", True, None, 1, DISPLAY_ERROR,
             "NT_STATUS_BAD_NETWORK_NAME: no such share"),
            # The drive's own directory, told apart from the file whether the run's first request
            # is a file's or a listing's.
            ("missing drive directory", ["Z:\\here.txt"], base + "/share/nowhere", True, None, 1,
             DISPLAY_ERROR, "no such directory (//127.0.0.1:%d/share/nowhere)" % self.port),
            ("drive directory a file", ["Z:\\here.txt"], base + "/share/here.txt", True, None, 1,
             DISPLAY_ERROR, "NT_STATUS_NOT_A_DIRECTORY: not a directory"),
            ("walk of a drive directory a file", ["--recursive", "Z:\\"], base + "/share/here.txt",
             True, None, 1, b"", "cannot be listed: NT_STATUS_NOT_A_DIRECTORY: not a directory"),
            ("walk of a missing drive directory", ["--recursive", "Z:\\"],
             base + "/share/nowhere", True, None, 1, b"",
             "cannot be listed: NT_STATUS_OBJECT_NAME_NOT_FOUND: no such directory"),
            ("walk with a wrong password", ["--recursive", "Z:\\"], None, wrong, None, 1, b"",
             "cannot be listed: NT_STATUS_LOGON_FAILURE"),
            ("walk of a missing share", ["--recursive", "Z:\\"], base + "/nosuch", True, None, 1,
             b"", "cannot be listed: NT_STATUS_BAD_NETWORK_NAME: no such share"),
            ("share of others", ["Z:\\here.txt"], base + "/closed", True, None, 1,
             DISPLAY_ERROR, "NT_STATUS_ACCESS_DENIED"),
            ("closed port", ["Z:\\here.txt"],
             f"smb://{self.user}@127.0.0.1:{closed_port}/share", True, None, 1, DISPLAY_ERROR,
             "NT_STATUS_CONNECTION_REFUSED"),
            ("volume label bit", ["Z:\\here.txt", "8"], None, True, None, 1, UPDATE_ERROR,
             "only 01 (read only)"),
            ("bad URL", ["Z:\\here.txt"], base + "/share?debug=10", True, None, 2, b"", "'?'"),
        ]
        for what, args, url, auth, env, status, out, reason in cases:
            code, stdout, stderr = self.attrbyte(*args, url=url, auth=auth, env=env)
            self.assertEqual((code, stdout), (status, out), what + ": " + stderr)
            self.assertIn(reason, stderr, what)
        self.assertFalse(os.path.exists(os.path.join(self.share, "missing.txt")))

    def test_a_silent_server_is_given_up_after_the_timeout(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)  # accepts the connection and never answers
        self.addCleanup(listener.close)
        url = f"smb://{self.user}@127.0.0.1:{listener.getsockname()[1]}/share"
        start = time.monotonic()
        code, out, err = self.attrbyte("--timeout=1", "Z:\\here.txt", url=url)
        self.assertLess(time.monotonic() - start, 4)
        self.assertEqual((code, out), (1, DISPLAY_ERROR))
        self.assertIn("NT_STATUS_IO_TIMEOUT: no answer within 1 s", err)

    def test_one_connection_per_run(self):
        self.file("once.txt")
        before = self.connections()
        self.assertEqual(self.attrbyte("Z:\\once.txt", "2"), (0, new(2), ""))
        self.assertEqual(self.connections() - before, 1)

    def test_files_from_and_recursive_over_one_connection(self):
        """A hundred files named by --files-from, then a walk of their directory, each run on
        one connection, and every byte as the server keeps it."""
        os.makedirs(os.path.join(self.share, "listed", "inner"))
        expected = {}
        for i in range(100):
            name = "file %03d.txt" % i
            attributes = (0, 0x01, 0x02, 0x04, 0x20, 0x27)[i % 6]
            store(self.file(os.path.join("listed", name)), attributes)
            expected["Z:\\listed\\" + name] = attributes
        names = "".join(name + "\n" for name in sorted(expected))
        before = self.connections()
        p = subprocess.run([ATTRBYTE, "--drive", "Z=" + self.url, "--authentication-file=" + self.auth,
                            "--files-from=-", "--format=line"], input=names.encode(),
                           capture_output=True, timeout=120)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        got = {line[3:]: int(line[:2], 16) for line in p.stdout.decode().splitlines()}
        self.assertEqual(got, expected)
        self.assertEqual(self.connections() - before, 1)
        # A walk sets every entry, directories included, through one connection.
        before = self.connections()
        code, out, err = self.attrbyte("--recursive", "--format=line", "Z:\\listed", "+R")
        self.assertEqual((code, err), (0, ""))
        walked = out.decode().splitlines()
        self.assertEqual(len(walked), 101)
        self.assertEqual(walked[0], "%02X Z:\\listed\\file 000.txt" % 0x01)
        self.assertIn("11 Z:\\listed\\inner", walked)
        self.assertEqual(self.connections() - before, 1)
        for name, attributes in expected.items():
            self.assertEqual(stored(os.path.join(self.share, "listed", name.rsplit("\\", 1)[1])),
                             attributes | 0x01, name)

    def test_a_tree_saved_on_the_host_restored_onto_the_share_and_back(self):
        tree = {"a.txt": 0x21, "Dir": 0x12, "Dir/b.txt": 0x06, "Dir/Sub": 0x10,
                "Dir/Sub/c.txt": 0x00}
        host = os.path.join(self.root, "host tree")
        os.makedirs(host)
        for rel, bits in tree.items():
            path = os.path.join(host, rel)
            if bits & 0x10:
                os.makedirs(path)
            else:
                with open(path, "wb") as f:
                    f.write(b"x")
            store(path, bits)
            if not bits & 0x10:
                self.file(os.path.join("copy", rel))
            else:
                os.makedirs(os.path.join(self.share, "copy", rel), exist_ok=True)
        listed = os.path.join(self.root, "tree.list")
        self.assertEqual(subprocess.run([ATTRBYTE, "--save=" + listed, host]).returncode, 0)
        # A dry run reads the share and tells what would change; the server keeps its bytes.
        code, out, err = self.attrbyte("--dry-run", "--format=line", "--restore=" + listed,
                                       "Z:\\copy")
        self.assertEqual((code, err), (0, ""))
        # In name order; c.txt is as saved already.
        self.assertEqual(out, b"10 -> 12 Z:\\copy\\Dir\n00 -> 06 Z:\\copy\\Dir\\b.txt\n"
                              b"00 -> 21 Z:\\copy\\a.txt\n")
        self.assertEqual(self.reported("copy/a.txt") & 0x27, 0x00)
        self.assertEqual(self.attrbyte("--restore=" + listed, "Z:\\copy", "/NOMSG"), (0, b"", ""))
        for rel, bits in tree.items():  # the server's own word, "normal" (80h) aside
            self.assertEqual(self.reported("copy/" + rel) & 0x7F, bits, rel)
        # Saved from the share, restored onto the host tree after its bytes were cleared.
        code, saved, err = self.attrbyte("--save=-", "Z:\\copy")
        self.assertEqual((code, err), (0, ""))
        for rel, bits in tree.items():
            store(os.path.join(host, rel), bits & 0x10)
        p = subprocess.run([ATTRBYTE, "--restore=-", host, "/NOMSG"], input=saved,
                           capture_output=True)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))
        for rel, bits in tree.items():
            self.assertEqual(stored(os.path.join(host, rel)) & 0xFF, bits, rel)

    def test_a_walk_shows_each_directory_with_its_own_entries(self):
        """A tree whose files share names across directories, each with bits of its own, so that
        one directory's listing taken for another's shows: walked in name order, depth first,
        through a directory reached by its short name, one holding only a directory, an empty
        one, and a link back up that is shown and passed over before its sibling is entered;
        then a walk of a subtree and of the whole in one run."""
        tree = [("walked/beta", 0x30), ("walked/beta/only", 0x10), ("walked/beta/only/a.txt", 0x21),
                ("walked/b.txt", 0x00), ("walked/alpha", 0x10), ("walked/alpha/deep", 0x12),
                ("walked/alpha/deep/x.txt", 0x20), ("walked/alpha/a.txt", 0x04),
                ("walked/Zeta.txt", 0x01), ("walked/Second folder", 0x11),
                ("walked/Second folder/empty", 0x10), ("walked/Second folder/a.txt", 0x02)]
        for rel, bits in tree:
            path = os.path.join(self.share, rel)
            if bits & 0x10:
                os.makedirs(path)
            else:
                self.file(rel)
            store(path, bits)
        os.symlink(".", os.path.join(self.share, "walked", "alpha", "back"))
        tree.append(("walked/alpha/back", 0x10))  # the server shows the directory it leads to
        shown = ["%02X Z:\\%s" % (bits, rel.replace("/", "\\"))
                 for rel, bits in sorted(tree, key=lambda row: row[0].encode())]
        back = ("attrbyte: Z:\\walked\\alpha\\back: leads back to a directory above it; not "
                "walked again\n")
        code, out, err = self.attrbyte("--recursive", "--format=line", "Z:\\walked")
        self.assertEqual((code, err), (1, back))
        self.assertEqual(out.decode().splitlines(), shown)
        code, out, err = self.attrbyte("--recursive", "--format=line", "Z:\\walked\\alpha",
                                       "Z:\\walked")
        self.assertEqual((code, err), (1, back + back))
        self.assertEqual(out.decode().splitlines(),
                         [line for line in shown if "\\alpha\\" in line] + shown)

    def test_a_walk_ends_where_the_server_leads_back_up(self):
        """Links on the server that it follows to a directory above (up) and to the directory
        they stand in (self): the server gives them the file id of the directory they lead to,
        and the walk shows each, reports it and does not enter it."""
        os.makedirs(os.path.join(self.share, "looped", "in"))
        self.file(os.path.join("looped", "in", "a.txt"))
        os.symlink("..", os.path.join(self.share, "looped", "in", "up"))
        os.symlink(".", os.path.join(self.share, "looped", "self"))
        code, out, err = self.attrbyte("--recursive", "--format=line", "Z:\\looped")
        self.assertEqual(code, 1)
        self.assertEqual([line[3:] for line in out.decode().splitlines()],
                         ["Z:\\looped\\in", "Z:\\looped\\in\\a.txt", "Z:\\looped\\in\\up",
                          "Z:\\looped\\self"])
        self.assertEqual(err, "".join("attrbyte: Z:\\looped\\%s: leads back to a directory above "
                                      "it; not walked again\n" % name for name in ("in\\up", "self")))

    def stalled_walk(self, top, meanwhile, *args):
        """A walk of Z:\\`top` whose output a reader holds back after its first line, while the
        walk shows `top`'s first directory of more entries than a pipe holds and the listing it
        enters next is read ahead: `meanwhile` runs then, and the reader goes on. The status, the
        lines shown and stderr."""
        command = [ATTRBYTE, "--drive", "Z=" + self.url, "--authentication-file=" + self.auth,
                   "--format=line", "--recursive", "Z:\\" + top, *args]
        walk = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                bufsize=0)  # its first line read alone
        self.addCleanup(lambda: walk.poll() is None and walk.kill())
        first = walk.stdout.readline()
        time.sleep(0.5)  # the walk waits on its output, with the listing after read ahead
        meanwhile()
        out, err = walk.communicate(timeout=60)
        return walk.returncode, [line for line in (first + out).decode().splitlines()], err.decode()

    def test_a_walk_goes_on_over_a_new_connection_when_the_one_it_held_is_lost(self):
        """The process serving the walk's connection ends while the walk shows a directory: smbd
        serves the next connection, and every request after, the first ones too, goes there, as a
        connection found closed is made again."""
        names = ["f%04d" % i for i in range(5000)]  # more lines than a pipe holds
        for name in names:
            self.file(os.path.join("lost", "big", name))
        for rel in ("lost/next/inner/x.txt", "lost/next/y.txt", "lost/then/z.txt"):
            self.file(rel)

        def end_the_serving_process():
            status = subprocess.run(["smbstatus", "-s", self.conf, "-p"], capture_output=True,
                                    text=True, timeout=30).stdout
            serving = [int(line.split()[0]) for line in status.splitlines()
                       if self.user in line.split()[1:2]]
            self.assertEqual(len(serving), 1, status)
            os.kill(serving[0], 9)

        code, lines, err = self.stalled_walk("lost", end_the_serving_process)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual([line[3:] for line in lines],
                         ["Z:\\lost\\big"] + ["Z:\\lost\\big\\" + n for n in names] +
                         ["Z:\\lost\\next", "Z:\\lost\\next\\inner",
                          "Z:\\lost\\next\\inner\\x.txt", "Z:\\lost\\next\\y.txt",
                          "Z:\\lost\\then", "Z:\\lost\\then\\z.txt"])

    def test_a_walk_that_sets_decides_from_listings_read_when_it_enters_them(self):
        """Nothing to change in the first directory, whose entries hold the bit already, while
        another program clears it on a file of the next: the walk sets it there, as the server
        has the file when the walk comes to it, and shows what it set."""
        for i in range(5000):
            store(self.file(os.path.join("fresh", "big", "f%04d" % i)), 0x01)
        for rel in ("fresh/next/a.txt", "fresh/next/b.txt"):
            store(self.file(rel), 0x01)
        for rel in ("fresh", "fresh/big", "fresh/next"):
            store(os.path.join(self.share, rel), 0x11)
        cleared = os.path.join(self.share, "fresh", "next", "a.txt")
        code, lines, err = self.stalled_walk("fresh", lambda: store(cleared, 0x00), "+R")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(lines[-3:], ["11 Z:\\fresh\\next", "01 Z:\\fresh\\next\\a.txt",
                                      "01 Z:\\fresh\\next\\b.txt"])
        self.assertEqual(stored(cleared) & 0xFF, 0x01)

    @unittest.skipUnless(PROBE, "smb_many_files is not built")
    def test_a_hundred_files_over_one_connection(self):
        # smb_many_files lists the folder and gets each entry through one volume, below the
        # program's walk: the volume alone keeps to one connection.
        os.makedirs(os.path.join(self.share, "many"))
        expected = {}
        for i in range(100):
            name = "file %03d.txt" % i
            attributes = (0, 0x01, 0x02, 0x04, 0x20, 0x27)[i % 6]
            store(self.file(os.path.join("many", name)), attributes)
            expected[name] = attributes
        os.makedirs(os.path.join(self.share, "many", "inner"))
        expected["inner"] = 0x10
        before = self.connections()
        p = subprocess.run([PROBE, self.url + "/many", self.auth], capture_output=True,
                           timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        got = {}
        for line in p.stdout.decode().splitlines():
            name, value = line.rsplit(" ", 1)
            got[name] = int(value, 16)
        self.assertEqual(got, expected)
        self.assertEqual(self.connections() - before, 1)


def main():
    if os.geteuid() != 0:
        print("needs root (useradd, and a server that writes extended attributes)")
        return 77
    p = subprocess.run([ATTRBYTE, "--drive", "Z=smb://u@127.0.0.1/s", "--explain", "Z:x"],
                       capture_output=True)
    if b"without SMB support" in p.stderr:
        print("SMB drives are not built")
        return 77
    for tool in ("smbd", "smbclient", "smbpasswd", "smbstatus", "useradd"):
        if shutil.which(tool) is None:
            print(tool + " is missing")
            return 77
    result = unittest.main(exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
