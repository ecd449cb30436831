#include "storage/partition/locate.hpp"

#include <optional>

#include "machine/dos_services.hpp"
#include "storage/partition/contents.hpp"
#include "storage/partition/table.hpp"

namespace attrbyte::storage {

namespace {

Located refused(std::string reason) {
  Located located;
  located.status = Status::fail(DOS_GENERAL_FAILURE, std::move(reason));
  return located;
}

// The volume `found` at `range`: shown, and set unless `write_refused` (the partition's own
// reason, which comes first) or the probe's says why not.
Located found_at(const ByteRange& range, int partition, const Probe& found,
                 const std::string& write_refused) {
  Located located;
  located.range = range;
  located.partition = partition;
  for (const std::string* why : {&write_refused, &found.write_refused}) {
    if (why->empty()) continue;
    if (located.write_refused.empty()) located.write_refused = *why;
    located.warnings.push_back(*why + "; the drive is shown, but nothing on it can be set");
  }
  return located;
}

std::string numbered(int partition) {
  return "partition " + std::to_string(partition);
}

// The reason for a range that holds none of the file system's volumes, from what it holds.
std::string holds_none(ImageDevice& device, const ByteRange& range, std::string_view file_system,
                       int partition) {
  const std::string contents = recognise_contents(device, range);
  const bool blank = contents.empty() && starts_blank(device, range);
  if (partition == 0) {
    if (blank) return "an empty image";
    std::string reason = "not a " + std::string(file_system) + " volume";
    return contents.empty() ? reason : reason + ": it holds " + contents;
  }
  std::string reason = numbered(partition) + " holds no " + std::string(file_system) + " volume";
  if (!contents.empty()) return reason + ": it holds " + contents;
  return blank ? reason + ": its first sectors are zero" : reason;
}

}  // namespace

Located locate_volume(ImageDevice& device, int partition, std::string_view file_system,
                      const VolumeProbe& probe) {
  if (partition < 0 || partition > MAX_PARTITION_NUMBER)
    return refused("partitions are numbered 1 to " + std::to_string(MAX_PARTITION_NUMBER));
  const ByteRange whole = device.whole();
  std::optional<Probe> bare;
  if (partition == 0) {
    bare = probe(device, whole);
    // A bare volume that claims more than the device holds is taken only where no partition
    // table is found: its boot sector may be a disk's boot code that passes for one.
    if (bare->kind == Probe::VOLUME && bare->write_refused.empty())
      return found_at(whole, 0, *bare, "");
    // A file system of another kind over the whole device: its boot code could pass for a table.
    const std::string contents = recognise_contents(device, whole);
    if (bare->kind == Probe::NONE && !contents.empty() && contents != GPT_CONTENTS)
      return refused(holds_none(device, whole, file_system, 0));
  }
  const PartitionTable table = read_partition_table(device, probe);
  if (!table.failure.empty()) return refused(table.failure);
  if (table.scheme == PartitionTable::NONE) {
    if (partition != 0) return refused("the image has no partition table");
    if (bare->kind == Probe::VOLUME) return found_at(whole, 0, *bare, "");
    if (bare->kind == Probe::DAMAGED) return refused(bare->reason);
    return refused(holds_none(device, whole, file_system, 0));
  }

  // One entry as a candidate: its range, or the reason it is refused.
  auto examine = [&](const Partition& entry, bool named) -> std::optional<Located> {
    const int number = entry.number;
    if (entry.empty) {
      if (named) return refused(numbered(number) + " is empty");
      return std::nullopt;
    }
    if (entry.extended) {
      if (named) {
        return refused(numbered(number) + " holds no " + std::string(file_system) +
                       " volume: it is an extended partition");
      }
      return std::nullopt;
    }
    const ByteRange range = entry.range();
    if (!whole.holds(range.start, range.length))
      return refused(damaged_reason(numbered(number) + " reaches past the end of the image"));
    const Probe found = probe(device, range);
    if (found.kind == Probe::VOLUME) return found_at(range, number, found, overlap_reason(entry));
    if (found.kind == Probe::DAMAGED) return refused(found.reason);
    if (named) return refused(holds_none(device, range, file_system, number));
    return std::nullopt;
  };

  if (partition != 0) {
    const Partition* entry = table.find(partition);
    if (entry == nullptr) return refused("there is no " + numbered(partition));
    return *examine(*entry, true);
  }
  for (const Partition& entry : table.partitions)
    if (auto located = examine(entry, false)) return *located;
  return refused("no partition holds a " + std::string(file_system) + " volume");
}

Status ReadableBytes::read(ImageDevice& device, std::uint64_t offset,
                           std::span<std::uint8_t> out) const {
  if (!range.holds(offset, out.size())) {
    // Only a volume larger than its range names bytes outside it: every other region was checked
    // to lie inside.
    if (larger.empty()) return damaged_volume("a read outside the volume");
    return damaged_volume(larger + "; what this file needs lies beyond it");
  }
  if (!device.read(offset, out)) return unreadable_image(device.error());
  return Status::ok();
}

std::string larger_than(ImageDevice& device, const ByteRange& range, std::uint64_t sectors,
                        std::uint32_t sector_size) {
  const bool whole = range == device.whole();
  return std::string("the volume is larger than ") + (whole ? "the image" : "its partition") +
         " (" + std::to_string(sectors) + " sectors of " + std::to_string(sector_size) +
         " bytes in " + std::to_string(range.length / sector_size) + ")";
}

}  // namespace attrbyte::storage
