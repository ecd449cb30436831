// CRC-32 as zlib and the GPT compute it: polynomial EDB88320h (reflected), initial value and
// final XOR FFFFFFFFh. crc32("123456789") = CBF43926h.
#pragma once

#include <cstdint>
#include <span>

namespace attrbyte::storage {

// Continues `crc` (0 to start) over `bytes`, so that a long run can be fed in pieces.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace attrbyte::storage
