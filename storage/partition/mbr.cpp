/*
 * Decodes the table in sector 0 and walks the linked records of an extended partition, using
 * parse_entry for both because they share a layout. read_mbr only decides whether sector 0 is a
 * table, so it gives no reason when it is not. read_extended_chain starts from an entry already
 * known to be extended and reports what stops it in failure; partitions gathered before that stay
 * in logical, so failure must be tested first.
 */
#include "storage/partition/mbr.hpp"
#include "storage/device/little_endian.hpp"

#include <algorithm>
#include <set>

namespace attrbyte::storage {

namespace {

constexpr std::uint64_t SIGNATURE = 0x1FE;
constexpr std::uint64_t FIRST_ENTRY = 0x1BE;

void parse_entry(const std::uint8_t* e, MbrEntry& entry) {
  entry.boot_flag = e[0];
  entry.type = e[4];
  entry.first_sector = le32(&e[8]);
  entry.sector_count = le32(&e[12]);
}

}  // namespace

// One such entry is enough: an MBR that lists other partitions beside it is still read through its
// GPT.
bool MbrTable::protective() const {
  return std::any_of(entries.begin(), entries.end(),
                     [](const MbrEntry& e) { return e.type == MBR_TYPE_PROTECTIVE; });
}

std::optional<MbrTable> read_mbr(ImageDevice& device) {
  std::array<std::uint8_t, MBR_SECTOR_SIZE> sector{};
  if (!device.read(0, sector) || sector[SIGNATURE] != 0x55 || sector[SIGNATURE + 1] != 0xAA)
    return std::nullopt;
  MbrTable table;
  bool used = false;
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    MbrEntry& entry = table.entries[i];
    parse_entry(&sector[FIRST_ENTRY + 16 * i], entry);
    // Unused entries are checked too, since a stray flag suggests boot code rather than a table.
    if (entry.boot_flag != 0x00 && entry.boot_flag != 0x80) return std::nullopt;
    used = used || !entry.empty();
  }
  if (!used) return std::nullopt;
  return table;
}

ExtendedChain read_extended_chain(ImageDevice& device, const MbrEntry& extended,
                                  std::uint64_t sector_size) {
  ExtendedChain chain;
  const std::uint64_t start = extended.first_sector;  // in sectors; 32 bits each, so no wrap
  const std::uint64_t count = extended.sector_count;
  // Checked once for the whole chain: each link below is less than count, so every EBR read starts
  // inside the device.
  if ((start + count) * sector_size > device.size()) {
    chain.failure = "the extended partition reaches past the end of the image";
    return chain;
  }
  std::set<std::uint64_t> visited;
  std::uint64_t link = 0;  // the next EBR, from the start of the extended partition
  for (;;) {
    if (link >= count) {
      chain.failure = "an extended boot record lies outside its extended partition";
      return chain;
    }
    const std::uint64_t ebr = start + link;
    if (!visited.insert(ebr).second) {
      chain.failure = "the chain of extended boot records loops";
      return chain;
    }
    // visited already includes this record, so the 124th passes and the 125th is refused.
    if (visited.size() > static_cast<std::size_t>(MAX_LOGICAL_PARTITIONS)) {
      chain.failure = "the chain of extended boot records is longer than " +
                      std::to_string(MAX_LOGICAL_PARTITIONS);
      return chain;
    }
    // The record fills the first 512 bytes of its sector, whatever the sector's size.
    std::array<std::uint8_t, MBR_SECTOR_SIZE> sector{};
    if (!device.read(ebr * sector_size, sector)) {
      chain.failure = "the extended boot record in sector " + std::to_string(ebr) +
                      " cannot be read: " + device.error();
      return chain;
    }
    if (sector[SIGNATURE] != 0x55 || sector[SIGNATURE + 1] != 0xAA) {
      chain.failure =
          "the extended boot record in sector " + std::to_string(ebr) + " has no signature 55h AAh";
      return chain;
    }
    MbrEntry logical;
    MbrEntry next;
    parse_entry(&sector[FIRST_ENTRY], logical);
    parse_entry(&sector[FIRST_ENTRY + 16], next);
    // With the extended partition at sector 2048 and a link of 4096, ebr is 6144, and a logical
    // start of 63 gives sector 6207.
    if (!logical.empty())
      chain.logical.push_back({logical.type, ebr + logical.first_sector, logical.sector_count});
    if (next.empty()) return chain;
    // Not added to ebr, because links count from the start of the extended partition.
    link = next.first_sector;
  }
}

}  // namespace attrbyte::storage
