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

bool MemoryImage::write_byte(std::uint64_t offset, std::uint8_t value) {
  if (!writable_) {
    error_ = "the image is read-only";
    return false;
  }
  if (offset >= bytes_.size()) {
    error_ = PAST_THE_END;
    return false;
  }
  bytes_[offset] = value;
  ++writes_;
  return true;
}

}  // namespace attrbyte::storage
