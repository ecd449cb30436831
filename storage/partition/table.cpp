#include "storage/partition/table.hpp"

#include <limits>
#include <optional>

#include "storage/partition/mbr.hpp"

namespace attrbyte::storage {

ByteRange Partition::range() const {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  if (first_sector > MAX / sector_size || sector_count > MAX / sector_size ||
      first_sector * sector_size > MAX - sector_count * sector_size)
    return {MAX, MAX};
  return {first_sector * sector_size, sector_count * sector_size};
}

const Partition* PartitionTable::find(int number) const {
  for (const Partition& p : partitions)
    if (p.number == number) return &p;
  return nullptr;
}

PartitionTable read_partition_table(ImageDevice& device) {
  PartitionTable table;
  const std::optional<MbrTable> mbr = read_mbr(device);
  if (!mbr) return table;
  if (mbr->protective()) {
    table.scheme = PartitionTable::GPT;
    GptTable gpt = read_gpt(device);
    if (!gpt.failure.empty()) {
      table.failure = "damaged partition table: " + gpt.failure;
      return table;
    }
    table.sector_size = gpt.sector_size;
    int number = 0;
    for (GptEntry& e : gpt.entries) {
      Partition p;
      p.number = ++number;
      p.sector_size = gpt.sector_size;
      p.empty = e.empty();
      p.gpt_type = e.type;
      p.name = std::move(e.name);
      if (!p.empty) {
        p.first_sector = e.first_lba;
        // last >= first was checked; the whole 64-bit range is one sector short of wrapping.
        p.sector_count = e.last_lba - e.first_lba + 1;
        if (p.sector_count == 0) p.sector_count = std::numeric_limits<std::uint64_t>::max();
      }
      table.partitions.push_back(std::move(p));
    }
    return table;
  }

  table.scheme = PartitionTable::MBR;
  for (int i = 0; i < 4; ++i) {
    const MbrEntry& e = mbr->entries[static_cast<std::size_t>(i)];
    Partition p;
    p.number = i + 1;
    p.empty = e.empty();
    p.extended = e.extended();
    p.mbr_type = e.type;
    p.first_sector = e.first_sector;
    p.sector_count = e.sector_count;
    table.partitions.push_back(p);
  }
  int next = 5;
  for (const MbrEntry& e : mbr->entries) {
    if (e.empty() || !e.extended()) continue;
    const ExtendedChain chain = read_extended_chain(device, e, next);
    if (!chain.failure.empty()) {
      table.failure = "damaged partition table: " + chain.failure;
      return table;
    }
    for (const LogicalPartition& l : chain.logical) {
      Partition p;
      p.number = next++;
      p.mbr_type = l.type;
      p.first_sector = l.first_sector;
      p.sector_count = l.sector_count;
      table.partitions.push_back(p);
    }
    if (next > MAX_PARTITION_NUMBER + 1) {
      table.failure = "damaged partition table: more than " + std::to_string(MAX_PARTITION_NUMBER) +
                      " partitions";
      return table;
    }
  }
  return table;
}

}  // namespace attrbyte::storage
