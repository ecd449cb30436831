#include "storage/ntfs/ntfs_device.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

namespace attrbyte::storage {

void NtfsDeviceBridge::remember(const std::string& error) {
  if (device_error_.empty()) device_error_ = error.empty() ? "the device failed" : error;
}

std::int64_t NtfsDeviceBridge::pread(std::span<std::uint8_t> out, std::int64_t offset, int& error) {
  if (offset < 0) {
    error = EINVAL;
    return -1;
  }
  const auto start = static_cast<std::uint64_t>(offset);
  if (start >= range_.length) return 0;
  const std::uint64_t count = std::min<std::uint64_t>(out.size(), range_.length - start);
  if (count == 0) return 0;
  if (!device_.read(range_.start + start, out.first(count))) {
    remember(device_.error());
    error = EIO;
    return -1;
  }
  return static_cast<std::int64_t>(count);
}

std::int64_t NtfsDeviceBridge::pwrite(std::span<const std::uint8_t> data, std::int64_t offset,
                                      int& error) {
  if (!writable_) {
    write_failed_ = true;
    error = EROFS;
    return -1;
  }
  if (offset < 0) {
    write_failed_ = true;
    error = EINVAL;
    return -1;
  }
  const auto start = static_cast<std::uint64_t>(offset);
  if (start > range_.length || data.size() > range_.length - start) {
    write_failed_ = true;
    remember("a write past the end of the volume was refused");
    error = ENOSPC;
    return -1;
  }
  if (data.empty()) return 0;
  if (!device_.write(range_.start + start, data)) {
    write_failed_ = true;
    remember(device_.error());
    error = EIO;
    return -1;
  }
  return static_cast<std::int64_t>(data.size());
}

std::int64_t NtfsDeviceBridge::seek(std::int64_t offset, int whence, int& error) {
  std::int64_t base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = position_; break;
    case SEEK_END: base = static_cast<std::int64_t>(range_.length); break;
    default: error = EINVAL; return -1;
  }
  // Neither term exceeds 2^63 - 1 apart; the sum is checked before it is formed.
  if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) ||
      base + offset < 0) {
    error = EINVAL;
    return -1;
  }
  position_ = base + offset;
  return position_;
}

bool NtfsDeviceBridge::sync(int& error) {
  if (!writable_) return true;
  if (!device_.flush()) {
    write_failed_ = true;
    remember(device_.error());
    error = EIO;
    return false;
  }
  return true;
}

}  // namespace attrbyte::storage
