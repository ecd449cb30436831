// Where a disk's bytes come from: an image file, a block device, or memory (tests, fuzzing).
//
// The layers above it, partition tables and then file systems, reach the bytes only through this
// interface: they read, and they write a few bytes at a time. Everything they read is distrusted;
// this layer only guarantees that a read or a write never reaches outside the device.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace attrbyte::storage {

// The bytes [start, start + length) of a device: a partition, or the whole device for a volume
// without a partition table. A range that a partition layer hands out lies inside its device.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  std::uint64_t end() const { return start + length; }
  // The `size` bytes at `offset` lie inside the range (no sum can wrap).
  bool holds(std::uint64_t offset, std::uint64_t size) const {
    return offset >= start && offset - start <= length && size <= length - (offset - start);
  }
  bool operator==(const ByteRange&) const = default;
};

class ImageDevice {
 public:
  virtual ~ImageDevice() = default;
  ImageDevice() = default;
  ImageDevice(const ImageDevice&) = delete;
  ImageDevice& operator=(const ImageDevice&) = delete;

  virtual std::uint64_t size() const = 0;
  // The bytes of a logical sector where the device knows them (a block device), else 0: an image
  // file carries no sector size.
  virtual std::uint32_t logical_sector_size() const { return 0; }
  // Reads out.size() bytes at `offset`; false when they do not all lie inside the device or the
  // read fails, and error() then says why in a few lower-case words.
  virtual bool read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // Writes `data` at `offset`, all of it or (with error()) nothing when it does not lie inside the
  // device; false too when the write fails. A write is durable only once flush() has succeeded.
  virtual bool write(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  // Makes every write so far durable; false with error() when the device cannot.
  virtual bool flush() { return true; }

  bool write_byte(std::uint64_t offset, std::uint8_t value) {
    return write(offset, std::span<const std::uint8_t>(&value, 1));
  }

  ByteRange whole() const { return {0, size()}; }
  const std::string& error() const { return error_; }
  std::uint64_t bytes_read() const { return bytes_read_; }

 protected:
  std::string error_;
  std::uint64_t bytes_read_ = 0;
};

// The reason given when a read or write would leave the device.
inline constexpr char PAST_THE_END[] = "past the end of the image";

}  // namespace attrbyte::storage
