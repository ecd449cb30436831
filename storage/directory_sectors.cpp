#include "storage/directory_sectors.hpp"

#include <algorithm>

namespace attrbyte::storage {

void DirectorySectors::overlay(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
  if (sector_at_ == NONE) return;
  const std::uint64_t first = std::max(offset, sector_at_ + first_);
  const std::uint64_t end = std::min(offset + bytes.size(), sector_at_ + end_);
  if (first < end)
    std::copy(changed_.begin() + static_cast<std::ptrdiff_t>(first - sector_at_),
              changed_.begin() + static_cast<std::ptrdiff_t>(end - sector_at_),
              bytes.begin() + static_cast<std::ptrdiff_t>(first - offset));
}

Status DirectorySectors::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!out.empty() && readable_.range.holds(offset, out.size())) {
    const std::uint64_t block = block_of(offset, WINDOW);
    if (window_at_ != block && offset - block + out.size() <= WINDOW) {
      window_.resize(std::min(WINDOW, readable_.range.end() - block));
      window_at_ = NONE;
      // A window that cannot be read whole leaves the bytes asked for to a read of their own,
      // which tells why they cannot be read, if they cannot.
      if (!readable_.read(*device_, block, window_).failed()) {
        overlay(block, window_);
        window_at_ = block;
      }
    }
    if (window_at_ == block) {
      const auto from = window_.begin() + static_cast<std::ptrdiff_t>(offset - block);
      std::copy(from, from + static_cast<std::ptrdiff_t>(out.size()), out.begin());
      return Status::ok();
    }
  }
  Status read = readable_.read(*device_, offset, out);
  if (!read.failed()) overlay(offset, out);
  return read;
}

Status DirectorySectors::change(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (failure_.failed()) return failure_;
  if (!readable_.range.holds(offset, data.size()))
    return damaged_volume("a write outside the volume");  // cannot happen: a guard
  const std::uint64_t sector = block_of(offset, sector_bytes_);
  if (sector_at_ != sector) {
    if (Status s = write_out(); s.failed()) return s;
    before_.resize(sector_bytes_);
    if (Status s = read(sector, before_); s.failed()) return s;
    changed_ = before_;
    sector_at_ = sector;
    first_ = sector_bytes_;
    end_ = 0;
  }
  const std::uint64_t at = offset - sector;
  std::copy(data.begin(), data.end(), changed_.begin() + static_cast<std::ptrdiff_t>(at));
  first_ = std::min(first_, at);
  end_ = std::max(end_, at + data.size());
  if (window_at_ != NONE && offset >= window_at_ &&
      offset + data.size() <= window_at_ + window_.size())
    std::copy(data.begin(), data.end(),
              window_.begin() + static_cast<std::ptrdiff_t>(offset - window_at_));
  return Status::ok();
}

Status DirectorySectors::write_out() {
  if (sector_at_ == NONE) return failure_;
  const std::uint64_t sector = sector_at_;
  sector_at_ = NONE;
  std::vector<std::uint8_t> now(sector_bytes_);
  Status written = readable_.read(*device_, sector, now);
  if (!written.failed() && now != before_)
    written = Status::fail(DOS_GENERAL_FAILURE,
                           "the directory changed on the disk before they could be written");
  if (!written.failed() &&
      !device_->write(sector + first_,
                      std::span<const std::uint8_t>(changed_).subspan(first_, end_ - first_)))
    written = Status::fail(DOS_ACCESS_DENIED, device_->error());
  if (written.failed()) {
    failure_ = Status::fail(written.code, "the changes could not be written: " + written.reason);
    window_at_ = NONE;  // it holds them
  }
  return failure_;
}

}  // namespace attrbyte::storage
