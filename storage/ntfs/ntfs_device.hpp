// The program's own device under libntfs-3g: the library reads and writes a volume only through
// this, so the partition's offset, the bounds of its range and the image's lock stay the program's.
//
// Offsets are the library's, from the volume's first byte; this adds the range's start and refuses
// what would leave the range. It knows nothing of the library's types (the glue in ntfs_volume.cpp
// turns its answers into the library's device operations), so it can be tested on its own.
//
// No write of the library's reaches the device while the volume is in use. Writes are held in
// memory as units: the pending unit gathers every write since the last keep() or drop() (those of
// a mount, of one file's set, of an unmount), and is kept when what it belongs to succeeded or
// dropped when it failed, so that a failed set leaves no byte behind. Reads see the kept units and
// the pending one over the device. apply() writes the kept units to the device, in the order the
// library wrote them, and flushes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/device/image_device.hpp"

namespace attrbyte::storage {

class NtfsDeviceBridge {
 public:
  // The memory the kept units may take before the volume applies them between two files
  // (over_bound()): every write's bytes once as written and once in its block.
  static constexpr std::size_t KEPT_BOUND = std::size_t{64} << 20;
  // Reads find the held writes by block of this many bytes, aligned to the volume's start.
  static constexpr std::uint64_t BLOCK = 4096;

  NtfsDeviceBridge(ImageDevice& device, const ByteRange& range, std::size_t kept_bound = KEPT_BOUND)
      : device_(device), range_(range), kept_bound_(kept_bound) {}

  // Each returns the byte count, or -1 with the errno value in `error`, as pread(2) does.
  // A read that starts inside the range and runs past its end is cut short at the end (0 at the
  // end itself), as a file's read is; the library takes a short read as an error where it matters.
  std::int64_t pread(std::span<std::uint8_t> out, std::int64_t offset, int& error);
  // A write lies wholly inside the range or is refused whole (ENOSPC), never cut short; on a
  // bridge that was not opened for writing it is refused (EROFS). It joins the pending unit.
  std::int64_t pwrite(std::span<const std::uint8_t> data, std::int64_t offset, int& error);
  // lseek(2): the new position, or -1 (EINVAL) for a negative one or an unknown `whence`.
  std::int64_t seek(std::int64_t offset, int whence, int& error);
  std::int64_t position() const { return position_; }
  void set_position(std::int64_t position) { position_ = position; }

  // The pending unit joins the kept ones / is forgotten; either way a new one begins, and the
  // failures below are forgotten with it.
  void keep();
  void drop();
  // Writes in the pending unit.
  std::size_t pending_writes() const { return log_.size() - kept_writes_; }
  bool has_kept() const { return kept_writes_ != 0; }
  // The kept units take kept_bound or more.
  bool over_bound() const { return kept_memory_ >= kept_bound_; }
  std::size_t kept_memory() const { return kept_memory_; }
  // Writes the kept units to the device in the order they were written and flushes it; they are
  // then no longer held. The pending unit must be empty. False with device_error() when a write
  // or the flush failed: the device then holds the units' writes only in part.
  bool apply();

  std::uint64_t length() const { return range_.length; }
  void set_writable(bool writable) { writable_ = writable; }
  bool writable() const { return writable_; }
  // The first failure of the device below, in its own words ("" when none): the library keeps
  // only an errno, and a reason should say what the image said.
  const std::string& device_error() const { return device_error_; }
  // A write of the pending unit was refused or failed: it is not what the library wrote.
  bool write_failed() const { return write_failed_; }
  // Forgets a failure of a read, before the volume is mounted again.
  void clear_failure() {
    device_error_.clear();
    write_failed_ = false;
  }

 private:
  struct Write {
    std::uint64_t offset;  // from the volume's start
    std::size_t size;
    std::size_t at;  // in bytes_
  };
  using Blocks = std::unordered_map<std::uint64_t, std::vector<std::uint8_t>>;

  void remember(const std::string& error);
  // The block's bytes as the held writes leave them, from the pending unit, else the kept ones;
  // nullptr when no held write touches it.
  const std::vector<std::uint8_t>* held(std::uint64_t block) const;
  std::size_t block_size(std::uint64_t block) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, range_.length - block * BLOCK));
  }
  static std::size_t memory_of(const Write& write) { return write.size + sizeof(Write); }
  static std::size_t memory_of_block() { return BLOCK + 4 * sizeof(void*); }

  ImageDevice& device_;
  ByteRange range_;
  std::size_t kept_bound_;
  std::int64_t position_ = 0;
  bool writable_ = false;
  bool write_failed_ = false;
  std::string device_error_;

  // Every held write in the order written: the kept units' first, then the pending unit's.
  std::vector<Write> log_;
  std::vector<std::uint8_t> bytes_;
  std::size_t kept_writes_ = 0;
  std::size_t kept_bytes_ = 0;  // of bytes_
  std::size_t kept_memory_ = 0;
  Blocks kept_;
  Blocks pending_;
};

}  // namespace attrbyte::storage
