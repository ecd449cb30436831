// The 8086 real-mode world the system was written for: a 1 MiB memory addressed by far addresses.
//
// The addressing rules, stated once:
//  - A far address is a 16-bit segment and a 16-bit offset. Its linear address is
//    segment * 16 + offset, wrapping at 1 MiB (FFFFh:0010h is linear 0, as on an 8086).
//  - Offset arithmetic wraps inside its segment: stepping past offset FFFFh gives offset 0 of the
//    same segment, never the next segment. This holds for Far + n and for the high byte of a word,
//    which lies at the word's offset + 1 in the same segment.
//  - Words are little-endian: the low byte at the lower offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace attrbyte {

inline constexpr std::uint32_t memory_size = 1u << 20;

struct Far {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;

  constexpr std::uint32_t linear() const {
    return ((std::uint32_t{segment} << 4) + offset) & (memory_size - 1);
  }
  // The address n bytes further on, the offset wrapping inside the segment.
  constexpr Far operator+(std::uint16_t n) const {
    return Far{segment, static_cast<std::uint16_t>(offset + n)};
  }
  friend constexpr bool operator==(Far, Far) = default;
};

// One megabyte of byte-addressable memory, zero-filled when made. Every access goes through a far
// address (or a linear one) and follows the rules above; a run of bytes that lies in one piece
// can also be handed out whole (run(), direct()), for a reader that would otherwise work out the
// same addresses byte by byte.
//
// For tests, the memory can watch a window of linear addresses and count every read that falls
// outside it, which proves that a routine reads nothing but what it was given. Snapshots through
// bytes() are not counted; a run handed out by run() counts as read in full.
class Memory {
 public:
  Memory();

  std::uint8_t byte(Far at) const { return byte_at(at.linear()); }
  void set_byte(Far at, std::uint8_t value) { bytes_[at.linear()] = value; }

  std::uint16_t word(Far at) const {
    const std::uint32_t low = at.linear();
    const std::uint32_t high = (at + 1).linear();
    if (watching_) {
      count_read(low);
      count_read(high);
    }
    return static_cast<std::uint16_t>(bytes_[low] | (bytes_[high] << 8));
  }
  void set_word(Far at, std::uint16_t value) {
    bytes_[at.linear()] = static_cast<std::uint8_t>(value);
    bytes_[(at + 1).linear()] = static_cast<std::uint8_t>(value >> 8);
  }

  std::uint8_t byte_at(std::uint32_t linear) const {
    linear &= memory_size - 1;
    if (watching_) count_read(linear);
    return bytes_[linear];
  }

  // Lays out initialised data: writes the run of bytes at `at`, the offset wrapping inside the
  // segment as for any far address.
  void write_bytes(Far at, std::span<const std::uint8_t> data) {
    if (data.empty()) return;  // an empty span may have no storage to copy from
    if (straight(at, data.size()))
      std::memcpy(bytes_.get() + at.linear(), data.data(), data.size());
    else
      write_wrapping(at, data);
  }
  void write_bytes(Far at, std::string_view text);
  void fill(Far at, std::uint32_t count, std::uint8_t value) {
    if (straight(at, count))
      std::memset(bytes_.get() + at.linear(), value, count);
    else
      fill_wrapping(at, count, value);
  }

  // Copies the bytes from `at` into `out`, the offset wrapping inside the segment. Each byte read
  // is watched as a read through byte() would be.
  void read_bytes(Far at, std::span<std::uint8_t> out) const {
    if (out.empty()) return;
    if (!watching_ && straight(at, out.size()))
      std::memcpy(out.data(), bytes_.get() + at.linear(), out.size());
    else
      read_wrapping(at, out);
  }
  // How many of the `limit` bytes from `at` come before the first `value` among them (`limit`
  // when none is `value`), the offset wrapping inside the segment. The bytes looked at, the
  // `value` found included, are watched as reads.
  std::uint32_t find(Far at, std::uint32_t limit, std::uint8_t value) const {
    if (watching_ || !straight(at, limit)) return find_wrapping(at, limit, value);
    const std::uint8_t* const first = bytes_.get() + at.linear();
    const void* const found = std::memchr(first, value, limit);
    return found == nullptr
               ? limit
               : static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(found) - first);
  }

  // The `count` bytes from `at` as one run of the memory, for a reader that steps through them
  // itself; an empty run when they do not lie in one piece (the offset or the linear address
  // would wrap). The run shows later writes. Under a watch, every byte of it counts as read at
  // once, as if read through byte().
  std::span<const std::uint8_t> run(Far at, std::uint32_t count) const {
    if (!straight(at, count)) return {};
    if (watching_) watch_run(at.linear(), count);
    return {bytes_.get() + at.linear(), count};
  }

  // The `count` bytes from `at`, for a view of a record that reads and writes them in place; null
  // when they do not lie in one piece, and while reads are watched, so that a view then reads
  // through byte() and every read is counted.
  std::uint8_t* direct(Far at, std::uint32_t count) {
    if (watching_ || !straight(at, count)) return nullptr;
    return bytes_.get() + at.linear();
  }

  // The whole memory, for snapshots and comparisons; reading through it is not watched.
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), memory_size}; }

  // Counts, from now on, every read through byte(), word() or byte_at() outside the linear
  // addresses first..last (both included). An empty window (first > last) counts every read.
  void watch_reads(std::uint32_t first, std::uint32_t last);
  void stop_watching() { watching_ = false; }
  std::uint64_t reads_outside_window() const { return reads_outside_; }

 private:
  // Whether the `count` bytes from `at` lie in one piece: the offset does not wrap inside the
  // segment and the linear address does not wrap at 1 MiB.
  static bool straight(Far at, std::size_t count) {
    return count <= 0x10000u - at.offset && count <= memory_size - at.linear();
  }
  void write_wrapping(Far at, std::span<const std::uint8_t> data);
  void fill_wrapping(Far at, std::uint32_t count, std::uint8_t value);
  void read_wrapping(Far at, std::span<std::uint8_t> out) const;
  std::uint32_t find_wrapping(Far at, std::uint32_t limit, std::uint8_t value) const;
  void count_read(std::uint32_t linear) const {
    if (linear < window_first_ || linear > window_last_) ++reads_outside_;
  }
  // Counts the reads of `count` bytes from `linear` (a run that does not wrap) outside the window.
  void watch_run(std::uint32_t linear, std::uint32_t count) const;

  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t[], Free> bytes_;
  bool watching_ = false;
  std::uint32_t window_first_ = 0;
  std::uint32_t window_last_ = 0;
  mutable std::uint64_t reads_outside_ = 0;
};

}  // namespace attrbyte
