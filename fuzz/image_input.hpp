// How the image fuzz targets read their input: a byte whose value picks the partition (mod 8:
// the bare volume, primaries or GPT entries, and the first logical partitions) and the spelling
// (bit 7), the attribute byte to set, the path up to a NUL (split at '\' and '/' into components,
// which may be "." or ".." here, as no caller sends them), then the image.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "storage/volume.hpp"

namespace attrbyte::fuzzing {

struct ImageInput {
  int partition = 0;
  storage::DosPath path;
  std::uint16_t attributes = 0;
  std::vector<std::uint8_t> image;
};

// False for an input too short to hold the first two bytes.
inline bool read_image_input(const std::uint8_t* data, std::size_t size, ImageInput& in) {
  if (size < 3) return false;
  in.partition = (data[0] & 0x7F) % 8;
  in.path.spelling =
      (data[0] & 0x80) != 0 ? storage::Spelling::FOLDED : storage::Spelling::AS_TYPED;
  in.attributes = data[1];
  std::size_t i = 2;
  std::string component;
  for (std::size_t length = 0; i < size && data[i] != 0 && length < 64; ++i, ++length) {
    const char c = static_cast<char>(data[i]);
    if (c == '\\' || c == '/') {
      if (!component.empty()) in.path.components.push_back(component);
      component.clear();
    } else {
      component.push_back(c);
    }
  }
  if (!component.empty()) in.path.components.push_back(component);
  ++i;
  in.image.assign(data + std::min(i, size), data + size);
  return true;
}

// An image written compactly, for volumes far larger than a fuzz input (mkntfs makes none below
// 2 MiB, most of it runs of one byte, and a 128 KiB $UpCase that maps most units to themselves):
// FEh, a count n and a byte v stand for n + 1 bytes v; FDh, a count n and a unit u stand for the
// n + 1 units u, u + 1, ... (two bytes each, low first, wrapping at FFFFh); every other byte
// stands for itself, so FEh 00 00 FDh is one FDh. Counts and units are two bytes, low first. An
// escape cut short stands for nothing; the image ends at `limit` bytes.
inline std::vector<std::uint8_t> expand_runs(std::span<const std::uint8_t> in, std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < in.size() && out.size() < limit) {
    const std::uint8_t b = in[i];
    if (b != 0xFE && b != 0xFD) {
      out.push_back(b);
      ++i;
      continue;
    }
    const std::size_t escape = b == 0xFE ? 4 : 5;
    if (in.size() - i < escape) break;
    const std::size_t count = (in[i + 1] | in[i + 2] << 8) + std::size_t{1};
    if (b == 0xFE) {
      out.insert(out.end(), std::min(count, limit - out.size()), in[i + 3]);
    } else {
      auto unit = static_cast<std::uint16_t>(in[i + 3] | in[i + 4] << 8);
      for (std::size_t k = 0; k < count && out.size() + 2 <= limit; ++k, ++unit) {
        out.push_back(static_cast<std::uint8_t>(unit));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
      }
    }
    i += escape;
  }
  return out;
}

}  // namespace attrbyte::fuzzing
