/*
 * Recognises an exFAT volume from its boot region and works out where its parts lie on the device.
 * A range that is too short, cannot be read or lacks the exFAT name gives an empty result; once
 * the name matches, every failed check gives a damaged result with its reason. The sector size and
 * volume length are checked first, because they tell how much to read for the checksum, and the
 * layout fields are used only after the checksum has matched. Each later check relies on the
 * earlier ones to keep its shifts and subtractions in range.
 */
#include "storage/exfat/exfat_boot_sector.hpp"
#include "storage/device/little_endian.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace attrbyte::storage {

namespace {

constexpr std::uint64_t BOOT_REGION_SECTORS = 12;
constexpr std::uint64_t CHECKSUM_SECTOR = 11;
constexpr std::uint16_t ACTIVE_FAT = 0x0001;
constexpr std::uint16_t VOLUME_DIRTY = 0x0002;
// The highest ClusterCount: FAT entries FFFFFFF7h and up are marks, not clusters.
constexpr std::uint32_t MAX_CLUSTERS = 0xFFFFFFF5;

ExfatBootSector damaged(const std::string& check) {
  return {{Probe::DAMAGED, damaged_reason(check), 0, ""}, {}};
}

}  // namespace

// Rotates the sum right by one bit and adds the next byte, modulo 2^32: a sum of 1 followed by a
// zero byte becomes 80000000h. The skipped bytes are the volume flags and the percentage in use,
// which change without the checksum being written again.
std::uint32_t exfat_boot_checksum(const std::uint8_t* region, std::uint64_t size) {
  std::uint32_t sum = 0;
  for (std::uint64_t i = 0; i < size; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) != 0 ? 0x80000000u : 0) + (sum >> 1) + region[i];
  }
  return sum;
}

