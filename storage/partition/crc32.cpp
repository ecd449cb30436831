/*
 * Builds a 256-entry table at compile time, one remainder per byte value, then folds the input
 * through it a byte at a time.
 */
#include "storage/partition/crc32.hpp"

#include <array>

namespace attrbyte::storage {

namespace {

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> TABLE = make_table();

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  // Undoes the previous call's final inversion, so crc32(b, crc32(a)) equals the CRC of a followed
  // by b.
  crc = ~crc;
  for (const std::uint8_t b : bytes)
    crc = TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace attrbyte::storage
