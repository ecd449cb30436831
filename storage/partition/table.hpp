// A device's partitions, whatever table lists them: MBR primaries 1 to 4 and logical partitions
// from 5, or GPT entries 1 to the array's count, numbered as `--drive X=PATH@N` takes them.
//
// Partitions that overlap make a damaged table that can still be read: each names the others it
// overlaps, so that what lies in either can be shown but never set (a write to one would change
// the other). An extended partition holds its own logical partitions, so it overlaps none of
// them; a logical partition that reaches outside it does overlap it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/device/image_device.hpp"
#include "storage/partition/gpt.hpp"

namespace attrbyte::storage {

// The highest partition number a drive can name: the entries of the largest GPT entry array
// read (1 MiB of 128-byte entries).
inline constexpr int MAX_PARTITION_NUMBER = static_cast<int>(MAX_GPT_ARRAY_BYTES / 128);
// An MBR's numbers end here: primaries 1 to 4, logical partitions 5 to 128.
inline constexpr int MAX_MBR_PARTITION_NUMBER = 128;
// At most this many of the partitions a partition overlaps are named; more are counted.
inline constexpr std::size_t MAX_OVERLAPS_NAMED = 8;

// What a file system finds at the start of a range.
struct Probe {
  enum Kind {
    NONE,     // none of its volumes: some other format, or nothing
    VOLUME,   // a volume whose boot record passed every check
    DAMAGED,  // its boot record, but one that fails a check; `reason` says which
  };
  Kind kind = NONE;
  std::string reason;             // for DAMAGED: "damaged volume: ..."
  std::uint32_t sector_size = 0;  // for VOLUME: the bytes of a sector, as its boot record says
  // For VOLUME: why it may be shown but not set ("damaged volume: the volume is larger than its
  // partition ..."), or "".
  std::string write_refused;
};
using VolumeProbe = std::function<Probe(ImageDevice&, const ByteRange&)>;

struct Partition {
  int number = 0;
  std::uint64_t first_sector = 0;  // in the table's sectors
  std::uint64_t sector_count = 0;
  std::uint32_t sector_size = 512;
  bool empty = false;
  bool extended = false;  // an MBR extended partition: it holds the chain, not a volume
  int extended_in = 0;    // a logical partition: the number of its extended partition
  std::uint8_t mbr_type = 0;
  Guid gpt_type{};
  std::string name;  // GPT only
  // The numbers of the partitions this one overlaps, in order, at most MAX_OVERLAPS_NAMED of
  // them, and how many there are.
  std::vector<int> overlaps;
  std::size_t overlap_count = 0;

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

// "damaged partition table: partitions 1 and 2 overlap" (or "partition 1 overlaps partitions 2
// and 3", "partition 1 overlaps 40 others: 2, 3, ..."); "" when `p` overlaps none.
std::string overlap_reason(const Partition& p);

// No table (NONE) when sector 0 is no MBR. A protective MBR leads to the GPT; an MBR's extended
// partitions are followed to their logical partitions. The MBR counts sectors of the device's
// logical size where the device knows it (a block device); an image file carries none, and its
// entries are read as 512-byte sectors unless, so read, `probe` finds no volume in any partition
// while in 4096-byte sectors it finds one whose boot record says 4096 bytes a sector. Without a
// probe, 512.
PartitionTable read_partition_table(ImageDevice& device, const VolumeProbe& probe = {});

}  // namespace attrbyte::storage
