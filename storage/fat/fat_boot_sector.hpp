// The boot sector of a FAT12, FAT16 or FAT32 volume and the shape it gives the volume.
//
// The BIOS parameter block (little-endian) at the start of the volume's range: 11 bytes per
// sector, 13 sectors per cluster, 14 reserved sectors, 16 number of FATs, 17 root entries, 19 total
// sectors (16 bits; 0: use 32), 21 media, 22 FAT size (16 bits; 0 on FAT32), 32 total sectors (32
// bits); FAT32 only: 36 FAT size, 40 extended flags, 42 version, 44 root cluster. 55h AAh at 510.
// The type follows from the cluster count alone (under 4085 FAT12, under 65525 FAT16, else
// FAT32), never from the type text at 54 or 82; a BPB whose shape disagrees with it is refused.
#pragma once

#include <cstdint>

#include "storage/device/image_device.hpp"
#include "storage/partition/locate.hpp"

namespace attrbyte::storage {

enum class FatType { FAT12, FAT16, FAT32 };

// The volume's shape, from a boot sector that passed every check. Every region it names lies
// inside `range`; only `readable` of it lies inside the device, all of it unless the volume is
// larger than its partition.
struct FatShape {
  ByteRange range;  // of the whole volume: its total sectors
  ReadableBytes readable;
  FatType type = FatType::FAT12;
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t sectors_per_cluster = 0;
  std::uint32_t root_entries = 0;       // FAT12/16: entries of the fixed root region
  std::uint32_t first_data_sector = 0;  // from the volume's start
  std::uint32_t clusters = 0;           // N: clusters 2 .. N+1 exist
  std::uint32_t root_cluster = 0;       // FAT32: the first cluster of the root's chain
  std::uint64_t fat_offset = 0;         // device offset of the FAT that is read (the active one)
  std::uint64_t root_offset = 0;        // FAT12/16: device offset of the fixed root region

  std::uint64_t cluster_bytes() const {
    return std::uint64_t{bytes_per_sector} * sectors_per_cluster;
  }
  // Device offset of cluster `cluster`, which must be valid.
  std::uint64_t cluster_offset(std::uint32_t cluster) const {
    return range.start +
           (std::uint64_t{first_data_sector} + std::uint64_t{cluster - 2} * sectors_per_cluster) *
               bytes_per_sector;
  }
  bool valid_cluster(std::uint32_t c) const { return c >= 2 && c <= clusters + 1; }
};

struct FatBootSector {
  Probe probe;  // VOLUME, with `shape` filled; DAMAGED with the failed check; NONE
  FatShape shape;
};

// Reads and checks the boot sector at the start of `range`. A sector without the jump and the
// signature, or one of NTFS or exFAT (which share both), is no FAT boot sector (NONE); any other
// that fails a check is a damaged FAT volume: it is refused, not taken for something else. A volume
// longer than `range` is a volume to show but not to set (the probe's write_refused says "larger
// than its partition", or "than the image" when `range` is the whole device), read only inside
// `range`.
FatBootSector read_fat_boot_sector(ImageDevice& device, const ByteRange& range);

}  // namespace attrbyte::storage
