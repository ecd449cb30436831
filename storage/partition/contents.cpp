#include "storage/partition/contents.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace attrbyte::storage {

namespace {

// The bytes at `offset` in the range equal `magic`; false when they lie outside it.
bool has(ImageDevice& device, const ByteRange& range, std::uint64_t offset,
         std::string_view magic) {
  if (offset > range.length || !range.holds(range.start + offset, magic.size())) return false;
  std::vector<std::uint8_t> bytes(magic.size());
  if (!device.read(range.start + offset, bytes)) return false;
  return std::equal(bytes.begin(), bytes.end(), magic.begin(),
                    [](std::uint8_t b, char m) { return b == static_cast<std::uint8_t>(m); });
}

std::uint32_t le32_at(ImageDevice& device, const ByteRange& range, std::uint64_t offset) {
  std::array<std::uint8_t, 4> b{};
  if (!range.holds(range.start + offset, b.size()) || !device.read(range.start + offset, b))
    return 0;
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// ext2, ext3 and ext4 share the superblock at 1024 (magic EF53h at its byte 56). As libblkid
// tells them apart: ext4 uses a feature ext3 lacks, ext3 has a journal, ext2 neither.
std::string ext_generation(ImageDevice& device, const ByteRange& range) {
  constexpr std::uint64_t SUPERBLOCK = 1024;
  const std::uint32_t compat = le32_at(device, range, SUPERBLOCK + 92);
  const std::uint32_t incompat = le32_at(device, range, SUPERBLOCK + 96);
  const std::uint32_t ro_compat = le32_at(device, range, SUPERBLOCK + 100);
  constexpr std::uint32_t EXT3_INCOMPAT = 0x0002 | 0x0004 | 0x0010;  // filetype, recover, meta_bg
  constexpr std::uint32_t EXT3_RO_COMPAT = 0x0001 | 0x0002 | 0x0004;
  constexpr std::uint32_t HAS_JOURNAL = 0x0004;
  if ((incompat & ~EXT3_INCOMPAT) != 0 || (ro_compat & ~EXT3_RO_COMPAT) != 0)
    return "an ext4 file system";
  if ((compat & HAS_JOURNAL) != 0) return "an ext3 file system";
  return "an ext2 file system";
}

bool protective_mbr(ImageDevice& device, const ByteRange& range) {
  if (!has(device, range, 0x1FE, "\x55\xAA")) return false;
  for (std::uint64_t entry = 0x1BE; entry < 0x1FE; entry += 16)
    if (has(device, range, entry + 4, "\xEE")) return true;
  return false;
}

}  // namespace

std::string recognise_contents(ImageDevice& device, const ByteRange& range) {
  if (has(device, range, 0, "LUKS\xBA\xBE")) return "a LUKS encrypted volume";
  if (has(device, range, 0, "XFSB")) return "an XFS file system";
  if (has(device, range, 3, "NTFS    ")) return "an NTFS file system";
  if (has(device, range, 3, "EXFAT   ")) return "an exFAT file system";
  // The GPT header sits in LBA 1: byte 512, or 4096 on a disk of 4096-byte sectors.
  if (has(device, range, 512, "EFI PART") || has(device, range, 4096, "EFI PART") ||
      protective_mbr(device, range))
    return GPT_CONTENTS;
  if (has(device, range, 1080, "\x53\xEF")) return ext_generation(device, range);
  if (has(device, range, 0x10040, "_BHRfS_M")) return "a btrfs file system";
  if (has(device, range, 32769, "CD001")) return "an ISO 9660 file system";
  // Swap space ends its first page with its signature, whatever the page size.
  for (std::uint64_t page : {4096u, 8192u, 16384u, 65536u})
    if (has(device, range, page - 10, "SWAPSPACE2") || has(device, range, page - 10, "SWAP-SPACE"))
      return "Linux swap space";
  return "";
}

bool starts_blank(ImageDevice& device, const ByteRange& range) {
  const std::uint64_t length = std::min<std::uint64_t>(range.length, 65536);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  if (!device.read(range.start, bytes)) return false;
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace attrbyte::storage
