#include "storage/partition/table.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "storage/partition/mbr.hpp"

namespace attrbyte::storage {

namespace {

constexpr std::uint32_t LARGE_SECTOR = 4096;

// Both lie in use and share a byte; an extended partition and a logical partition wholly inside
// it, its own, do not count.
bool overlap(const Partition& a, const Partition& b) {
  const ByteRange ra = a.range();
  const ByteRange rb = b.range();
  if (ra.length == 0 || rb.length == 0) return false;
  if (ra.start >= rb.end() || rb.start >= ra.end()) return false;
  for (const auto& [outer, inner] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    if (outer->extended && inner->extended_in == outer->number) {
      const ByteRange o = outer->range();
      const ByteRange i = inner->range();
      if (o.holds(i.start, i.length)) return false;
    }
  }
  return true;
}

// Each partition in use learns which others it overlaps. Quadratic, but only in the partitions in
// use; those sorted by start, a partition is compared only with those that start before its end.
void find_overlaps(std::vector<Partition>& partitions) {
  std::vector<Partition*> used;
  for (Partition& p : partitions)
    if (!p.empty && p.sector_count != 0) used.push_back(&p);
  std::sort(used.begin(), used.end(), [](const Partition* a, const Partition* b) {
    return a->range().start < b->range().start;
  });
  auto note = [](Partition& p, int other) {
    ++p.overlap_count;
    if (p.overlaps.size() < MAX_OVERLAPS_NAMED) p.overlaps.push_back(other);
  };
  for (std::size_t i = 0; i < used.size(); ++i) {
    const std::uint64_t end = used[i]->range().end();
    for (std::size_t j = i + 1; j < used.size() && used[j]->range().start < end; ++j) {
      if (!overlap(*used[i], *used[j])) continue;
      note(*used[i], used[j]->number);
      note(*used[j], used[i]->number);
    }
  }
  for (Partition& p : partitions)
    std::sort(p.overlaps.begin(), p.overlaps.end());
}

// The GPT behind a protective MBR.
PartitionTable gpt_table(ImageDevice& device) {
  PartitionTable table;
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

// The MBR's primaries and logical partitions, in sectors of `sector_size` bytes.
PartitionTable mbr_table(ImageDevice& device, const MbrTable& mbr, std::uint32_t sector_size) {
  PartitionTable table;
  table.scheme = PartitionTable::MBR;
  table.sector_size = sector_size;
  for (int i = 0; i < 4; ++i) {
    const MbrEntry& e = mbr.entries[static_cast<std::size_t>(i)];
    Partition p;
    p.number = i + 1;
    p.sector_size = sector_size;
    p.empty = e.empty();
    p.extended = e.extended();
    p.mbr_type = e.type;
    p.first_sector = e.first_sector;
    p.sector_count = e.sector_count;
    table.partitions.push_back(p);
  }
  int next = 5;
  for (int i = 0; i < 4; ++i) {
    const MbrEntry& e = mbr.entries[static_cast<std::size_t>(i)];
    if (e.empty() || !e.extended()) continue;
    const ExtendedChain chain = read_extended_chain(device, e, sector_size);
    if (!chain.failure.empty()) {
      table.failure = "damaged partition table: " + chain.failure;
      return table;
    }
    for (const LogicalPartition& l : chain.logical) {
      Partition p;
      p.number = next++;
      p.sector_size = sector_size;
      p.extended_in = i + 1;
      p.mbr_type = l.type;
      p.first_sector = l.first_sector;
      p.sector_count = l.sector_count;
      table.partitions.push_back(p);
    }
    if (next > MAX_MBR_PARTITION_NUMBER + 1) {
      table.failure = "damaged partition table: more than " +
                      std::to_string(MAX_MBR_PARTITION_NUMBER) + " partitions";
      return table;
    }
  }
  return table;
}

// Whether a partition of `table` that can hold a volume holds one `probe` finds; with `sized`,
// only a volume whose sectors are that many bytes counts, and a damaged one does not.
bool leads_to_volume(ImageDevice& device, const PartitionTable& table, const VolumeProbe& probe,
                     std::uint32_t sized = 0) {
  if (!table.failure.empty()) return false;
  for (const Partition& p : table.partitions) {
    if (p.empty || p.extended) continue;
    const ByteRange range = p.range();
    if (!device.whole().holds(range.start, range.length)) continue;
    const Probe found = probe(device, range);
    if (sized == 0 ? found.kind != Probe::NONE
                   : found.kind == Probe::VOLUME && found.sector_size == sized)
      return true;
  }
  return false;
}

}  // namespace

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

std::string overlap_reason(const Partition& p) {
  if (p.overlap_count == 0) return "";
  std::string reason = "damaged partition table: ";
  if (p.overlap_count == 1) {
    const int a = std::min(p.number, p.overlaps[0]);
    const int b = std::max(p.number, p.overlaps[0]);
    return reason + "partitions " + std::to_string(a) + " and " + std::to_string(b) + " overlap";
  }
  reason += "partition " + std::to_string(p.number) + " overlaps ";
  if (p.overlap_count > p.overlaps.size()) {
    reason += std::to_string(p.overlap_count) + " others: ";
    for (int other : p.overlaps)
      reason += std::to_string(other) + ", ";
    return reason + "...";
  }
  reason += "partitions ";
  for (std::size_t i = 0; i < p.overlaps.size(); ++i) {
    if (i != 0) reason += i + 1 == p.overlaps.size() ? " and " : ", ";
    reason += std::to_string(p.overlaps[i]);
  }
  return reason;
}

PartitionTable read_partition_table(ImageDevice& device, const VolumeProbe& probe) {
  const std::optional<MbrTable> mbr = read_mbr(device);
  if (!mbr) return {};
  PartitionTable table;
  if (mbr->protective()) {
    table = gpt_table(device);
  } else if (device.logical_sector_size() != 0) {
    table = mbr_table(device, *mbr, device.logical_sector_size());
  } else {
    // An image file: 512-byte sectors, unless only 4096-byte ones lead to a volume of their own
    // size (a disk of 4096-byte sectors copied to a file), as fdisk -b 4096 reads it.
    table = mbr_table(device, *mbr, MBR_SECTOR_SIZE);
    if (probe && !leads_to_volume(device, table, probe)) {
      PartitionTable large = mbr_table(device, *mbr, LARGE_SECTOR);
      if (leads_to_volume(device, large, probe, LARGE_SECTOR)) table = std::move(large);
    }
  }
  if (table.failure.empty()) find_overlaps(table.partitions);
  return table;
}

}  // namespace attrbyte::storage
