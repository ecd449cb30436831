// Big-endian fields of on-disk records, read from bytes already checked to be there: qemu's
// image formats (qcow2, VHD) store their numbers high byte first.
#pragma once

#include <cstdint>

namespace attrbyte::storage {

inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) {
  return std::uint64_t{be32(p)} << 32 | be32(p + 4);
}

}  // namespace attrbyte::storage
