/*
 * Turns the first 512 bytes of a range into either a FAT volume's layout, a damage report naming
 * the failed check, or an empty result. One pass fills the shape field by field, and each check
 * leaves at once on failure. The order matters: the sector and cluster sizes are proved nonzero
 * before they divide, and the cluster count settles the type before the FAT's size and the FAT32
 * fields are judged.
 */
#include "storage/fat/fat_boot_sector.hpp"
#include "storage/device/little_endian.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace attrbyte::storage {

namespace {

constexpr std::uint64_t ENTRY_SIZE = 32;

bool power_of_two(std::uint32_t v) {
  // Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, but 6 & 5 is 4.
  // Zero would pass that test too, so it is excluded first.
  return v != 0 && (v & (v - 1)) == 0;
}

bool text_at(const std::array<std::uint8_t, 512>& b, std::size_t at, std::string_view text) {
  // There is no bounds check here: `at` plus the text's length must stay within the 512 bytes.
  return std::equal(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char t, std::uint8_t c) { return static_cast<std::uint8_t>(t) == c; });
}

FatBootSector damaged(const std::string& check) {
  // The shape goes back empty, even when some of its fields had been read already.
  return {{Probe::DAMAGED, damaged_reason(check), 0, ""}, {}};
}

}  // namespace

FatBootSector read_fat_boot_sector(ImageDevice& device, const ByteRange& range) {
  std::array<std::uint8_t, 512> b{};
  // A range under 512 bytes or a failed read gives the same empty result as a sector that is not
  // FAT.
  if (range.length < b.size() || !device.read(range.start, b)) return {};
  const bool jump = (b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9;
  if (!jump || b[510] != 0x55 || b[511] != 0xAA) return {};
  if (text_at(b, 3, "NTFS    ") || text_at(b, 3, "EXFAT   ")) return {};

  FatShape v;
  v.bytes_per_sector = le16(&b[11]);
  v.sectors_per_cluster = b[13];
  const std::uint32_t reserved = le16(&b[14]);
  const std::uint32_t fats = b[16];
  v.root_entries = le16(&b[17]);
  const std::uint32_t total16 = le16(&b[19]);
  const std::uint8_t media = b[21];
  const std::uint32_t fat_size16 = le16(&b[22]);
  const std::uint32_t total32 = le32(&b[32]);

  if (v.bytes_per_sector != 512 && v.bytes_per_sector != 1024 && v.bytes_per_sector != 2048 &&
      v.bytes_per_sector != 4096)
    return damaged("bytes per sector not 512, 1024, 2048 or 4096");
  if (!power_of_two(v.sectors_per_cluster) || v.sectors_per_cluster > 128)
    return damaged("sectors per cluster not a power of two up to 128");
  // Each factor can pass alone and the product still fail: 4096 bytes times 16 sectors is 65536.
  if (v.cluster_bytes() > 32768) return damaged("clusters larger than 32 KiB");
  if (reserved < 1) return damaged("no reserved sector");
  if (fats < 1) return damaged("no FAT");
  if (media != 0xF0 && media < 0xF8) return damaged("an unknown media byte");

  // FAT32's shape: no FAT size and no root entries in the old fields, and no 16-bit count.
  const bool fat32_shaped = fat_size16 == 0 && v.root_entries == 0;
  if (fat32_shaped && total16 != 0) return damaged("a 16-bit sector count on FAT32");
  const std::uint32_t total = total16 != 0 ? total16 : total32;
  if (total == 0) return damaged("no sectors");
  // A volume that claims more than its range is laid out as it claims, and read only inside the
  // range: never into the bytes that follow it.
  const std::uint64_t volume_bytes = std::uint64_t{total} * v.bytes_per_sector;
  v.range = {range.start, volume_bytes};
  v.readable.range = {range.start, std::min(volume_bytes, range.length)};
  if (volume_bytes > range.length)
    v.readable.larger = larger_than(device, range, total, v.bytes_per_sector);

  const std::uint32_t fat_size = fat32_shaped ? le32(&b[36]) : fat_size16;
  if (fat_size == 0) return damaged("FAT size 0");
  // 512 entries take 16384 bytes, 32 whole sectors of 512; 100 entries take 3200, which leaves 128
  // over and is refused.
  if (!fat32_shaped && (v.root_entries * ENTRY_SIZE) % v.bytes_per_sector != 0)
    return damaged("a root directory of part of a sector");

  const std::uint64_t root_sectors = v.root_entries * ENTRY_SIZE / v.bytes_per_sector;
  const std::uint64_t first_data = reserved + std::uint64_t{fats} * fat_size + root_sectors;
  // Must come before the next two statements: it keeps the subtraction from wrapping and the
  // narrowing to 32 bits lossless.
  if (first_data >= total) return damaged("no room for data after the FATs and the root");
  v.first_data_sector = static_cast<std::uint32_t>(first_data);
  // Rounds down, so trailing sectors too few for a cluster belong to none. With 2880 sectors, data
  // from sector 33 and 1 sector per cluster, this gives 2847, hence FAT12.
  v.clusters = static_cast<std::uint32_t>((total - first_data) / v.sectors_per_cluster);
  v.type = v.clusters < 4085    ? FatType::FAT12
           : v.clusters < 65525 ? FatType::FAT16
                                : FatType::FAT32;
  if ((v.type == FatType::FAT32) != fat32_shaped)
    return damaged(fat32_shaped ? "a FAT32 boot sector with too few clusters for FAT32"
                                : "a FAT12/16 boot sector with clusters enough for FAT32");

  // The FAT holds an entry for every cluster, and the two reserved entries before them.
  const std::uint64_t entry_bits = v.type == FatType::FAT12   ? 12
                                   : v.type == FatType::FAT16 ? 16
                                                              : 32;
  // Those 2847 clusters need 2849 * 12 = 34188 bits; a FAT of 9 sectors of 512 bytes holds 36864.
  if (std::uint64_t{fat_size} * v.bytes_per_sector * 8 <
      (std::uint64_t{v.clusters} + 2) * entry_bits)
    return damaged("a FAT too small for the clusters");

  std::uint32_t active_fat = 0;
  if (v.type == FatType::FAT32) {
    const std::uint16_t flags = le16(&b[40]);
    if (le16(&b[42]) != 0) return damaged("an unknown FAT32 version");
    v.root_cluster = le32(&b[44]);
    if (!v.valid_cluster(v.root_cluster)) return damaged("a root cluster outside the volume");
    // Flags of 81h select FAT 1, which needs at least two FATs; with 80h clear the low bits are
    // ignored and FAT 0 is read.
    if ((flags & 0x80) != 0) active_fat = flags & 0x0F;  // mirroring off: one FAT is active
    if (active_fat >= fats) return damaged("an active FAT that does not exist");
  }
  v.fat_offset = range.start + (std::uint64_t{reserved} + std::uint64_t{active_fat} * fat_size) *
                                   v.bytes_per_sector;
  v.root_offset =
      range.start + (std::uint64_t{reserved} + std::uint64_t{fats} * fat_size) * v.bytes_per_sector;
  Probe probe{Probe::VOLUME, "", v.bytes_per_sector, ""};
  // The result stays VOLUME with its shape filled; only writing is refused.
  if (!v.readable.larger.empty()) probe.write_refused = damaged_reason(v.readable.larger);
  return {probe, v};
}

}  // namespace attrbyte::storage
