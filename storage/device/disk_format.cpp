/*
 * Tells a disk image's format from its leading bytes or trailing footer, then walks from the disk
 * down through its backing files and decides whether the whole chain may be served. inspect_disk
 * drives the walk: read_header picks the reader for the format, the reader returns a Header
 * holding either a refusal or a backing name, and check_backing turns that name into a local path
 * to open next. A refusal travels up as a string, empty meaning accepted, and the first one ends
 * the walk. File contents are fetched through read_at, which may return less than asked, so each
 * reader checks sizes before it takes fields by offset.
 */
#include "storage/device/disk_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "storage/device/big_endian.hpp"
#include "storage/device/little_endian.hpp"
#include "storage/volume.hpp"

namespace attrbyte::storage {

namespace {

constexpr std::size_t SECTOR = 512;
// No header or descriptor this program reads is longer; a longer one is no disk it serves.
constexpr std::size_t MAX_HEADER = 1 << 20;
// Counts the images of a chain including the disk itself, so at most 15 backing files lie below
// it.
constexpr int MAX_CHAIN = 16;

// `length` bytes at `offset`, fewer where the file ends; empty when it cannot be read.
std::vector<std::uint8_t> read_at(int fd, std::uint64_t offset, std::size_t length) {
  // Sized in full so that pread can write straight into it; the resize at the end cuts off the
  // part that was not filled.
  std::vector<std::uint8_t> bytes(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a failed read both stop here and keep what has arrived, so a caller learns
    // of either only by comparing the returned size with what it needs.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

bool starts_with(const std::vector<std::uint8_t>& bytes, std::string_view text,
                 std::size_t at = 0) {
  // The size test comes first, so memcmp stays inside the buffer and a short or empty read simply
  // does not match.
  return bytes.size() >= at + text.size() &&
         std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

constexpr std::string_view QCOW_MAGIC{"QFI\xfb", 4};
// A VMDK comes in two shapes: a binary sparse extent that begins with this magic, or a plain text
// descriptor that begins with the line below. read_vmdk tells them apart by this one.
constexpr std::string_view VMDK_MAGIC = "KDMV";
constexpr std::string_view VMDK_DESCRIPTOR = "# Disk DescriptorFile";
constexpr std::uint32_t VDI_SIGNATURE = 0xbeda107f;  // at 40h
constexpr std::string_view VHD_COOKIE = "conectix";
constexpr std::string_view VHDX_MAGIC = "vhdxfile";
// The VHD footer's disk type, at 60.
constexpr std::uint32_t VHD_FIXED = 2;
constexpr std::uint32_t VHD_DIFFERENCING = 4;

// "/vm/a.vmdk" gives "/vm", "/a.vmdk" gives "/", and a bare "a.vmdk" gives ".", so the result can
// always be handed to joined().
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The root is handled apart because it already ends in a slash: "/" and "a" give "/a", not "//a".
std::string joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// `path` with its links and dots resolved, or as it is where it cannot be.
std::string absolute(const std::string& path) {
  // With a null second argument realpath allocates the result, which is why it is freed below;
  // freeing the null of a failed call does nothing.
  char* real = ::realpath(path.c_str(), nullptr);
  std::string result = real != nullptr ? real : path;
  std::free(real);
  return result;
}

// What a header says besides the image's own bytes.
struct Header {
  // Empty when the header is accepted. The reader's other fields count only then, since
  // inspect_disk looks at this one first.
  std::string refused;
  std::string backing;  // the backing file's name as written, or empty
  DiskFormat backing_format = DiskFormat::RAW;
  // Needed because RAW is also the default of backing_format: without this flag, an image that
  // names "raw" could not be told from one that names no format, and only the latter has its
  // backing file's content examined.
  bool backing_format_named = false;
};

Header refuse(std::string reason) {
  Header h;
  h.refused = std::move(reason);
  return h;
}

// The match is exact, and `format` keeps its old value when the result is false.
bool format_by_qemu_name(std::string_view name, DiskFormat& format) {
  for (const DiskFormat f : {DiskFormat::RAW, DiskFormat::QCOW2, DiskFormat::VMDK, DiskFormat::VDI,
                             DiskFormat::VPC, DiskFormat::VHDX}) {
    if (name == qemu_format_name(f)) {
      format = f;
      return true;
    }
  }
  return false;
}

// qcow2: a fixed header, then extensions (type, length, data padded to 8 bytes) up to a type 0.
Header read_qcow2(int fd) {
  Header h;
  const std::vector<std::uint8_t> head = read_at(fd, 0, 4096);
  // The fields up to byte 71 are present in every version and are read without further checks
  // below; version 3 goes on to byte 103 and is checked again before those are read.
  if (head.size() < 72) return refuse("the qcow2 header is cut short");
  const std::uint32_t version = be32(&head[4]);
  const std::uint64_t backing_offset = be64(&head[8]);
  const std::uint32_t backing_size = be32(&head[16]);
  const std::uint32_t cluster_bits = be32(&head[20]);
  const std::uint32_t crypt_method = be32(&head[32]);
  if (crypt_method != 0)
    return refuse("the disk is encrypted, and this program reads no encrypted disk");
  // This bound must come before the shifts below, as a shift by 64 or more is undefined. It allows
  // clusters from 512 bytes (9) to 2 MiB (21).
  if (cluster_bits < 9 || cluster_bits > 21) return refuse("the qcow2 header is damaged");
  // The L1 table (at 40, of 36's count of 8-byte entries) and the refcount table (at 48, of 56's
  // count of clusters) lie inside the file, or the file was cut short; qemu would read zeros.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(errno_text(errno));
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
  // For example, an L1 table at 196608 with one entry ends at 196616. With cluster_bits 16, a
  // refcount table at 65536 of one cluster ends at 131072. The file must be at least as long as
  // the larger of the two. The counts are widened to 64 bits first, so neither the product nor the
  // shift loses high bits.
  const std::uint64_t l1_end = be64(&head[40]) + std::uint64_t{be32(&head[36])} * 8;
  const std::uint64_t refcount_end =
      be64(&head[48]) + (std::uint64_t{be32(&head[56])} << cluster_bits);
  if (l1_end > file_size || refcount_end > file_size)
    return refuse("the qcow2 file is cut short: its tables lie past its end");
  std::uint64_t header_length = 72;
  if (version >= 3) {
    if (head.size() < 104) return refuse("the qcow2 header is cut short");
    constexpr std::uint64_t EXTERNAL_DATA_FILE = 1 << 2;  // an incompatible feature
    if ((be64(&head[72]) & EXTERNAL_DATA_FILE) != 0)
      return refuse("the disk keeps its data in an external data file, which is not followed");
    header_length = be32(&head[100]);
  }
  // Header extensions are looked for in the first cluster only, capped at MAX_HEADER: cluster_bits
  // 16 reads 65536 bytes, while 21 reads 1 MiB rather than 2.
  const std::size_t cluster = std::min<std::size_t>(std::size_t{1} << cluster_bits, MAX_HEADER);
  const std::vector<std::uint8_t> first = read_at(fd, 0, cluster);
  constexpr std::uint32_t BACKING_FORMAT = 0xe2792aca;
  constexpr std::uint32_t DATA_FILE = 0x44415441;
  constexpr std::uint32_t ENCRYPTION = 0x0537be77;
  for (std::uint64_t at = header_length; at + 8 <= first.size();) {
    const std::uint32_t type = be32(&first[at]);
    const std::uint32_t length = be32(&first[at + 4]);
    if (type == 0) break;
    // The loop condition guarantees at + 8 <= first.size(), so this subtraction cannot wrap.
    // Written as a subtraction, it bounds the length before any data is copied.
    if (length > first.size() - at - 8) return refuse("a qcow2 header extension is damaged");
    const std::string data(reinterpret_cast<const char*>(&first[at + 8]), length);
    if (type == DATA_FILE)
      return refuse("the disk keeps its data in an external data file (" + data +
                    "), which is not followed");
    if (type == ENCRYPTION)
      return refuse("the disk is encrypted, and this program reads no encrypted disk");
    if (type == BACKING_FORMAT) {
      // An unknown format name refuses the disk instead of falling back to a guess from the
      // content.
      if (!format_by_qemu_name(data, h.backing_format))
        return refuse("its backing file is in the format '" + data + "', which is not followed");
      h.backing_format_named = true;
    }
    // Steps over the 8 bytes of type and length, then the data rounded up to a multiple of 8: a
    // length of 5 advances by 16, 8 also by 16, and 0 by 8. The step is never zero, so the loop
    // ends.
    at += 8 + ((std::uint64_t{length} + 7) & ~std::uint64_t{7});
  }
  // A zero offset or a zero size means the image has no backing file, and h.backing stays empty,
  // which ends the chain at this image.
  if (backing_offset != 0 && backing_size != 0) {
    if (backing_size > 1023 || backing_offset > MAX_HEADER)
      return refuse("the qcow2 header is damaged");
    const std::vector<std::uint8_t> name = read_at(fd, backing_offset, backing_size);
    // read_at may return fewer bytes; a name cut short could be the name of a different file, so
    // it is refused rather than used.
    if (name.size() != backing_size) return refuse("the qcow2 header is cut short");
    h.backing.assign(name.begin(), name.end());
  }
  return h;
}

// The value of `key="VALUE"` on a descriptor line, or nothing.
bool quoted_value(std::string_view line, std::string_view key, std::string& value) {
  // The key must stand at the very start of the line, and after optional blanks an '=' must
  // follow, so a longer key that merely begins with this one does not match. `value` is set only
  // on success.
  if (line.substr(0, key.size()) != key) return false;
  line.remove_prefix(key.size());
  while (!line.empty() && line.front() == ' ')
    line.remove_prefix(1);
  if (line.empty() || line.front() != '=') return false;
  line.remove_prefix(1);
  while (!line.empty() && line.front() == ' ')
    line.remove_prefix(1);
  if (line.size() < 2 || line.front() != '"') return false;
  // The search starts after the opening quote, and the first quote found closes the value; no
  // escapes are understood. `key = "a.vmdk"` yields a.vmdk, and `key=""` yields an empty value.
  const std::size_t close = line.find('"', 1);
  if (close == std::string_view::npos) return false;
  value = std::string(line.substr(1, close - 1));
  return true;
}

// A VMDK descriptor: its extents ("RW 16384 FLAT "name" 0") and the parent it names.
Header read_vmdk_descriptor(std::string_view text, const std::string& directory) {
  // Goes line by line and skips whatever is neither a parent hint nor an extent. The first extent
  // not accepted refuses the disk; if several parent hints appear, the last one stands.
  Header h;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // The last line may lack a newline. `start` then becomes text.size() + 1, which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Carriage returns, blanks and the zero bytes that can pad an embedded descriptor are dropped,
    // so padding after the last line becomes an empty line and is skipped.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\0'))
      line.remove_suffix(1);
    std::string parent;
    if (quoted_value(line, "parentFileNameHint", parent)) {
      h.backing = parent;
      continue;
    }
    const std::size_t blank = line.find(' ');
    const std::string_view access = line.substr(0, blank);
    if (blank == std::string_view::npos ||
        (access != "RW" && access != "RDONLY" && access != "NOACCESS"))
      continue;
    // ACCESS SECTORS TYPE ["NAME" [OFFSET]]
    const std::size_t type_start = line.find_first_not_of(' ', line.find(' ', blank + 1));
    // Traced on `RW 16384 FLAT "name" 0`: the first blank is at 2, the second at 8, so the type
    // starts at 9 and ends at 13, and the quotes are at 14 and 19. A line without a second blank,
    // or with nothing after it, lands here with npos.
    if (type_start == std::string_view::npos) return refuse("a VMDK extent line is damaged");
    const std::size_t type_end = line.find(' ', type_start);
    const std::string type(line.substr(type_start, type_end - type_start));
    // An extent of zeros has no file behind it, so there is no name to check.
    if (type == "ZERO") continue;
    if (type != "FLAT" && type != "SPARSE" && type != "VMFS" && type != "VMFSSPARSE" &&
        type != "SESPARSE")
      return refuse("its extent of type " + type + " maps a device, which is not followed");
    const std::size_t open = line.find('"', type_start);
    const std::size_t close = open == std::string_view::npos ? open : line.find('"', open + 1);
    if (close == std::string_view::npos) return refuse("a VMDK extent line is damaged");
    const std::string name(line.substr(open + 1, close - open - 1));
    // A plain file name is required: a slash could lead out of the descriptor's directory, and a
    // colon could make the name a protocol address.
    if (name.empty() || name.find('/') != std::string::npos ||
        name.find(':') != std::string::npos || name == "." || name == "..")
      return refuse("its extent '" + name +
                    "' is not a file beside its descriptor, which is not followed");
    struct stat st {};
    // lstat, not stat: a symbolic link must be seen as a link and refused below, otherwise an
    // extent beside the descriptor could still lead to a file elsewhere.
    if (::lstat(joined(directory, name).c_str(), &st) != 0)
      return refuse("its extent '" + name + "': " + errno_text(errno));
    if (!S_ISREG(st.st_mode))
      return refuse("its extent '" + name + "' is not a regular file, which is not followed");
  }
  return h;
}

Header read_vmdk(int fd, const std::string& path) {
  const std::vector<std::uint8_t> head = read_at(fd, 0, SECTOR);
  if (!starts_with(head, VMDK_MAGIC)) {
    // One byte more than the limit is requested, so that a descriptor of exactly MAX_HEADER bytes
    // passes and a longer one is noticed instead of being silently cut.
    const std::vector<std::uint8_t> text = read_at(fd, 0, MAX_HEADER + 1);
    if (text.size() > MAX_HEADER) return refuse("the VMDK descriptor is too long");
    return read_vmdk_descriptor({reinterpret_cast<const char*>(text.data()), text.size()},
                                directory_of(path));
  }
  // A sparse extent whose descriptor lies inside it (in sectors, from its header at 28 and 36).
  if (head.size() < 44) return refuse("the VMDK header is cut short");
  const std::uint64_t offset = le64(&head[28]);
  const std::uint64_t sectors = le64(&head[36]);
  // No descriptor is embedded, so there is neither a parent nor an extent name to check; the empty
  // Header accepts the image and ends the chain.
  if (offset == 0 || sectors == 0) return {};
  // Checked before the multiplications by SECTOR: at most 2048 sectors (1 MiB) are read, and an
  // offset of up to 2^40 sectors becomes at most 2^49 bytes, which fits a signed 64-bit file
  // offset.
  if (sectors > MAX_HEADER / SECTOR || offset > (std::uint64_t{1} << 40))
    return refuse("the VMDK header is damaged");
  const std::vector<std::uint8_t> text = read_at(fd, offset * SECTOR, sectors * SECTOR);
  return read_vmdk_descriptor({reinterpret_cast<const char*>(text.data()), text.size()},
                              directory_of(path));
}

Header read_vpc(int fd) {
  const std::vector<std::uint8_t> footer = read_at(fd, 0, SECTOR);
  if (footer.size() >= 64 && be32(&footer[60]) == VHD_DIFFERENCING)
    return refuse("a differencing VHD (it has a parent), which qemu cannot open");
  return {};
}

// The first of a VHDX table's 32-byte entries from `first` on (as many as `count` says and
// `table` holds) that begins with the GUID `id`; nullptr when there is none.
const std::uint8_t* find_entry(const std::vector<std::uint8_t>& table, std::size_t first,
                               std::size_t count, const std::array<std::uint8_t, 16>& id) {
  // The caller must have checked that the table holds at least `first` bytes, or the subtraction
  // would wrap. The division keeps whole entries only: a 65536-byte table with first = 16 ends at
  // 65520, or 2047 entries, whatever `count` claims. So 32 bytes can be read from a returned
  // pointer, which is valid only as long as `table` is.
  const std::size_t end = std::min(first + count * 32, first + (table.size() - first) / 32 * 32);
  for (std::size_t at = first; at < end; at += 32)
    if (std::equal(id.begin(), id.end(), table.data() + at)) return table.data() + at;
  return nullptr;
}

// VHDX: the region table at 192 KiB leads to the metadata region, whose file parameters (a
// block size, then flags: bit 1 HasParent) say whether the disk is one of differences.
Header read_vhdx(int fd) {
  constexpr std::uint64_t REGION_TABLE = std::uint64_t{192} * 1024;
  constexpr std::array<std::uint8_t, 16> METADATA_REGION{0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47,
                                                         0x9A, 0x4B, 0xB8, 0xFE, 0x57, 0x5F,
                                                         0x05, 0x0F, 0x88, 0x6E};
  constexpr std::array<std::uint8_t, 16> FILE_PARAMETERS{0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA,
                                                         0x43, 0x4D, 0xB3, 0xB6, 0x33, 0xF0,
                                                         0xAA, 0x44, 0xE7, 0x6B};
  constexpr std::uint32_t HAS_PARENT = 1 << 1;
  constexpr std::size_t TABLE_BYTES = std::size_t{64} * 1024;  // a region or metadata table
  const std::vector<std::uint8_t> regions = read_at(fd, REGION_TABLE, TABLE_BYTES);
  // The 16 bytes cover the entry count at 8 and satisfy find_entry's need for a table no shorter
  // than `first`; the 32 checked for the metadata table do the same there.
  if (regions.size() < 16 || !starts_with(regions, "regi"))
    return refuse("the VHDX region table is damaged");
  const std::uint8_t* entry = find_entry(regions, 16, le32(&regions[8]), METADATA_REGION);
  if (entry == nullptr) return refuse("the VHDX region table is damaged");
  const std::uint64_t start = le64(entry + 16);
  const std::vector<std::uint8_t> table = read_at(fd, start, TABLE_BYTES);
  if (table.size() < 32 || !starts_with(table, "metadata"))
    return refuse("the VHDX metadata is damaged");
  const std::uint8_t* item = find_entry(table, 32, le16(&table[10]), FILE_PARAMETERS);
  if (item == nullptr) return refuse("the VHDX metadata is damaged");
  // The item's offset counts from the start of the metadata region, not of the file, hence the
  // sum. The 8 bytes are the block size and then the flags tested below.
  const std::vector<std::uint8_t> value = read_at(fd, start + le32(item + 16), 8);
  if (value.size() != 8) return refuse("the VHDX metadata is cut short");
  if ((le32(&value[4]) & HAS_PARENT) != 0)
    return refuse("a differencing VHDX (it has a parent), which qemu cannot open");
  return {};
}

// Formats without a case get an empty Header, so the chain ends at them. `path` is needed by VMDK
// alone, to find the extents beside the descriptor.
Header read_header(int fd, const std::string& path, DiskFormat format) {
  switch (format) {
    case DiskFormat::QCOW2: return read_qcow2(fd);
    case DiskFormat::VMDK: return read_vmdk(fd, path);
    case DiskFormat::VPC: return read_vpc(fd);
    case DiskFormat::VHDX: return read_vhdx(fd);
    default: return {};
  }
}

// The backing file `name` that the image `image` names, as a local regular file's absolute path
// in `path`; the reason it is not followed, or empty.
std::string check_backing(const std::string& name, const std::string& image, std::string& path) {
  const std::string what = "its backing file '" + name + "'";
  // Tested before the colon rule, which would also catch this prefix but give a less exact reason.
  if (name.rfind("json:", 0) == 0)
    return what + " is a description in qemu's json: syntax, which is not followed";
  // qemu takes a name with a ':' before any '/' as a protocol's address (nbd:, http://, ssh://).
  const std::size_t colon = name.find(':');
  if (colon != std::string::npos && colon < name.find('/'))
    return what + " is a network or protocol address, which is not followed";
  // `name` must not be empty here, which inspect_disk ensures. A relative name counts from the
  // directory of the image that names it, not from the working directory: "/vm/a.qcow2" naming
  // "base.img" gives "/vm/base.img".
  path = name.front() == '/' ? name : joined(directory_of(image), name);
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted as a backing file, unlike
  // a VMDK extent.
  if (::stat(path.c_str(), &st) != 0) return what + ": " + errno_text(errno);
  if (!S_ISREG(st.st_mode)) return what + " is not a regular file, which is not followed";
  return {};
}

// The reason `reason` found in the backing file `path`.
std::string in_backing_file(const std::string& path, const std::string& reason) {
  std::string text = "backing file ";
  text += path;
  text += ": ";
  text += reason;
  return text;
}

}  // namespace

const char* qemu_format_name(DiskFormat format) {
  switch (format) {
    case DiskFormat::RAW: return "raw";
    case DiskFormat::FIXED_VHD: return "vpc";
    case DiskFormat::QCOW2: return "qcow2";
    case DiskFormat::VMDK: return "vmdk";
    case DiskFormat::VDI: return "vdi";
    case DiskFormat::VPC: return "vpc";
    case DiskFormat::VHDX: return "vhdx";
  }
  return "raw";
}

const char* format_description(DiskFormat format) {
  switch (format) {
    case DiskFormat::RAW: return "raw";
    case DiskFormat::FIXED_VHD: return "fixed VHD";
    case DiskFormat::QCOW2: return "qcow2";
    case DiskFormat::VMDK: return "VMDK";
    case DiskFormat::VDI: return "VDI";
    case DiskFormat::VPC: return "dynamic VHD";
    case DiskFormat::VHDX: return "VHDX";
  }
  return "raw";
}

// Signatures at the start are tried before the footer, so the footer decides only when none of
// them matches.
DiskFormat recognise_disk_format(int fd, std::uint64_t size) {
  const std::vector<std::uint8_t> head = read_at(fd, 0, SECTOR);
  if (starts_with(head, QCOW_MAGIC)) return DiskFormat::QCOW2;
  if (starts_with(head, VMDK_MAGIC) || starts_with(head, VMDK_DESCRIPTOR)) return DiskFormat::VMDK;
  // 0x44 is the end of the four signature bytes at 0x40; a shorter file cannot be a VDI.
  if (head.size() >= 0x44 && le32(&head[0x40]) == VDI_SIGNATURE) return DiskFormat::VDI;
  if (starts_with(head, VHD_COOKIE)) return DiskFormat::VPC;
  if (starts_with(head, VHDX_MAGIC)) return DiskFormat::VHDX;
  // Keeps size - VHD_FOOTER from wrapping, and leaves at least one byte of disk before the footer.
  if (size > VHD_FOOTER) {
    const std::vector<std::uint8_t> footer = read_at(fd, size - VHD_FOOTER, VHD_FOOTER);
    if (footer.size() == VHD_FOOTER && starts_with(footer, VHD_COOKIE))
      return be32(&footer[60]) == VHD_FIXED ? DiskFormat::FIXED_VHD : DiskFormat::VPC;
  }
  return DiskFormat::RAW;
}

DiskFormat recognise_disk_format(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the type of the file is known only after the fstat
  // below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return DiskFormat::RAW;
  struct stat st {};
  DiskFormat format = DiskFormat::RAW;
  // A block device is a raw disk: only a file can be a virtual machine's.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    format = recognise_disk_format(fd, static_cast<std::uint64_t>(st.st_size));
  ::close(fd);
  return format;
}

// `fd` stays the caller's and is never closed here; descriptors opened for backing files are
// closed here. On a refusal, `images` still holds the images accepted before it.
DiskChain inspect_disk(const std::string& path, int fd, DiskFormat format) {
  DiskChain chain;
  std::vector<std::pair<dev_t, ino_t>> seen;
  std::string current = absolute(path);
  int current_fd = fd;
  for (int depth = 0;; ++depth) {
    struct stat st {};
    if (::fstat(current_fd, &st) != 0) {
      chain.refused = errno_text(errno);
      break;
    }
    // Compares device and inode rather than paths, so a file reached again through another name or
    // a hard link still counts as a loop.
    if (std::find(seen.begin(), seen.end(), std::pair{st.st_dev, st.st_ino}) != seen.end()) {
      chain.refused = "its backing chain loops back to " + current;
      break;
    }
    seen.emplace_back(st.st_dev, st.st_ino);
    const Header header = read_header(current_fd, current, format);
    if (!header.refused.empty()) {
      chain.refused = depth == 0 ? header.refused : in_backing_file(current, header.refused);
      break;
    }
    chain.images.push_back({current, format});
    if (header.backing.empty()) break;
    // At depth 15 the sixteenth image has just been added; if it names yet another file, the chain
    // is refused. A chain of exactly 16 images passes.
    if (depth + 1 == MAX_CHAIN) {
      chain.refused = "its backing chain is longer than " + std::to_string(MAX_CHAIN) + " images";
      break;
    }
    std::string below;
    if (std::string refused = check_backing(header.backing, current, below); !refused.empty()) {
      chain.refused = depth == 0 ? refused : in_backing_file(current, refused);
      break;
    }
    // Closes the descriptor of the image just read, unless it is the caller's; one backing file at
    // most is open at a time.
    if (current_fd != fd) ::close(current_fd);
    current_fd = ::open(below.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat opened {};
    // check_backing looked at the path, not at an open file, and the path may name something else
    // by now, so the type is checked again on the descriptor that will be read.
    if (current_fd < 0 || ::fstat(current_fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      chain.refused = "its backing file '" + header.backing + "' cannot be read: " +
                      (current_fd < 0 ? errno_text(errno) : "it is not a regular file");
      if (current_fd >= 0) ::close(current_fd);
      // The descriptor is closed or was never opened; going back to `fd` makes the cleanup after
      // the loop skip it instead of closing it twice.
      current_fd = fd;
      break;
    }
    // Links are resolved so that the next relative backing name is joined to the directory where
    // this file really lies, and this is the path recorded in the chain.
    current = absolute(below);
    // The format the image names for its backing file, else what the backing file's content is.
    format = header.backing_format_named
                 ? header.backing_format
                 : recognise_disk_format(current_fd, static_cast<std::uint64_t>(opened.st_size));
  }
  if (current_fd != fd) ::close(current_fd);
  return chain;
}

}  // namespace attrbyte::storage
