#include "storage/partition/mbr.hpp"

#include <algorithm>

namespace attrbyte::storage {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

bool MbrTable::protective() const {
  return std::any_of(entries.begin(), entries.end(),
                     [](const MbrEntry& e) { return e.type == MBR_TYPE_PROTECTIVE; });
}

std::optional<MbrTable> read_mbr(ImageDevice& device) {
  std::array<std::uint8_t, MBR_SECTOR_SIZE> sector{};
  if (!device.read(0, sector) || sector[0x1FE] != 0x55 || sector[0x1FF] != 0xAA)
    return std::nullopt;
  MbrTable table;
  bool used = false;
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const std::uint8_t* e = &sector[0x1BE + 16 * i];
    MbrEntry& entry = table.entries[i];
    entry.boot_flag = e[0];
    entry.type = e[4];
    entry.first_sector = le32(&e[8]);
    entry.sector_count = le32(&e[12]);
    if (entry.boot_flag != 0x00 && entry.boot_flag != 0x80) return std::nullopt;
    used = used || !entry.empty();
  }
  if (!used) return std::nullopt;
  return table;
}

}  // namespace attrbyte::storage
