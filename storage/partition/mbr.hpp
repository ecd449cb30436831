// The MBR partition table: four primary entries in sector 0 of a disk.
//
// Entry i (1 to 4) is 16 bytes at 1BEh + 16 * (i - 1): +0 boot flag (00h or 80h), +1 CHS start,
// +4 type, +5 CHS end, +8 first sector (32 bits, little-endian), +12 sector count (32 bits); the
// signature 55h AAh at 1FEh. The CHS fields are ignored: every disk this program meets is
// addressed by LBA. Sectors are 512 bytes here; disks with 4096-byte logical sectors are not read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "storage/device/image_device.hpp"

namespace attrbyte::storage {

inline constexpr std::uint64_t MBR_SECTOR_SIZE = 512;
inline constexpr std::uint8_t MBR_TYPE_PROTECTIVE = 0xEE;  // a GPT disk's MBR

struct MbrEntry {
  std::uint8_t boot_flag = 0;
  std::uint8_t type = 0;
  std::uint32_t first_sector = 0;
  std::uint32_t sector_count = 0;

  bool empty() const { return type == 0 || sector_count == 0; }
  // An extended partition holds a chain of logical partitions, not a volume.
  bool extended() const { return type == 0x05 || type == 0x0F || type == 0x85; }
  ByteRange range() const {
    return {std::uint64_t{first_sector} * MBR_SECTOR_SIZE,
            std::uint64_t{sector_count} * MBR_SECTOR_SIZE};
  }
};

struct MbrTable {
  std::array<MbrEntry, 4> entries;  // entries[0] is partition 1

  // A protective MBR: the disk's real table is a GPT.
  bool protective() const;
};

// The table in sector 0, when that sector is one: the signature, every boot flag 00h or 80h, and
// at least one entry in use. A FAT boot sector of a volume without partitions carries the
// signature too, but its table area is zero (or boot code, whose bytes rarely pass as four flags).
std::optional<MbrTable> read_mbr(ImageDevice& device);

}  // namespace attrbyte::storage
