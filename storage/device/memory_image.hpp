// Image bytes held in memory, for tests and fuzzing.
#pragma once

#include <cstdint>
#include <span>

#include "storage/device/image_device.hpp"

namespace attrbyte::storage {

// Over bytes the caller owns. Built over a span of const bytes it refuses every write.
class MemoryImage final : public ImageDevice {
 public:
  explicit MemoryImage(std::span<std::uint8_t> bytes) : bytes_(bytes), writable_(true) {}
  // The bytes are never written through a read-only image, so the cast never leads to a write.
  explicit MemoryImage(std::span<const std::uint8_t> bytes)
      : bytes_(const_cast<std::uint8_t*>(bytes.data()), bytes.size()), writable_(false) {}

  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  bool write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  // Writes so far, refused writes not counted.
  int writes() const { return writes_; }

 private:
  std::span<std::uint8_t> bytes_;
  bool writable_;
  int writes_ = 0;
};

}  // namespace attrbyte::storage
