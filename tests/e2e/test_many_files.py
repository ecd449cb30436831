"""End-to-end tests of runs over many files: --files-from, --recursive, the output forms for
scripts and relative changes, with separate runs, os.walk and mtools as oracles.

    ATTRBYTE=build/attrbyte python3 tests/e2e/test_many_files.py
"""

import json
import os
import re
import shutil
import struct
import subprocess
import unittest

from attrbyte_e2e import ATTRBYTE, DISPLAY_ERROR, IPE, InTemporaryDirectory

NAME = "user.DOSATTRIB"
# Names a shell user meets: blanks, case, apostrophes, a leading dash, UTF-8.
TRICKY = ["plain.txt", "My Notes.txt", "it's.txt", "UPPER.TXT", "Mixed.Case", "-dash", "caf\u00e9.txt",
          "'quoted'", "a,b.txt"]


def bits_of(text):
    """mattrib's letters as a byte: A archive, S system, H hidden, R read only."""
    return sum(bit for letter, bit in (("A", 0x20), ("S", 0x04), ("H", 0x02), ("R", 0x01))
               if letter in text)


class ManyFiles(InTemporaryDirectory):
    def attrbyte(self, *args, stdin=None):
        p = subprocess.run([ATTRBYTE, *args], cwd=self.dir, input=stdin, capture_output=True,
                           timeout=120)
        return p.returncode, p.stdout, p.stderr

    def lines(self, names, separator=b"\n"):
        return b"".join(n.encode() + separator for n in names)

    def test_files_from_prints_what_separate_runs_print(self):
        for name in TRICKY:
            self.file(name)
        self.file("quoted")  # what the argument 'quoted', one DOS quoted text, names
        # A get first, then sets: what a set prints does not hang on the byte before it.
        for command in ([], ["/NOMSG"], ["21"], ["2", "/nom"], ["0"]):
            separate = b"".join(self.attrbyte("--", name, *command)[1] for name in TRICKY)
            for extra, stdin in ((["--files-from=-"], self.lines(TRICKY)),
                                 (["--files-from=-", "--null"], self.lines(TRICKY, b"\0"))):
                code, out, err = self.attrbyte(*extra, *command, stdin=stdin)
                self.assertEqual((code, out, err), (0, separate, b""), (command, extra))
        with open(os.path.join(self.dir, "list"), "wb") as f:
            f.write(self.lines(TRICKY))
        self.assertEqual(self.attrbyte("--files-from", "list", "/NOMSG", "21")[:2], (0, b""))
        self.assertEqual(self.attrbyte("--files-from=list", "--format=line")[1],
                         b"".join(b"21 " + n.encode() + b"\n" for n in TRICKY))

    def test_a_failure_among_others_is_its_reason_and_the_highest_status(self):
        self.file("a.txt")
        self.file("b.txt")
        listed = self.lines(["a.txt", "missing.txt", "", "b.txt"])  # an empty line names nothing
        code, out, err = self.attrbyte("--files-from=-", "--format=line", stdin=listed)
        self.assertEqual((code, out, err),
                         (1, b"00 a.txt\n00 b.txt\n", b"attrbyte: missing.txt: no such file\n"))
        code, out, err = self.attrbyte("--files-from=-", stdin=listed)
        self.assertEqual(out.count(DISPLAY_ERROR), 1)
        # A name no path can carry is the command's input error for that name alone: status 2.
        code, out, err = self.attrbyte("--files-from=-", "--format=line",
                                       stdin=self.lines(["a.txt\0b.txt"]))
        self.assertEqual((code, out, err), (2, b"", b"attrbyte: a.txt\\x00b.txt: a name holds a NUL"
                                                    b" byte, which no path can carry\n"))
        for args, reason in (
                (["--files-from=nowhere"], b"attrbyte: --files-from=nowhere: no such file or directory"),
                (["--files-from=-", "a.txt", "21"], b"attrbyte: with --files-from the list names"),
                (["--null", "a.txt"], b"attrbyte: --null goes with --files-from"),
                (["--format=xml", "a.txt"], b"attrbyte: --format wants dos, line, json or letters, not 'xml'"),
                (["--recursive", "--tail= a.txt"], b"attrbyte: --tail names one file"),
                (["--recursive"], b"attrbyte: --recursive wants the directory to walk")):
            code, out, err = self.attrbyte(*args, stdin=b"")
            self.assertEqual((code, out), (2, b""), args)
            self.assertTrue(err.startswith(reason), (args, err))

    def test_line_and_json_forms(self):
        self.file("f.txt")
        os.mkdir(os.path.join(self.dir, "Dir"))
        self.file(".hidden")
        weird = b"bad\xff\x1b[0m".decode("utf-8", "surrogateescape")
        self.file(weird)
        cases = (
            # arguments, line, the JSON object
            (["f.txt"], b"00 f.txt\n", {"name": "f.txt", "attributes": "00", "names": [], "letters": "", "status": 0}),
            (["f.txt", "21"], b"21 f.txt\n",
             {"name": "f.txt", "attributes": "21", "names": ["READ ONLY", "ARCHIVE BIT ON"], "letters": "RA",
              "status": 0}),
            (["Dir", "1"], b"11 Dir\n",  # read back after the set: the directory's 10h is there
             {"name": "Dir", "attributes": "11", "names": ["READ ONLY", "SUB-DIRECTORY"], "letters": "RD",
              "status": 0}),
            ([".hidden"], b"02 .hidden\n",
             {"name": ".hidden", "attributes": "02", "names": ["HIDDEN FILE"], "letters": "H",
              "status": 0}),
            ([weird], b"00 bad\\xFF\\x1B[0m\n", {"name": weird, "attributes": "00", "names": [], "letters": "",
              "status": 0}),
        )
        for args, line, obj in cases:
            self.assertEqual(self.attrbyte("--format=line", "--", *args), (0, line, b""), args)
            code, out, err = self.attrbyte("--format=json", "--", *args)
            self.assertEqual((code, err), (0, b""), args)
            self.assertEqual(out.count(b"\n"), 1, out)
            self.assertEqual(json.loads(out.decode("ascii"), strict=True)["name"].encode(
                "utf-8", "surrogateescape"), args[0].encode("utf-8", "surrogateescape"))
            parsed = json.loads(out)
            parsed["name"] = obj["name"]
            self.assertEqual(parsed, obj, args)
        # A failure: nothing on stdout in the line form; an object with the reason in JSON.
        self.assertEqual(self.attrbyte("--format=line", "none.txt"),
                         (1, b"", b"attrbyte: none.txt: no such file\n"))
        code, out, err = self.attrbyte("--format=json", "none.txt", "21")
        self.assertEqual((code, json.loads(out)), (1, {"name": "none.txt", "status": 1,
                                                       "error": "no such file"}))
        code, out, err = self.attrbyte("--format=json", "f.txt", "1FF")
        self.assertEqual((code, json.loads(out)["status"]), (2, 2))
        self.assertIn(b"a byte is 00 to FF (PR_NO_ROOM", err)

    def test_relative_changes(self):
        self.file("f.txt")
        start = 0x21
        cases = (
            (["+R"], 0x21), (["-A"], 0x01), (["+h"], 0x23), (["+S"], 0x25), (["+RH-S"], 0x23),
            (["+r", "-a"], 0x01), (["-R", "+R"], 0x21), (["+R-R"], 0x20), (["+A", "-r", "+hs"], 0x26),
        )
        for changes, expected in cases:
            self.assertEqual(self.attrbyte("f.txt", "%02X" % start, "/NOMSG")[0], 0)
            code, out, err = self.attrbyte("f.txt", *changes)
            self.assertEqual((code, err), (0, b""), changes)
            self.assertEqual(out.splitlines()[0], b"NEW ATTRIBUTE BYTE = %02X " % expected, changes)
            self.assertEqual(self.attrbyte("--format=line", "f.txt")[1], b"%02X f.txt\n" % expected)
        # A directory keeps its 10h where it lives; the command is given the byte without it.
        os.mkdir(os.path.join(self.dir, "d"))
        self.assertEqual(self.attrbyte("d", "+R")[1].splitlines()[0], b"NEW ATTRIBUTE BYTE = 01 ")
        self.assertEqual(self.attrbyte("--format=line", "d")[1], b"11 d\n")
        # Refused: an unknown letter, a change with a byte, a change of a missing file.
        self.assertEqual(self.attrbyte("f.txt", "+Q"),
                         (2, IPE, b"attrbyte: +Q: 'Q' is no attribute letter; the letters are R"
                                  b" (read only), H (hidden), S (system) and A (archive)\n"))
        self.assertEqual(self.attrbyte("missing", "+R"),
                         (1, b"UPDATE ATTRIBUTE BYTE ERROR\n", b"attrbyte: missing: no such file\n"))
        code, out, err = self.attrbyte("-S", "f.txt")  # before the file too
        self.assertEqual((code, out.splitlines()[0], err), (0, b"NEW ATTRIBUTE BYTE = 22 ", b""))

    def stored(self, name):
        return self.attrbyte("--format=line", "--", name)[1].split(b" ")[0]

    def test_several_files_given_as_arguments(self):
        for name in ("IO.SYS", "MSDOS.SYS", "+R", "a.txt", "b.txt"):
            self.file(name)
        # Changes first, in either case, then the files; what each run prints, in order.
        code, out, err = self.attrbyte("+H", "+s", "IO.SYS", "MSDOS.SYS")
        self.assertEqual((code, out, err), (0, (b"NEW ATTRIBUTE BYTE = 06 \n    HIDDEN FILE   \n"
                                                b"    SYSTEM FILE   \n") * 2, b""))
        self.assertEqual(self.attrbyte("-H", "-s", "+a", "IO.SYS", "/NOMSG"), (0, b"", b""))
        self.assertEqual((self.stored("IO.SYS"), self.stored("MSDOS.SYS")), (b"20", b"06"))
        # "--" ends the changes: a file named +R; exactly -h and -V stay help and version.
        self.assertEqual(self.attrbyte("+R", "--", "+R", "/NOMSG")[0], 0)
        self.assertEqual(self.stored("+R"), b"01")
        self.assertTrue(self.attrbyte("-h", "a.txt")[1].startswith(b"Usage: attrbyte"))
        self.assertRegex(self.attrbyte("-V", "a.txt")[1], rb"^attrbyte \d")
        # --set sets one byte on each; a failure is its reason, the others go on.
        code, out, err = self.attrbyte("--set=21", "--format=line", "a.txt", "missing", "b.txt")
        self.assertEqual((code, out, err), (1, b"21 a.txt\n21 b.txt\n",
                                            b"attrbyte: missing: no such file\n"))
        for args, refusal in ((["--set=1FF", "a.txt"], b"--set wants one byte in hexadecimal"),
                              (["--set=2", "+R", "a.txt"], b"give --set or changes"),
                              (["--set=2"], b"--set wants the files"),
                              (["+R", "a.txt", "21"], b"give an attribute byte or changes")):
            code, out, err = self.attrbyte(*args)
            self.assertEqual((code, out), (2, b""), args)
            self.assertIn(refusal, err, args)
        # Shown in the line and JSON forms; FILE ATTRIBUTE keeps its meaning when the second is
        # written as an attribute.
        self.assertEqual(self.attrbyte("--format=line", "a.txt", "b.txt", "--", "+R"),
                         (0, b"21 a.txt\n21 b.txt\n01 +R\n", b""))
        self.assertEqual(self.attrbyte("--format=line", "a.txt", "1"), (0, b"01 a.txt\n", b""))
        code, out, err = self.attrbyte("--format=json", "a.txt", "gone", "missing")
        self.assertEqual(code, 1)
        self.assertEqual([json.loads(line) for line in out.splitlines()], [
            {"name": "a.txt", "attributes": "01", "names": ["READ ONLY"], "letters": "R",
             "status": 0},
            {"name": "gone", "status": 1, "error": "no such file"},
            {"name": "missing", "status": 1, "error": "no such file"}])
        self.assertEqual(err, b"attrbyte: gone: no such file\nattrbyte: missing: no such file\n")
        # --explain explains each file, in order; the highest status of all.
        code, out, _ = self.attrbyte("--explain", "a.txt", "b.txt")
        self.assertEqual((code, re.findall(rb"^tail: (.*)$", out, re.M)), (0, [b" 'a.txt'", b" 'b.txt'"]))
        # The DOS form keeps its grammar, and says how to give several files.
        code, out, err = self.attrbyte("a.txt", "b.txt")
        self.assertEqual((code, out), (2, IPE))
        self.assertEqual(err, b"attrbyte: 'b.txt' is no attribute byte (00 to FF in hexadecimal, e.g."
                         b" 21); several files are given after changes (attrbyte +R FILE...), with"
                         b" --set=BYTE FILE... or with --format=line FILE... (PR_BAD_VALUE at column 7)\n")
        self.assertEqual((self.stored("a.txt"), self.stored("b.txt")), (b"01", b"21"))

    def test_files_from_lists_written_on_windows(self):
        for name in ("a.txt", "b.txt", "c\r"):
            self.file(name)
        # CR LF line ends and a UTF-8 byte-order mark; a name that ends in CR is given with --null.
        for listed, extra in ((b"\xef\xbb\xbfa.txt\r\n\r\nb.txt\r\n", []),
                              (b"a.txt\r\nb.txt", []), (b"\xef\xbb\xbfa.txt\0b.txt\0", ["--null"])):
            self.assertEqual(self.attrbyte("--files-from=-", "--format=line", *extra, stdin=listed),
                             (0, b"00 a.txt\n00 b.txt\n", b""), listed)
        self.assertEqual(self.attrbyte("--files-from=-", "--null", "--format=line", stdin=b"c\r\0"),
                         (0, b"00 c\\x0D\n", b""))
        # UTF-16, with its byte-order mark or without: refused before any file is touched.
        why = "the list is in UTF-16, as some Windows shells write it: write it in UTF-8"
        for listed in ("a.txt\r\n".encode("utf-16"), "a.txt\r\n".encode("utf-16-le"),
                       "a.txt\r\n".encode("utf-16-be")):
            code, out, err = self.attrbyte("--files-from=-", "--format=json", "21", stdin=listed)
            self.assertEqual((code, json.loads(out)["name"], json.loads(out)["status"]), (1, None, 1))
            self.assertIn(why, json.loads(out)["error"])
            self.assertIn(why.encode(), err)
            self.assertEqual(self.stored("a.txt"), b"00")

    def make_tree(self):
        root = os.path.join(self.dir, "tree")
        for d in ("A", "A/Inner", "b", "Empty"):
            os.makedirs(os.path.join(root, d))
        for f in ("one.txt", "A/Two.TXT", "A/Inner/three", "b/.dot", "b/with blank"):
            with open(os.path.join(root, f), "w") as out:
                out.write(f)
        outside = self.file("outside.txt")
        os.symlink(outside, os.path.join(root, "link-out"))
        os.symlink("A", os.path.join(root, "b", "link-in"))
        return root, outside

    def test_recursive_on_host_directories_against_os_walk(self):
        root, outside = self.make_tree()
        expected = []
        for top, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(dirs + files):
                path = os.path.join(top, name)
                if not os.path.islink(path):
                    expected.append(path)
        # os.walk lists a directory's entries after its own line; the order of the run is the
        # depth-first one, so compare the sets and then the order separately.
        for given, base in ((root, root), ("tree", "tree"), ("tree/", "tree")):
            code, out, err = self.attrbyte("--recursive", "--format=line", given)
            self.assertEqual((code, err), (0, b""), given)
            walked = [line[3:].decode() for line in out.splitlines()]
            self.assertEqual(sorted(walked),
                             sorted(os.path.join(base, os.path.relpath(p, root)) for p in expected))
            self.assertEqual(walked[:4], [os.path.join(base, n) for n in ("A", "A/Inner",
                                                                           "A/Inner/three", "A/Two.TXT")])
        # A set reaches every entry, and nothing a link leads to.
        self.assertEqual(self.attrbyte("--recursive", "tree", "+R", "/NOMSG"), (0, b"", b""))
        for path in expected:
            dot = os.path.basename(path).startswith(".")
            wanted = 0x11 if os.path.isdir(path) else 0x03 if dot else 0x01
            self.assertEqual(self.attrbyte("--format=line", path)[1][:2], b"%02X" % wanted, path)
        with self.assertRaises(OSError):
            os.getxattr(outside, NAME)
        # A walk of a mapped drive: DOS names below the drive's root.
        code, out, err = self.attrbyte("--drive", "T=" + root, "--recursive", "--format=line", "T:\\")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(out.splitlines()[:2], [b"11 T:\\A", b"11 T:\\A\\Inner"])
        # An entry that fails is that entry's failure alone, status 1: the command line was
        # understood. In the JSON form each failure of a walk is an object too.
        damaged = os.path.join(root, "b", "damaged")
        open(damaged, "w").close()
        os.setxattr(damaged, NAME, b"\xff")
        code, out, err = self.attrbyte("--recursive", "--format=json", "tree/b")
        objects = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(code, 1)
        self.assertEqual([o["status"] for o in objects if o["name"].endswith("damaged")], [1])
        os.remove(damaged)
        code, out, err = self.attrbyte("--recursive", "--format=json", "nonexistent")
        self.assertEqual((code, json.loads(out)), (1, {"name": "nonexistent", "status": 1,
                                                       "error": "cannot be listed: no such file"}))
        # A file to walk, or a directory that cannot be listed, is a reason.
        self.assertEqual(self.attrbyte("--recursive", "tree/one.txt"),
                         (1, b"", b"attrbyte: tree/one.txt: cannot be listed: not a directory\n"))

    def test_a_link_swapped_for_a_directory_during_a_walk_leads_nowhere(self):
        """A directory of the tree and a link to the outside trade places, over and over, while
        walks set every entry: however the root is written, nothing outside is ever set."""
        import ctypes
        import threading
        libc = ctypes.CDLL(None, use_errno=True)
        share = os.path.join(self.dir, "share")
        outside = os.path.join(self.dir, "outside")
        for top in (share, outside):
            os.makedirs(os.path.join(top, "sub", "deep"))
            for i in range(20):
                for d in ("sub", "sub/deep"):
                    open(os.path.join(top, d, "f%d" % i), "w").close()
        swapped = os.path.join(self.dir, "swap")
        os.symlink(os.path.join(outside, "sub"), swapped)
        done = threading.Event()

        def swap():
            a, b = os.path.join(share, "sub").encode(), swapped.encode()
            while not done.is_set():
                libc.renameat2(-100, a, -100, b, 2)  # AT_FDCWD, RENAME_EXCHANGE

        thread = threading.Thread(target=swap)
        thread.start()
        try:
            for root in ("share", "share/", "./share/", share + "/", share + "//"):
                for _ in range(15):
                    self.attrbyte("--recursive", root, "+R", "/NOMSG")
        finally:
            done.set()
            thread.join()
        touched = [os.path.join(top, name) for top, _, files in os.walk(outside) for name in files
                   if NAME in os.listxattr(os.path.join(top, name))]
        self.assertEqual(touched, [])

    def test_a_link_swapped_in_during_a_walk_is_not_followed(self):
        root, outside = self.make_tree()
        # The directory that a walk lists is replaced by a link to the outside before its
        # entries are named: simulated here by naming an entry below a link, as a walk would.
        os.rename(os.path.join(root, "A"), os.path.join(root, "A.real"))
        os.symlink(self.dir, os.path.join(root, "A"))
        with open(os.path.join(self.dir, "list"), "w") as f:
            f.write("tree/A/outside.txt\n")
        # Named by the user, a link is followed; met below a walk's root it never is.
        self.assertEqual(self.attrbyte("--files-from=list", "--format=line")[1],
                         b"00 tree/A/outside.txt\n")
        code, out, err = self.attrbyte("--recursive", "--format=line", "tree", "+R")
        self.assertEqual(code, 0)
        self.assertNotIn(b"outside", out)
        with self.assertRaises(OSError):
            os.getxattr(outside, NAME)


