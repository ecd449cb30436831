// The MBR partition table: four primary entries in sector 0 of a disk.
//
// Entry i (1 to 4) is 16 bytes at 1BEh + 16 * (i - 1): +0 boot flag (00h or 80h), +1 CHS start,
// +4 type, +5 CHS end, +8 first sector (32 bits, little-endian), +12 sector count (32 bits); the
// signature 55h AAh at 1FEh. The CHS fields are ignored: every disk this program meets is
// addressed by LBA. Sectors are 512 bytes unless the disk's are larger: a block device says
// what its logical sectors are, and an image file is read in 4096-byte sectors only where its
// entries lead to a volume of 4096-byte sectors (see read_partition_table).
//
// An extended partition (type 05h, 0Fh or 85h) starts with an extended boot record (EBR) laid out
// as an MBR: its entry 1 is one logical partition, its start counted from this EBR; its entry 2,
// when in use, links to the next EBR, its start counted from the start of the extended partition.
// Logical partitions are numbered 5, 6, ... in chain order, as Linux numbers them; an EBR whose
// entry 1 is empty takes no number.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  ByteRange range(std::uint64_t sector_size = MBR_SECTOR_SIZE) const {
    return {std::uint64_t{first_sector} * sector_size, std::uint64_t{sector_count} * sector_size};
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

// At most this many EBRs in a chain, so that logical partitions are numbered 5 to 128.
inline constexpr int MAX_LOGICAL_PARTITIONS = 124;

// A logical partition, in the disk's sectors from the start of the device.
struct LogicalPartition {
  std::uint8_t type = 0;
  std::uint64_t first_sector = 0;
  std::uint64_t sector_count = 0;
};

struct ExtendedChain {
  std::string failure;  // why the chain is refused ("the chain of extended boot records loops")
  std::vector<LogicalPartition> logical;
};

// Follows the chain of EBRs of `extended`, an extended entry of the MBR, in sectors of
// `sector_size` bytes. A chain that loops, has a record outside its extended partition or without
// the signature, or more than MAX_LOGICAL_PARTITIONS records, is refused. A logical partition
// that reaches outside its extended partition is taken: it overlaps it, which the table reports.
ExtendedChain read_extended_chain(ImageDevice& device, const MbrEntry& extended,
                                  std::uint64_t sector_size = MBR_SECTOR_SIZE);

}  // namespace attrbyte::storage
