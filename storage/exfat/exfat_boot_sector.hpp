// The boot region of an exFAT volume and the shape it gives the volume.
//
// The main boot region is the volume's first 12 sectors: the boot sector (sector 0), eight
// extended boot sectors, an OEM parameter sector, a reserved one, and sector 11, which holds the
// region's checksum repeated as 32-bit words. The boot sector's fields (little-endian): 0 jump
// EBh 76h 90h, 3 "EXFAT   ", 11 to 63 zero, 64 PartitionOffset (8), 72 VolumeLength (8, in
// sectors), 80 FatOffset, 84 FatLength, 88 ClusterHeapOffset (sectors, 4 each), 92 ClusterCount,
// 96 FirstClusterOfRootDirectory, 100 VolumeSerialNumber, 104 FileSystemRevision (2: minor, then
// major), 106 VolumeFlags (2), 108 BytesPerSectorShift, 109 SectorsPerClusterShift, 110
// NumberOfFats, 111 DriveSelect, 112 PercentInUse, 510 55h AAh.
#pragma once

#include <cstdint>

#include "storage/device/image_device.hpp"
#include "storage/partition/locate.hpp"

namespace attrbyte::storage {

// The volume's shape, from a boot region that passed every check. Every region it names lies
// inside `range`; only `readable` of it lies inside the device, all of it unless the volume is
// larger than its partition.
struct ExfatShape {
  ByteRange range;  // of the whole volume: VolumeLength sectors from the boot sector (when it is
                    // larger than its partition, the partition's)
  ReadableBytes readable;
  std::uint32_t sector_shift = 9;
  std::uint32_t cluster_shift = 9;  // bytes per cluster as a shift: sector and cluster shifts
  std::uint32_t clusters = 0;       // ClusterCount: clusters 2 .. clusters + 1 exist
  std::uint32_t root_cluster = 0;
  std::uint64_t fat_offset = 0;   // device offset of the active FAT
  std::uint64_t heap_offset = 0;  // device offset of cluster 2
  bool dirty = false;             // VolumeFlags' VolumeDirty: not cleanly unmounted

  std::uint64_t sector_bytes() const { return std::uint64_t{1} << sector_shift; }
  std::uint64_t cluster_bytes() const { return std::uint64_t{1} << cluster_shift; }
  bool valid_cluster(std::uint64_t c) const { return c >= 2 && c <= std::uint64_t{clusters} + 1; }
  // Device offset of cluster `cluster`, which must be valid.
  std::uint64_t cluster_offset(std::uint32_t cluster) const {
    return heap_offset + (std::uint64_t{cluster - 2} << cluster_shift);
  }
};

struct ExfatBootSector {
  Probe probe;  // VOLUME, with `shape` filled; DAMAGED with the failed check; NONE
  ExfatShape shape;
};

// The boot region's checksum over `region` (sectors 0 to 10), VolumeFlags (106, 107) and
// PercentInUse (112) left out, as those change while the volume is in use.
std::uint32_t exfat_boot_checksum(const std::uint8_t* region, std::uint64_t size);

// Reads and checks the boot region at the start of `range`. A sector without "EXFAT   " at 3 is
// no exFAT boot sector (NONE); one with it that fails a check is a damaged exFAT volume. A volume
// longer than `range` is a volume to show but not to set (the probe's write_refused says "larger
// than its partition", or "than the image" when `range` is the whole device), read only inside
// `range`.
ExfatBootSector read_exfat_boot_sector(ImageDevice& device, const ByteRange& range);

}  // namespace attrbyte::storage
