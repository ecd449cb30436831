// A device's partitions, whatever table lists them: MBR primaries 1 to 4 and logical partitions
// from 5, or GPT entries 1 to the array's count, numbered as `--drive X=PATH@N` takes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/device/image_device.hpp"
#include "storage/partition/gpt.hpp"

namespace attrbyte::storage {

// The highest partition number a drive can name (GPT entry 128, or MBR logical partition 128).
inline constexpr int MAX_PARTITION_NUMBER = 128;

struct Partition {
  int number = 0;
  std::uint64_t first_sector = 0;  // in the table's sectors
  std::uint64_t sector_count = 0;
  std::uint32_t sector_size = 512;
  bool empty = false;
  bool extended = false;  // an MBR extended partition: it holds the chain, not a volume
  std::uint8_t mbr_type = 0;
  Guid gpt_type{};
  std::string name;  // GPT only

  // Its bytes; a range that cannot be expressed in 64 bits lies wholly past any device.
  ByteRange range() const;
};

struct PartitionTable {
  enum Scheme { NONE, MBR, GPT };
  Scheme scheme = NONE;
  std::string failure;  // "damaged partition table: ..." when the table is refused, or ""
  std::uint32_t sector_size = 512;
  std::vector<Partition> partitions;  // in number order; empty entries too

  // The partition numbered `number`, or nullptr when the table has no such entry.
  const Partition* find(int number) const;
};

// No table (NONE) when sector 0 is no MBR. A protective MBR leads to the GPT; an MBR's extended
// partitions are followed to their logical partitions.
PartitionTable read_partition_table(ImageDevice& device);

}  // namespace attrbyte::storage
