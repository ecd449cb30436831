/*
 * Copies ranges between a caller's buffer and image bytes held in memory, checking each range
 * against whole() first. A refused call changes nothing but error_.
 */
#include "storage/device/memory_image.hpp"

#include <algorithm>

namespace attrbyte::storage {

bool MemoryImage::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!whole().holds(offset, out.size())) {
    error_ = PAST_THE_END;
    return false;
  }
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  bytes_read_ += out.size();
  return true;
}

bool MemoryImage::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  // Tested before the range, so a write past the end of a read-only image reports read-only.
  if (!writable_) {
    error_ = "the image is read-only";
    return false;
  }
  if (!whole().holds(offset, data.size())) {
    error_ = PAST_THE_END;
    return false;
  }
  std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  ++writes_;
  return true;
}

}  // namespace attrbyte::storage
