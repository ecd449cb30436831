// Little-endian fields of on-disk records, read from bytes already checked to be there: every
// format this program reads (FAT, exFAT, NTFS, MBR, GPT) stores its numbers low byte first.
#pragma once

#include <cstdint>

namespace attrbyte::storage {

inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return le32(p) | std::uint64_t{le32(p + 4)} << 32;
}

}  // namespace attrbyte::storage