ExfatBootSector read_exfat_boot_sector(ImageDevice& device, const ByteRange& range) {
  std::array<std::uint8_t, 512> b{};
  if (range.length < b.size() || !device.read(range.start, b)) return {};
  constexpr std::string_view NAME = "EXFAT   ";
  if (!std::equal(NAME.begin(), NAME.end(), b.begin() + 3,
                  [](char n, std::uint8_t c) { return static_cast<std::uint8_t>(n) == c; }))
    return {};

  if (b[0] != 0xEB || b[1] != 0x76 || b[2] != 0x90)
    return damaged("the exFAT boot sector does not begin with EBh 76h 90h");
  if (std::any_of(b.begin() + 11, b.begin() + 64, [](std::uint8_t c) { return c != 0; }))
    return damaged("bytes 11 to 63 of the exFAT boot sector are not zero");
  if (b[510] != 0x55 || b[511] != 0xAA) return damaged("no boot signature 55h AAh");

  ExfatShape v;
  v.sector_shift = b[108];
  const std::uint32_t sectors_per_cluster_shift = b[109];
  const std::uint32_t fats = b[110];
  if (v.sector_shift < 9 || v.sector_shift > 12)
    return damaged("bytes per sector not 512, 1024, 2048 or 4096");
  // This also bounds the cluster shift, which is a raw byte from the disk, before it is used to
  // shift anything. With 512-byte sectors (shift 9) it may be 16 at most.
  if (v.sector_shift + sectors_per_cluster_shift > 25)
    return damaged("clusters larger than 32 MiB");
  v.cluster_shift = v.sector_shift + sectors_per_cluster_shift;
  if (fats != 1 && fats != 2) return damaged("number of FATs not 1 or 2");
  if (b[105] != 1) return damaged("an exFAT revision other than 1.x");

  // A volume that claims more than its range is laid out as it claims, and read only inside the
  // range: never into the bytes that follow it.
  const std::uint64_t volume_length = le64(&b[72]);  // sectors
  if (volume_length < BOOT_REGION_SECTORS * 2)
    return damaged("a volume too small for its boot regions");
  // The range is shifted down to sectors instead of the length up to bytes. A range of 1 MiB with
  // 512-byte sectors holds 2048 sectors, so a claimed length of 4096 takes this branch and is read
  // only within the range.
  if (volume_length > range.length >> v.sector_shift) {
    // Its length in bytes may not fit in 64 bits; it is never formed.
    v.range = range;
    v.readable.range = range;
    v.readable.larger = larger_than(device, range, volume_length, 1u << v.sector_shift);
  } else {
    v.range = {range.start, volume_length << v.sector_shift};
    v.readable.range = v.range;
  }

  // The rest of the boot region after the sector already read (the checksum covers both).
  std::vector<std::uint8_t> region(BOOT_REGION_SECTORS << v.sector_shift);
  std::copy(b.begin(), b.end(), region.begin());
  if (!v.readable.range.holds(range.start, region.size()))
    return damaged("the boot region reaches past the end of its partition");
  if (!device.read(range.start + b.size(), std::span(region).subspan(b.size())))
    return damaged("the boot region cannot be read: " + device.error());
  // With 512-byte sectors the sum covers the first 5632 bytes, and the sector after them must
  // repeat it in all of its 128 words.
  const std::uint64_t checked = CHECKSUM_SECTOR << v.sector_shift;
  const std::uint32_t sum = exfat_boot_checksum(region.data(), checked);
  for (std::uint64_t at = checked; at < region.size(); at += 4)
    if (le32(&region[at]) != sum) return damaged("the boot region checksum does not match");

  // Held in 64 bits, so that the sums, products and shifts of these 32-bit fields below cannot
  // overflow.
  const std::uint64_t fat_offset = le32(&b[80]);
  const std::uint64_t fat_length = le32(&b[84]);
  const std::uint64_t heap_offset = le32(&b[88]);
  v.clusters = le32(&b[92]);
  v.root_cluster = le32(&b[96]);
  const std::uint16_t flags = le16(&b[106]);
  if (fat_offset < BOOT_REGION_SECTORS * 2) return damaged("a FAT inside the boot regions");
  if (fat_length == 0) return damaged("FAT length 0");
  if (fat_offset + fat_length * fats > heap_offset)
    return damaged("the FATs overlap the cluster heap");
  // Must come before the cluster count is checked, where the heap's offset is subtracted from the
  // volume's length.
  if (heap_offset > volume_length) return damaged("a cluster heap outside the volume");
  if (v.clusters == 0) return damaged("no clusters");
  if (v.clusters > MAX_CLUSTERS ||
      v.clusters > (volume_length - heap_offset) >> sectors_per_cluster_shift)
    return damaged("more clusters than the volume holds");
  // The FAT holds a 32-bit entry for every cluster, and the two reserved entries before them.
  if ((fat_length << v.sector_shift) < (std::uint64_t{v.clusters} + 2) * 4)
    return damaged("a FAT too small for the clusters");
  if (!v.valid_cluster(v.root_cluster))
    return damaged("a root directory cluster outside the volume");
  // With one FAT only index 0 exists, so a set flag is refused there.
  const std::uint64_t active = (flags & ACTIVE_FAT) != 0 ? 1 : 0;
  if (active >= fats) return damaged("an active FAT that does not exist");

  // Device offsets, not volume offsets: with a range at 1048576, 512-byte sectors, a FAT offset of
  // 128 and a FAT length of 64, the second FAT begins at 1048576 + 192 * 512 = 1146880.
  v.fat_offset = range.start + ((fat_offset + active * fat_length) << v.sector_shift);
  v.heap_offset = range.start + (heap_offset << v.sector_shift);
  v.dirty = (flags & VOLUME_DIRTY) != 0;
  Probe probe{Probe::VOLUME, "", 1u << v.sector_shift, ""};
  // A volume larger than its range is still reported as a volume, but carries the reason why
  // writes to it are refused.
  if (!v.readable.larger.empty()) probe.write_refused = damaged_reason(v.readable.larger);
  return {probe, v};
}

}  // namespace attrbyte::storage
