/*
 * Probes each partition's range for a file system and builds the listing as one string before any
 * of it is printed. A table that cannot be read gives a failure text instead, and a device without
 * a table is probed as a single range. Names from the disk stay raw in that string; the printing
 * step escapes them as it cuts the string back into lines, so it depends on the newline that ends
 * each one.
 */
#include "program/partition_list.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "command/attribute_command.hpp"
#include "program/printable.hpp"
#include "storage/device/open_disk.hpp"
#include "storage/exfat/exfat_boot_sector.hpp"
#include "storage/fat/fat_boot_sector.hpp"
#include "storage/image/image_volume.hpp"
#include "storage/ntfs/ntfs_boot_sector.hpp"
#include "storage/partition/contents.hpp"
#include "storage/partition/table.hpp"

namespace attrbyte::program {

namespace {

using storage::ByteRange;
using storage::ImageDevice;

// What a range holds, in a few words without an article: "FAT16", "exFAT", "ext4 file system".
std::string what_it_holds(ImageDevice& device, const ByteRange& range) {
  // The range comes from the table on the disk, which may claim more than the image has, so this
  // is settled before any probe reads from it.
  if (!device.whole().holds(range.start, range.length)) return "reaches past the end of the image";
  // "FAT16", or "FAT16, damaged volume: the volume is larger than its partition (...)".
  auto volume = [](const std::string& name, const storage::Probe& probe) {
    return probe.write_refused.empty() ? name : name + ", " + probe.write_refused;
  };
  const storage::FatBootSector boot = storage::read_fat_boot_sector(device, range);
  if (boot.probe.kind == storage::Probe::VOLUME) {
    switch (boot.shape.type) {
      case storage::FatType::FAT12: return volume("FAT12", boot.probe);
      case storage::FatType::FAT16: return volume("FAT16", boot.probe);
      case storage::FatType::FAT32: return volume("FAT32", boot.probe);
    }
  }
  // A damaged FAT volume ends the search just as a good one does: the exFAT probe, and the NTFS
  // probe after it, run only when the one before found neither.
  if (boot.probe.kind == storage::Probe::DAMAGED) return "FAT, " + boot.probe.reason;
  const storage::ExfatBootSector exfat = storage::read_exfat_boot_sector(device, range);
  if (exfat.probe.kind == storage::Probe::VOLUME) return volume("exFAT", exfat.probe);
  if (exfat.probe.kind == storage::Probe::DAMAGED) return "exFAT, " + exfat.probe.reason;
  const storage::NtfsBootSector ntfs = storage::read_ntfs_boot_sector(device, range);
  if (ntfs.probe.kind == storage::Probe::VOLUME) return volume("NTFS", ntfs.probe);
  if (ntfs.probe.kind == storage::Probe::DAMAGED) return "NTFS, " + ntfs.probe.reason;
  std::string contents = storage::recognise_contents(device, range);
  if (contents.empty())
    return storage::starts_blank(device, range) ? "nothing (its first sectors are zero)"
                                                : "nothing recognised";
  // The blank is part of the article, so "an ext4 file system" does not match "a " and becomes
  // "ext4 file system" through "an ".
  for (const char* article : {"a ", "an "}) {
    const std::string a(article);
    if (contents.compare(0, a.size(), a) == 0) return contents.substr(a.size());
  }
  return contents;
}

std::string hex_byte(std::uint8_t b) {
  // Two digits and the terminating null fit, since a byte never needs more than two: 0x0E gives
  // "0E".
  char text[4];
  std::snprintf(text, sizeof text, "%02X", b);
  return text;
}

}  // namespace

PartitionListing list_partitions(ImageDevice& device) {
  PartitionListing listing;
  // The probe the drives use, so that the sector size is the one a drive's @N reads.
  const storage::PartitionTable table =
      storage::read_partition_table(device, storage::probe_image_volume);
  // The caller tells a refusal from a listing by `failure` alone; `lines` is still empty here.
  if (!table.failure.empty()) {
    listing.failure = table.failure;
    return listing;
  }
  if (table.scheme == storage::PartitionTable::NONE) {
    listing.lines =
        "no partition table; the whole image holds " + what_it_holds(device, device.whole()) + "\n";
    return listing;
  }
  for (const storage::Partition& p : table.partitions) {
    // The number printed is the table's own and no running count, so a skipped entry leaves a gap
    // in the numbering.
    if (p.empty) continue;
    std::string line = std::to_string(p.number) + ": start " + std::to_string(p.first_sector) +
                       ", " + std::to_string(p.sector_count) + " sectors of " +
                       std::to_string(p.sector_size) + " bytes, type ";
    if (table.scheme == storage::PartitionTable::MBR) {
      line += hex_byte(p.mbr_type) + "h";
      // An extended partition is a container for logical partitions and not a volume, so its line
      // ends here and its range is not probed.
      if (p.extended) {
        listing.lines += line + " (extended)\n";
        continue;
      }
    } else {
      line += storage::guid_text(p.gpt_type);
      const std::string short_name = storage::gpt_type_name(p.gpt_type);
      if (!short_name.empty()) line += " (" + short_name + ")";
      line += ", name \"" + p.name + "\"";
    }
    listing.lines += line + ", " + what_it_holds(device, p.range()) + "\n";
  }
  // Tested before the overlap lines are added, so that it tells whether any partition was listed.
  if (listing.lines.empty()) listing.lines = "no partitions in the table\n";
  // Each pair that overlaps once, after the partitions, as fdisk reports them.
  for (const storage::Partition& p : table.partitions) {
    for (int other : p.overlaps) {
      // When partitions 1 and 3 name each other, the pair is printed at 1 and skipped at 3.
      if (other < p.number) continue;
      listing.lines += "damaged partition table: partitions " + std::to_string(p.number) + " and " +
                       std::to_string(other) + " overlap\n";
    }
    // The list of overlaps may be shorter than their count; one more line then speaks for the
    // partition as a whole.
    if (p.overlap_count > p.overlaps.size()) listing.lines += storage::overlap_reason(p) + "\n";
  }
  return listing;
}

int list_image_partitions(const std::string& image, std::FILE* out, std::FILE* err) {
  auto refuse = [&](const std::string& reason) {
    std::fprintf(err, "attrbyte: %s: %s\n", printable(image).c_str(), printable(reason).c_str());
    return command::EXIT_REFUSED;
  };
  struct stat st {};
  // A name that stat() cannot find is not refused here: it goes on to open_disk(), whose error is
  // then the reason given.
  if (::stat(image.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    return refuse("not an image or a block device");
  storage::OpenedDisk disk = storage::open_disk(image, storage::FileImage::Access::READ);
  if (!disk.device) return refuse(disk.error);
  for (const std::string& warning : disk.warnings)
    std::fprintf(err, "attrbyte: warning: %s\n", printable(warning).c_str());
  const PartitionListing listing = list_partitions(*disk.device);
  if (!listing.failure.empty()) return refuse(listing.failure);
  // Each line whole, names from the disk made safe for a terminal.
  for (std::size_t start = 0; start < listing.lines.size();) {
    // The newline must be there: without one, `end` would be npos, `end + 1` would wrap to 0 and
    // the loop would start over from the first line.
    const std::size_t end = listing.lines.find('\n', start);
    // The newline is left out of the text passed to printable(), which would turn it into \x0A.
    std::fprintf(out, "%s\n", printable(listing.lines.substr(start, end - start)).c_str());
    start = end + 1;
  }
  return command::EXIT_DONE;
}

}  // namespace attrbyte::program
