// How the image fuzz targets read their input: a byte whose value picks the partition (mod 8:
// the bare volume, primaries or GPT entries, and the first logical partitions) and the spelling
// (bit 7), the attribute byte to set, the path up to a NUL (split at '\' and '/' into components,
// which may be "." or ".." here, as no caller sends them), then the image.
#pragma once

#include <algorithm>
#include <cstdint>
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

}  // namespace attrbyte::fuzzing