class ManyFilesInImages(InTemporaryDirectory):
    """--recursive inside FAT12, FAT16 and FAT32 images, against mattrib -/."""

    def attrbyte(self, *args):
        p = subprocess.run([ATTRBYTE, *args], cwd=self.dir, capture_output=True, timeout=120)
        return p.returncode, p.stdout, p.stderr

    def image(self, fat, size_kib):
        path = os.path.join(self.dir, "fat%d.img" % fat)
        subprocess.run(["mkfs.fat", "-C", "-F", str(fat), path, str(size_kib)], check=True,
                       capture_output=True)
        subprocess.run(["mmd", "-i", path, "::/DIR", "::/DIR/Sub", "::/Empty"], check=True)
        payload = self.file("payload")
        for name in ("README.TXT", "DIR/A long file name.txt", "DIR/Sub/b.txt", "DIR/" + "x" * 70 + ".dat",
                     "Mixed Case.Doc"):
            subprocess.run(["mcopy", "-i", path, payload, "::/" + name], check=True)
        subprocess.run(["mattrib", "-i", path, "+h", "+r", "::/DIR/Sub/b.txt"], check=True)
        subprocess.run(["mattrib", "-i", path, "+s", "-a", "::/README.TXT"], check=True)
        return path

    def mattrib(self, path):
        """Every entry below the root: its path and its bits, from mattrib -/."""
        out = subprocess.run(["mattrib", "-i", path, "-/", "::/"], check=True, capture_output=True,
                             text=True).stdout
        listed = {}
        for line in out.splitlines():
            flags, name = line[:13], line[13:]
            if name != "::/":
                listed[name[3:].upper()] = bits_of(flags)
        return listed

    def walked(self, path):
        code, out, err = self.attrbyte("--drive", "A=" + path, "--recursive", "--format=json", "A:\\")
        self.assertEqual((code, err), (0, b""))
        found = {}
        for line in out.splitlines():
            obj = json.loads(line)
            found[obj["name"][3:].replace("\\", "/").upper()] = int(obj["attributes"], 16)
        return found

    def test_every_entry_with_the_same_bits_as_mattrib(self):
        for fat, size in ((12, 1440), (16, 16384), (32, 66000)):
            path = self.image(fat, size)
            theirs = self.mattrib(path)
            ours = self.walked(path)
            # mattrib shows no directory bit; the rest must agree entry for entry.
            self.assertEqual({k: v & ~0x10 for k, v in ours.items()}, theirs, fat)
            self.assertEqual(ours["DIR"] & 0x10, 0x10)
            # A relative change over the whole tree, in one opening, as mattrib sees it after.
            self.assertEqual(self.attrbyte("--drive", "A=" + path, "--recursive", "A:\\DIR", "+A-R",
                                           "/NOMSG"), (0, b"", b""))
            after = self.mattrib(path)
            for name, bits in theirs.items():
                wanted = bits if not name.startswith("DIR/") else (bits | 0x20) & ~0x01
                self.assertEqual(after[name], wanted, (fat, name))
            subprocess.run(["fsck.fat", "-n", path], check=True, capture_output=True)

    def test_a_damaged_long_name_never_names_another_entry(self):
        """Long names are checksummed by their short name only: a damaged or hostile volume may
        spell one "..", ".", or with a separator. A walk refuses such a name rather than let
        the path it makes name the directory above, or another file."""
        path = self.image(16, 16384)
        payload = self.file("payload")
        for name in ("Qz", "Qy", "Qx"):
            subprocess.run(["mcopy", "-i", path, payload, "::/DIR/Sub/" + name], check=True)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        for name, bad in (("Qz", ".."), ("Qy", "."), ("Qx", "a\\")):
            at = data.find(name.encode("utf-16-le") + b"\0\0")
            self.assertGreater(at, 0, name)
            data[at:at + 4] = bad.ljust(2, "\0").encode("utf-16-le")[:4]
        with open(path, "wb") as f:
            f.write(data)
        before = self.mattrib(path)
        code, out, err = self.attrbyte("--drive", "A=" + path, "--recursive", "--format=line",
                                       "A:\\DIR\\Sub", "+R")
        self.assertEqual(code, 1)
        self.assertEqual(out, b"23 A:\\DIR\\Sub\\B.TXT\n")
        self.assertEqual(err.count(b"which a DOS path cannot carry"), 3, err)
        after = self.mattrib(path)
        self.assertEqual({k: v for k, v in after.items() if "B.TXT" not in k},
                         {k: v for k, v in before.items() if "B.TXT" not in k})

    def test_a_directory_that_leads_back_up_is_reported_and_not_entered(self):
        """Entries of DIR\\Sub edited to start at Sub's own cluster (Back) and at the root's (Top):
        each is shown, reported and not entered, and the walk goes on with the rest."""
        for fat, size in ((12, 1440), (16, 16384), (32, 66000)):
            with self.subTest(fat=fat):
                path = self.image(fat, size)
                subprocess.run(["mmd", "-i", path, "::/DIR/Sub/Back", "::/DIR/Sub/Top"], check=True)
                expected = set(self.mattrib(path))
                with open(path, "rb") as f:
                    data = bytearray(f.read())
                sector, per_cluster, reserved, fats, root_entries = struct.unpack_from(
                    "<HBHBH", data, 11)
                fat_sectors = struct.unpack_from("<H", data, 22)[0] or struct.unpack_from(
                    "<I", data, 36)[0]
                first_data = (reserved + fats * fat_sectors) * sector + root_entries * 32

                def cluster(entry):
                    low, = struct.unpack_from("<H", data, entry + 26)
                    high, = struct.unpack_from("<H", data, entry + 20)
                    return high << 16 | low

                def repoint(entry, to):
                    struct.pack_into("<H", data, entry + 20, to >> 16)
                    struct.pack_into("<H", data, entry + 26, to & 0xFFFF)

                back, top = (data.find(name.ljust(11).encode() + b"\x10") for name in ("BACK", "TOP"))
                self.assertGreater(min(back, top), 0)
                # Back's ".." names Sub; the root is cluster 0 to a FAT12 or FAT16 entry.
                sub = cluster(first_data + (cluster(back) - 2) * sector * per_cluster + 32)
                repoint(back, sub)
                repoint(top, struct.unpack_from("<I", data, 44)[0] if fat == 32 else 0)
                with open(path, "wb") as f:
                    f.write(data)
                code, out, err = self.attrbyte("--drive", "A=" + path, "--recursive",
                                               "--format=line", "A:\\")
                self.assertEqual(code, 1)
                self.assertEqual(err, b"".join(b"attrbyte: A:\\DIR\\Sub\\%s: leads back to a "
                                               b"directory above it; not walked again\n" % name
                                               for name in (b"Back", b"Top")))
                walked = [line[3:].decode() for line in out.splitlines()]
                self.assertEqual({n[3:].replace("\\", "/").upper() for n in walked}, expected)
                self.assertEqual(len(walked), len(expected))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data)

    def test_a_walk_is_not_bounded_by_the_length_of_its_paths(self):
        """A tree whose deepest path is longer than any host path (4095 bytes) is walked to its
        leaf: only a directory that leads back up ends a walk."""
        path = self.image(16, 16384)
        component = "::/Deep"
        subprocess.run(["mmd", "-i", path, component], check=True)
        for level in range(70):
            component += "/D%02d %s" % (level, "x" * 56)
            subprocess.run(["mmd", "-i", path, component], check=True)
        subprocess.run(["mcopy", "-i", path, self.file("payload"), component + "/LEAF.TXT"],
                       check=True)
        self.assertEqual(self.attrbyte("--drive", "A=" + path, "--recursive", "A:\\Deep", "+R",
                                       "/NOMSG"), (0, b"", b""))
        code, out, err = self.attrbyte("--drive", "A=" + path, "--recursive", "--format=line",
                                       "A:\\Deep")
        self.assertEqual((code, err), (0, b""))
        lines = out.splitlines()
        self.assertEqual(len(lines), 71)
        self.assertEqual(lines[-1], b"21 A:\\Deep" + component[len("::/Deep"):].replace(
            "/", "\\").encode() + b"\\LEAF.TXT")
        self.assertGreater(len(lines[-1]), 4095 + 3)

    def test_a_listing_gives_what_a_run_of_the_command_per_entry_gives(self):
        """A walk that only shows, in the line or JSON form, asks for each plain name's byte
        directly; with /MSG the command runs for every entry. Both must give the same result,
        also for names the command's parse treats specially, paths longer than a DOS path and
        twin entries that no lookup may take for one another."""
        path = self.image(16, 16384)
        payload = self.file("payload")
        deep = "Deep Directory Number One/Deep Directory Number Two"
        subprocess.run(["mmd", "-i", path, "::/Deep Directory Number One", "::/" + deep], check=True)
        for name in ("Plain Name.txt", "two  blanks.txt", "dash-and_under.x", "caf\u00e9.txt",
                     "it's.txt", "a+b;c=d,e.txt", "[x](y).txt", "100%.txt", "TWINA.TXT",
                     "TWINB.TXT", deep + "/at the bottom.txt"):
            subprocess.run(["mcopy", "-i", path, payload, "::/DIR/" + name if "/" not in name
                            else "::/" + name], check=True)
        subprocess.run(["mattrib", "-i", path, "+h", "+s", "::/DIR/Plain Name.txt"], check=True)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        at = data.find(b"TWINB   TXT")
        self.assertGreater(at, 0)
        data[at:at + 11] = b"TWINA   TXT"  # two entries of one name: each lookup refuses it
        with open(path, "wb") as f:
            f.write(data)
        host = os.path.join(self.dir, "host")
        os.makedirs(os.path.join(host, "Sub Dir"))
        # A tab and a name longer than a DOS path: the command cannot be given them.
        for name in ("Sub Dir/x.txt", "odd'name", "UPPER.TXT", "tab\there", "y" * 70, " x. "):
            self.file(os.path.join("host", name))
        os.symlink("/etc", os.path.join(host, "Sub Dir", "elsewhere"))
        for drive in ("A=" + path, "A=" + host):
            for form in ("--format=line", "--format=json"):
                shown = self.attrbyte("--drive", drive, "--recursive", form, "A:\\")
                run = self.attrbyte("--drive", drive, "--recursive", form, "A:\\", "/MSG")
                self.assertEqual(shown, run, (drive, form))
        code, out, err = self.attrbyte("--drive", "A=" + path, "--recursive", "--format=line", "A:\\")
        self.assertEqual((code, err), (0, b""))
        self.assertIn(b"26 A:\\DIR\\Plain Name.txt\n", out)
        self.assertIn(b"20 A:\\Deep Directory Number One\\Deep Directory Number Two\\at the bottom.txt\n",
                      out)
        # The walk takes each twin by the place of its own entry, where a lookup by their one
        # name refuses both.
        self.assertEqual(out.count(b" A:\\DIR\\TWINA.TXT\n"), 2, out)
        code, _, err = self.attrbyte("--drive", "A=" + path, "A:\\DIR\\TWINA.TXT")
        self.assertEqual(code, 1)
        self.assertIn(b"2 names match", err)
        # A set by the walk reaches each twin alone: both are set, nothing else changes.
        self.assertEqual(self.attrbyte("--drive", "A=" + path, "--recursive", "A:\\DIR", "+R",
                                       "/NOMSG")[0], 0)
        out = self.attrbyte("--drive", "A=" + path, "--recursive", "--format=line", "A:\\DIR")[1]
        self.assertEqual(out.count(b"21 A:\\DIR\\TWINA.TXT\n"), 2, out)
        self.assertIn(b"27 A:\\DIR\\Plain Name.txt\n", out)

    def test_a_listing_that_only_shows_costs_a_fraction_of_a_run_per_entry(self):
        """Counted in instructions (callgrind), which repeat from run to run where times do not:
        the listing must not fall back to running the command for plain names."""
        if shutil.which("valgrind") is None:
            self.skipTest("valgrind is not installed")
        with open(ATTRBYTE, "rb") as f:
            sanitized = b"AddressSanitizer" in f.read()  # its runtime, linked in by clang
        if sanitized:
            self.skipTest("a sanitized program does not run under valgrind")
        path = os.path.join(self.dir, "tree.img")
        subprocess.run(["mkfs.fat", "-C", "-F", "16", path, "16384"], check=True,
                       capture_output=True)
        src = os.path.join(self.dir, "tree")
        for d in range(10):
            os.makedirs(os.path.join(src, "Directory %d" % d))
            for f in range(20):
                open(os.path.join(src, "Directory %d" % d, "file number %d.txt" % f), "w").close()
        subprocess.run(["mcopy", "-s", "-i", path] + [os.path.join(src, d) for d in os.listdir(src)]
                       + ["::/"], check=True)

        def instructions(*extra):
            p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                ATTRBYTE, "--drive", "A=" + path, "--recursive", "--format=line",
                                "A:\\", *extra], capture_output=True, text=True, timeout=300)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(len(p.stdout.splitlines()), 210)
            return int(re.search(r"Collected : (\d+)", p.stderr).group(1))

        # Each run looks through the machine's loop devices and mounts for another user of the
        # image, which tests beside this one make and remove: the least of three runs each,
        # taken in turn, is the count without them.
        counts = [(instructions(), instructions("/MSG")) for _ in range(3)]
        shown, run = min(c[0] for c in counts), min(c[1] for c in counts)
        self.assertLess(shown, run * 0.7, (shown, run))

    def test_memory_does_not_grow_with_the_entries(self):
        def peak_kib(entries):
            path = os.path.join(self.dir, "big%d.img" % entries)
            subprocess.run(["mkfs.fat", "-C", "-F", "32", path, "200000"], check=True,
                           capture_output=True)
            src = os.path.join(self.dir, "src%d" % entries)
            for d in range(entries // 100):
                os.makedirs(os.path.join(src, "D%03d" % d))
                for f in range(99):
                    open(os.path.join(src, "D%03d" % d, "file number %d.txt" % f), "w").close()
            subprocess.run(["mcopy", "-s", "-i", path] + [os.path.join(src, d) for d in os.listdir(src)]
                           + ["::/"], check=True)
            p = subprocess.Popen([ATTRBYTE, "--drive", "A=" + path, "--recursive", "--format=line",
                                  "A:\\"], stdout=subprocess.PIPE)
            with p.stdout:
                lines = sum(1 for _ in p.stdout)
            _, status, usage = os.wait4(p.pid, 0)
            p.returncode = status
            self.assertEqual((status, lines), (0, entries))
            return usage.ru_maxrss

        small, large = peak_kib(1000), peak_kib(10000)
        self.assertLess(large - small, 1024, (small, large))  # KiB: ten times the entries, no more


if __name__ == "__main__":
    unittest.main()
