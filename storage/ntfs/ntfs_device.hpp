// The program's own device under libntfs-3g: the library reads and writes a volume only through
// this, so the partition's offset, the bounds of its range and the image's lock stay the program's.
//
// Offsets are the library's, from the volume's first byte; this adds the range's start and refuses
// what would leave the range. It knows nothing of the library's types (the glue in ntfs_volume.cpp
// turns its answers into the library's device operations), so it can be tested on its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "storage/device/image_device.hpp"

namespace attrbyte::storage {

class NtfsDeviceBridge {
 public:
  NtfsDeviceBridge(ImageDevice& device, const ByteRange& range) : device_(device), range_(range) {}

  // Each returns the byte count, or -1 with the errno value in `error`, as pread(2) does.
  // A read that starts inside the range and runs past its end is cut short at the end (0 at the
  // end itself), as a file's read is; the library takes a short read as an error where it matters.
  std::int64_t pread(std::span<std::uint8_t> out, std::int64_t offset, int& error);
  // A write lies wholly inside the range or is refused whole (ENOSPC), never cut short; on a
  // bridge that was not opened for writing it is refused (EROFS) before the device sees it.
  std::int64_t pwrite(std::span<const std::uint8_t> data, std::int64_t offset, int& error);
  // lseek(2): the new position, or -1 (EINVAL) for a negative one or an unknown `whence`.
  std::int64_t seek(std::int64_t offset, int whence, int& error);
  std::int64_t position() const { return position_; }
  void set_position(std::int64_t position) { position_ = position; }
  // Makes every write durable (the device's flush); false with EIO.
  bool sync(int& error);

  std::uint64_t length() const { return range_.length; }
  void set_writable(bool writable) { writable_ = writable; }
  bool writable() const { return writable_; }
  // The first failure of the device below, in its own words ("" when none): the library keeps
  // only an errno, and a reason should say what the image said.
  const std::string& device_error() const { return device_error_; }
  // A write was refused or failed, or a flush failed: what the volume holds is not what the
  // library wrote, and a set may not be reported done.
  bool write_failed() const { return write_failed_; }

 private:
  void remember(const std::string& error);

  ImageDevice& device_;
  ByteRange range_;
  std::int64_t position_ = 0;
  bool writable_ = false;
  bool write_failed_ = false;
  std::string device_error_;
};

}  // namespace attrbyte::storage
