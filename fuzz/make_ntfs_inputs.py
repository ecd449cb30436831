"""Makes the NTFS fuzz target's seed inputs and its regression images from volumes that mkntfs
makes, written as fuzz/image_input.hpp reads them (the image compacted by runs):

    python3 fuzz/make_ntfs_inputs.py fuzz/corpus/fuzz_ntfs_image fuzz/regressions/fuzz_ntfs_image

Needs ntfs-3g (mkntfs, ntfscp) and The Sleuth Kit (ifind); the regression images need root to
mount the volume with ntfs-3g for their hard links, and are skipped otherwise.
"""

import os
import struct
import subprocess
import sys
import tempfile


def run(*args):
    subprocess.run(list(args), check=True, capture_output=True)


def compact(image):
    """The image in the runs fuzz/image_input.hpp's expand_runs reads."""
    out = bytearray()
    i = 0
    while i < len(image):
        j = i
        while j < len(image) and j - i < 0x10000 and image[j] == image[i]:
            j += 1
        # Units counting up by one, as most of $UpCase does.
        k = i
        while (k + 3 < len(image) and (k - i) // 2 < 0xFFFF and
               struct.unpack_from("<H", image, k + 2)[0] ==
               (struct.unpack_from("<H", image, k)[0] + 1) & 0xFFFF):
            k += 2
        units = (k - i) // 2 + 1 if k > i else 0
        if units >= 4 and units * 2 > j - i:
            out += bytes([0xFD]) + struct.pack("<HH", units - 1, struct.unpack_from("<H", image, i)[0])
            i += units * 2
            continue
        if j - i >= 4 or image[i] in (0xFD, 0xFE):
            out += bytes([0xFE]) + struct.pack("<H", j - i - 1) + bytes([image[i]])
        else:
            out += image[i:j]
        i = j
    return bytes(out)


def expand(data):
    """expand_runs, to check compact()."""
    out = bytearray()
    i = 0
    while i < len(data):
        if data[i] == 0xFE:
            n, v = struct.unpack_from("<HB", data, i + 1)
            out += bytes([v]) * (n + 1)
            i += 4
        elif data[i] == 0xFD:
            n, u = struct.unpack_from("<HH", data, i + 1)
            for k in range(n + 1):
                out += struct.pack("<H", (u + k) & 0xFFFF)
            i += 5
        else:
            out.append(data[i])
            i += 1
    return bytes(out)


def record(image, path):
    """Where the MFT record of `path` lies, and its length."""
    with open(image, "rb") as f:
        boot = f.read(512)
    sector, = struct.unpack_from("<H", boot, 11)
    cluster = sector * boot[13]
    per, = struct.unpack_from("<b", boot, 0x40)
    length = 1 << -per if per < 0 else per * cluster
    number = int(subprocess.run(["ifind", "-n", path, image], capture_output=True,
                                check=True).stdout.split()[0])
    return struct.unpack_from("<Q", boot, 0x30)[0] * cluster + number * length, length


def retype(image, path, old, new):
    """The attribute of type `old` in the MFT record of `path` given type `new`: the library then
    finds none of type `old` there."""
    at, length = record(image, path)
    with open(image, "r+b") as f:
        f.seek(at)
        data = f.read(length)
        offset, = struct.unpack_from("<H", data, 0x14)
        while struct.unpack_from("<I", data, offset)[0] != old:
            offset += struct.unpack_from("<I", data, offset + 4)[0]
        f.seek(at + offset)
        f.write(struct.pack("<I", new))


def volume(directory, name, files=(), linked=None):
    """A 2 MiB volume made by mkntfs, with `files` copied in by ntfscp, or through an ntfs-3g
    mount (root only) when `linked` names a file to link as Other/B.TXT."""
    image = os.path.join(directory, name)
    with open(image, "wb") as f:
        f.truncate(2 << 20)
    run("mkntfs", "-F", "-Q", "-q", image)
    text = os.path.join(directory, "text")
    with open(text, "wb") as f:
        f.write(b"some text\n")
    for path in files:
        run("ntfscp", image, text, path)
    if linked is not None:
        mnt = os.path.join(directory, "mnt")
        os.makedirs(mnt, exist_ok=True)
        run("ntfs-3g", image, mnt)
        try:
            for d in ("Docs", "Other"):
                os.mkdir(os.path.join(mnt, d))
            for n in ("A.TXT", "C.TXT"):
                with open(os.path.join(mnt, "Docs", n), "wb") as f:
                    f.write(b"some text\n")
            os.link(os.path.join(mnt, linked), os.path.join(mnt, "Other", "B.TXT"))
        finally:
            run("umount", mnt)
    return image


def write_input(path, image, dos_path, attributes, folded=False):
    with open(image, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(bytes([0x80 if folded else 0, attributes]) + dos_path.encode() + b"\0")
        packed = compact(data)
        assert expand(packed) == data
        f.write(packed)


def main(corpus, regressions):
    with tempfile.TemporaryDirectory(prefix="attrbyte-ntfs-inputs-") as tmp:
        image = volume(tmp, "root.img", ["/Notes.txt"])
        write_input(os.path.join(corpus, "root-file"), image, "Notes.txt", 0x21)
        write_input(os.path.join(corpus, "folded"), image, "NOTES.TXT", 0x07, folded=True)
        write_input(os.path.join(corpus, "unsettable"), image, "Notes.txt", 0x10)
        write_input(os.path.join(corpus, "missing"), image, "Nope.txt", 0x01)
        if os.geteuid() != 0:
            print("not root: no regression images", file=sys.stderr)
            return
        # The file's other name is in a directory whose $INDEX_ROOT (90h) the library cannot
        # find: closing the file writes its MFT record and one index, then fails on the other.
        image = volume(tmp, "linked.img", linked="Docs/A.TXT")
        write_input(os.path.join(corpus, "hard-link"), image, "Docs\\A.TXT", 0x23)
        retype(image, "/Other", 0x90, 0x92)
        write_input(os.path.join(regressions, "other-link-index-root-missing"), image,
                    "Docs\\A.TXT", 0x23)
        # The same through the directory the lookup takes: refused before anything is written.
        image = volume(tmp, "linked2.img", linked="Docs/A.TXT")
        retype(image, "/Docs", 0x90, 0x92)
        write_input(os.path.join(regressions, "own-index-root-missing"), image,
                    "Other\\B.TXT", 0x01)
        # The other name's directory with its $INDEX_ALLOCATION (A0h) gone from its record.
        image = volume(tmp, "linked3.img", linked="Docs/A.TXT")
        retype(image, "/Other", 0x90, 0xA0)
        write_input(os.path.join(regressions, "other-link-index-root-retyped"), image,
                    "Docs\\A.TXT", 0x02)


if __name__ == "__main__":
    main(*sys.argv[1:3])
