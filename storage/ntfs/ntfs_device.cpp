/*
 * Serves positioned reads, writes and seeks on a byte range of an image while holding written
 * bytes in memory until they are applied. Each accepted write is stored twice: merged into a whole
 * block, which later reads lay over the device's bytes, and appended to a log, which is replayed
 * to the device. The blocks and the log are both split into a kept and a pending part, so keep()
 * and drop() must move or cut both together. apply() runs only after one of them has emptied the
 * pending part.
 */
#include "storage/ntfs/ntfs_device.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

namespace attrbyte::storage {

void NtfsDeviceBridge::remember(const std::string& error) {
  // An empty device_error_ means no failure, so an empty message is replaced by a fixed text;
  // later errors do not displace the first.
  if (device_error_.empty()) device_error_ = error.empty() ? "the device failed" : error;
}

const std::vector<std::uint8_t>* NtfsDeviceBridge::held(std::uint64_t block) const {
  // The pending block comes first: it began as a copy of the kept one, so it holds both units'
  // bytes.
  if (const auto it = pending_.find(block); it != pending_.end()) return &it->second;
  if (const auto it = kept_.find(block); it != kept_.end()) return &it->second;
  return nullptr;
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
  if (pending_.empty() && kept_.empty()) return static_cast<std::int64_t>(count);
  // The held writes over what the device holds, block by block: a lookup for each block the read
  // spans, however many writes are held.
  for (std::uint64_t block = start / BLOCK; block <= (start + count - 1) / BLOCK; ++block) {
    const std::vector<std::uint8_t>* bytes = held(block);
    if (bytes == nullptr) continue;
    // With 4096-byte blocks, a read of 200 bytes at 4000 takes bytes 4000 to 4095 from block 0 and
    // 4096 to 4199 from block 1, the latter landing at out[96].
    const std::uint64_t from = std::max(start, block * BLOCK);
    const std::uint64_t to = std::min(start + count, block * BLOCK + bytes->size());
    std::copy(bytes->begin() + static_cast<std::ptrdiff_t>(from - block * BLOCK),
              bytes->begin() + static_cast<std::ptrdiff_t>(to - block * BLOCK),
              out.begin() + static_cast<std::ptrdiff_t>(from - start));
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
  // Compared by subtraction, so that start plus size cannot overflow before it is checked.
  if (start > range_.length || data.size() > range_.length - start) {
    write_failed_ = true;
    remember("a write past the end of the volume was refused");
    error = ENOSPC;
    return -1;
  }
  if (data.empty()) return 0;
  const std::uint64_t end = start + data.size();
  for (std::uint64_t block = start / BLOCK; block <= (end - 1) / BLOCK; ++block) {
    auto [it, added] = pending_.try_emplace(block);
    std::vector<std::uint8_t>& bytes = it->second;
    if (added) {  // the block as it reads before this write: a kept unit's, else the device's
      if (const auto kept = kept_.find(block); kept != kept_.end()) {
        bytes = kept->second;
      } else {
        bytes.resize(block_size(block));
        if (!device_.read(range_.start + block * BLOCK, bytes)) {
          // Left in the map, the unread block would be taken for held data by later reads.
          pending_.erase(it);
          write_failed_ = true;
          remember(device_.error());
          error = EIO;
          return -1;
        }
      }
    }
    const std::uint64_t from = std::max(start, block * BLOCK);
    const std::uint64_t to = std::min(end, block * BLOCK + bytes.size());
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(from - start),
              data.begin() + static_cast<std::ptrdiff_t>(to - start),
              bytes.begin() + static_cast<std::ptrdiff_t>(from - block * BLOCK));
  }
  // The log entry must come before the insert: bytes_.size() is still the index where this write's
  // data will begin.
  log_.push_back({start, data.size(), bytes_.size()});
  bytes_.insert(bytes_.end(), data.begin(), data.end());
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
  // A position past the end is accepted; pread() there returns 0 and pwrite() refuses.
  position_ = base + offset;
  return position_;
}

void NtfsDeviceBridge::keep() {
  // Starts at the first write not yet kept, so that earlier units are not counted again.
  for (std::size_t i = kept_writes_; i < log_.size(); ++i)
    kept_memory_ += memory_of(log_[i]);
  for (auto& [block, bytes] : pending_) {
    auto [it, added] = kept_.try_emplace(block);
    // A block already kept is replaced whole, so its memory is counted once however many units
    // touch it.
    if (added) kept_memory_ += memory_of_block();
    it->second = std::move(bytes);
  }
  pending_.clear();
  kept_writes_ = log_.size();
  kept_bytes_ = bytes_.size();
  clear_failure();
}

// Cutting the log back is enough to restore the kept state, since pwrite() changes a copy of a
// kept block and leaves kept_ alone.
void NtfsDeviceBridge::drop() {
  pending_.clear();
  log_.resize(kept_writes_);
  bytes_.resize(kept_bytes_);
  clear_failure();
}

bool NtfsDeviceBridge::apply() {
  if (pending_writes() != 0) {
    remember("the writes of an unfinished change cannot be applied");
    return false;
  }
  bool done = true;
  // Replayed in log order, so that where writes overlap the later one wins; the first failure ends
  // the loop and skips the flush.
  for (std::size_t i = 0; done && i < kept_writes_; ++i) {
    const Write& write = log_[i];
    done = device_.write(range_.start + write.offset,
                         std::span<const std::uint8_t>(bytes_).subspan(write.at, write.size));
  }
  if (done) done = device_.flush();
  if (!done) remember(device_.error());
  // No longer held, applied or not: after a failure what the device holds is not known.
  log_.clear();
  bytes_.clear();
  kept_.clear();
  kept_writes_ = kept_bytes_ = kept_memory_ = 0;
  return done;
}

}  // namespace attrbyte::storage
