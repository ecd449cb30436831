// The directory bytes of a FAT or exFAT volume as a run reads and changes them, entry after entry.
//
// Reads come from the two blocks read last, 4096 bytes of clusters or, before the clusters
// begin, a sector's, since a walk's entries mostly lie side by side. Changes are
// gathered for a stretch of sectors side by side on the disk, each of which holds changes (at most
// MOST_GATHERED bytes), and written in one write of the bytes from the first changed to the last,
// when a change outside the stretch and not in the sector just after it comes, or write_out() is
// called: every byte of that write is either one the disk held or one the run changed, and a
// sector is the unit a disk writes whole, so a run stopped at any point, even inside that write,
// leaves each entry as it was or as it was set. Just before the write the sectors are read again
// and must still hold what they held when their first change was made, as must any bytes
// elsewhere that the changes rely on; otherwise nothing of them is written.
//
// A write that fails is kept as the failure of every later change and of write_out(), so that a
// run whose changes did not all reach the disk never ends as a success.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "storage/device/image_device.hpp"
#include "storage/partition/locate.hpp"
#include "storage/volume.hpp"

namespace attrbyte::storage {

class DirectorySectors {
 public:
  // Over the bytes `readable` lets the volume read; sectors of `sector_bytes` counted from the
  // start of its range. From `clusters_at` on (where the clusters begin, each sectors whole) a
  // read takes 4096 bytes at once, counted from there: a cluster's, or several small clusters'
  // side by side, as a directory's clusters mostly are.
  DirectorySectors(ImageDevice& device, ReadableBytes readable, std::uint32_t sector_bytes,
                   std::uint64_t clusters_at)
      : device_(&device),
        readable_(std::move(readable)),
        sector_bytes_(sector_bytes),
        clusters_at_(clusters_at),
        window_bytes_(std::max<std::uint64_t>(sector_bytes, 4096)) {}

  // `out.size()` bytes at device offset `offset`, with the changes not yet written; the reasons
  // of ReadableBytes::read.
  Status read(std::uint64_t offset, std::span<std::uint8_t> out);
  // Changes the bytes at `offset`, which lie inside one sector; the sectors that held the changes
  // so far are written first when it is neither one of them nor the one just after them. Fails
  // with the failure of an earlier write.
  Status change(std::uint64_t offset, std::span<const std::uint8_t> data);
  // Bytes that the changes not yet written rely on, as read (an exFAT set's checksum covers its
  // entries in the next sector): just before the write they must still be on the disk, or
  // nothing is written. Those inside the changed sectors need no word: they are compared whole.
  void rely_on(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Writes the changes not yet written; the failure of any write so far.
  Status write_out();

 private:
  static constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();
  // The most bytes of sectors that one write takes.
  static constexpr std::uint64_t MOST_GATHERED = 64 * 1024;

  // The start of the block of `size` bytes, counted from the range's start, that holds `offset`.
  std::uint64_t block_of(std::uint64_t offset, std::uint64_t size) const {
    const std::uint64_t start = readable_.range.start;
    return start + (offset - start) / size * size;
  }
  // The start of the bytes read at once that hold `offset`, and their `size`.
  std::uint64_t window_of(std::uint64_t offset, std::uint64_t& size) const {
    if (window_bytes_ > sector_bytes_ && offset >= clusters_at_) {
      size = window_bytes_;
      return clusters_at_ + (offset - clusters_at_) / window_bytes_ * window_bytes_;
    }
    size = sector_bytes_;
    return block_of(offset, sector_bytes_);
  }
  // Whether the sector at `sector` is one of those the changes not yet written lie in.
  bool in_gathered(std::uint64_t sector) const {
    return sector_at_ != NONE && sector >= sector_at_ && sector - sector_at_ < before_.size();
  }
  struct Sector;
  // The window of `size` bytes at `block`, read now unless it is one of the two read last, and
  // put first among them; nullptr when it cannot be read whole.
  const Sector* window(std::uint64_t block, std::uint64_t size);
  // The changes not yet written laid over `bytes`, read from the device at `offset`.
  void overlay(std::uint64_t offset, std::span<std::uint8_t> bytes) const;

  ImageDevice* device_;
  ReadableBytes readable_;
  std::uint32_t sector_bytes_;
  std::uint64_t clusters_at_;
  std::uint64_t window_bytes_;  // a multiple of sector_bytes_

  // The bytes of the two windows read last, the last first (an exFAT entry set may cross from
  // one into the next), with the changes not yet written.
  struct Sector {
    std::uint64_t at = NONE;
    std::vector<std::uint8_t> bytes;
  };
  std::array<Sector, 2> read_;
  // Windows asked for one after another, as a walk asks for a folder's, are read several at once
  // from the third on (up to READ_AHEAD bytes): those bytes, with the changes not yet written,
  // and where the next window in turn would begin.
  static constexpr std::uint64_t READ_AHEAD = 64 * 1024;
  Sector ahead_;
  std::uint64_t next_window_ = NONE;
  int in_turn_ = 0;  // the windows read in turn so far

  std::uint64_t sector_at_ = NONE;     // the first sector the changes not yet written lie in
  std::vector<std::uint8_t> before_;   // those sectors as they were read, before their first change
  std::vector<std::uint8_t> changed_;  // with the changes
  std::size_t changes_ = 0;            // the changes made to them: one an entry set
  std::uint64_t first_ = 0, end_ = 0;  // the bytes changed, from the first sector's start
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> relied_on_;
  Status failure_;
};

}  // namespace attrbyte::storage
