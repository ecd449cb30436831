#include "storage/device/rehearsal_image.hpp"

#include <algorithm>
#include <cstring>

namespace attrbyte::storage {

bool RehearsalImage::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!below_.read(offset, out)) {
    error_ = below_.error();
    return false;
  }
  bytes_read_ += out.size();
  if (kept_.empty() || out.empty()) return true;
  // The kept blocks that overlap [offset, offset + size) lay their bytes over what was read.
  const std::uint64_t end = offset + out.size();
  for (auto it = kept_.lower_bound(offset / BLOCK); it != kept_.end() && it->first * BLOCK < end;
       ++it) {
    const std::uint64_t start = std::max(offset, it->first * BLOCK);
    const std::uint64_t stop = std::min(end, (it->first + 1) * BLOCK);
    std::memcpy(out.data() + (start - offset), it->second.data() + (start - it->first * BLOCK),
                stop - start);
  }
  return true;
}

bool RehearsalImage::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (!whole().holds(offset, data.size())) {
    error_ = PAST_THE_END;
    return false;
  }
  for (std::uint64_t at = offset; at < offset + data.size();) {
    const std::uint64_t block = at / BLOCK;
    auto it = kept_.find(block);
    if (it == kept_.end()) {
      std::array<std::uint8_t, BLOCK> bytes{};
      // The last block of a device whose size is no multiple of BLOCK is read as far as it goes.
      const std::uint64_t length = std::min(BLOCK, size() - block * BLOCK);
      if (!read(block * BLOCK, std::span<std::uint8_t>(bytes.data(), length))) return false;
      it = kept_.emplace(block, bytes).first;
    }
    const std::uint64_t stop = std::min(offset + data.size(), (block + 1) * BLOCK);
    std::memcpy(it->second.data() + (at - block * BLOCK), data.data() + (at - offset), stop - at);
    at = stop;
  }
  return true;
}

}  // namespace attrbyte::storage
