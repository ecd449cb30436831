// Whether a range holds an NTFS volume: its boot sector read and checked by the program itself,
// so that a partition can be chosen, listed and refused without libntfs-3g (which a build may
// lack) and before the library trusts anything of it.
#pragma once

#include <cstdint>

#include "storage/device/image_device.hpp"
#include "storage/partition/locate.hpp"

namespace attrbyte::storage {

struct NtfsBootSector {
  Probe probe;  // VOLUME with the fields below; DAMAGED with the failed check; NONE
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t cluster_bytes = 0;
  // The sectors the boot sector counts (the backup sector after), or the range's length when it
  // counts more than the range holds.
  std::uint64_t volume_bytes = 0;
};

// The OEM name "NTFS    " at byte 3 makes the range an NTFS volume's; then the sector and cluster
// sizes must be ones NTFS uses, the $MFT and its mirror must lie inside the volume, and the sector
// must end with 55h AAh. A volume larger than the range is a volume whose probe refuses its sets.
NtfsBootSector read_ntfs_boot_sector(ImageDevice& device, const ByteRange& range);

}  // namespace attrbyte::storage
