"""What the end-to-end tests share: the program under test, its console lines, and running it as
another user."""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ATTRBYTE = os.path.abspath(os.environ.get("ATTRBYTE", "build/attrbyte"))
# Another user, mounts and a Samba server that forces the root user need root, as CI has.
needs_root = unittest.skipUnless(os.geteuid() == 0, "needs root")

IPE = b"INPUT PARAMETER ERROR \n"
DISPLAY_ERROR = b"DISPLAY CURRENT ATTRIBUTE BYTE ERROR\n"
UPDATE_ERROR = b"UPDATE ATTRIBUTE BYTE ERROR\n"
NAMES = {
    0x01: b"    READ ONLY     \n",
    0x02: b"    HIDDEN FILE   \n",
    0x04: b"    SYSTEM FILE   \n",
    0x08: b"    VOLUME LABEL  \n",
    0x10: b"    SUB-DIRECTORY \n",
    0x20: b"    ARCHIVE BIT ON\n",
}


def names(attributes):
    return b"".join(text for bit, text in sorted(NAMES.items()) if attributes & bit)


def current(attributes):
    return b"CURRENT ATTRIBUTE BYTE = %02X \n" % attributes + names(attributes)


def new(attributes):
    return b"NEW ATTRIBUTE BYTE = %02X \n" % attributes + names(attributes)


def samba_stored(path):
    """The attributes Samba keeps for a file of a share, decoded by Samba's own code."""
    from samba.dcerpc import xattr  # python3-samba, loaded only by the tests of shares
    from samba.ndr import ndr_unpack
    return ndr_unpack(xattr.DOSATTRIB, os.getxattr(path, "user.DOSATTRIB")).info.attrib


def samba_store(path, attributes):
    """Stores `attributes` for a file of a share as Samba 4 does (a version-5 record)."""
    from samba.dcerpc import xattr
    from samba.ndr import ndr_pack
    info = xattr.DosInfo5()
    info.valid_flags, info.attrib, info.create_time = 0x11, attributes, 0x01DD9218541A7DAB
    blob = xattr.DOSATTRIB()
    blob.version, blob.info = 5, info
    os.setxattr(path, "user.DOSATTRIB", ndr_pack(blob))


_copies = {}


def as_user(user, args):
    """The command line that runs attrbyte as `user`, from a copy that user can reach wherever the
    build lies (a checkout under /root is closed to other users)."""
    program = _copies.get(user)
    if program is None:
        reachable = tempfile.mkdtemp(prefix="attrbyte-as-%s-" % user)  # one per test process
        atexit.register(shutil.rmtree, reachable, True)
        os.chmod(reachable, 0o755)
        program = os.path.join(reachable, "attrbyte")
        shutil.copyfile(ATTRBYTE, program)
        os.chmod(program, 0o755)
        _copies[user] = program
    return ["setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups", program, *args]


class InTemporaryDirectory(unittest.TestCase):
    """A test that runs the program in a temporary directory of its own, reachable by other users."""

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


def main():
    """Runs the module's tests, verbosely: status 1 when one fails, and 77, which CTest reports as
    skipped, when every test skipped, since nothing was then shown to work."""
    result = unittest.main(argv=sys.argv[:1] + ["-v"] + sys.argv[1:], exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)
