// An image file or a block device on the host, as a device.
//
// It is opened once for a run: read-only under a shared advisory lock (flock) to show attributes,
// read-write under an exclusive one to set them, so that runs of the program on the same image
// never interleave a lookup with another run's write. The lock goes with the descriptor.
// A lock that another program holds longer than a few seconds (anyone who can read the image can
// take one) fails the open with a reason rather than hanging the run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "storage/device/image_device.hpp"

namespace attrbyte::storage {

class FileImage final : public ImageDevice {
 public:
  enum class Access { READ, WRITE };

  // Opens and locks `path`. When that fails, is_open() is false and error() holds the system's
  // reason in lower case ("no such file or directory", "the image file cannot be opened for
  // writing: permission denied"); the object is then a device of size 0.
  FileImage(const std::string& path, Access access,
            std::chrono::milliseconds lock_wait = LOCK_WAIT);

  static constexpr std::chrono::milliseconds LOCK_WAIT{5000};
  static constexpr char LOCKED_REASON[] = "the image is locked by another program";
  ~FileImage() override;

  bool is_open() const { return fd_ >= 0; }
  // The open file, for questions about it that are not reads (who else uses it); -1 when closed.
  int descriptor() const { return fd_; }
  std::uint64_t size() const override { return size_; }
  // Makes the device the file's first `size` bytes (a fixed VHD less its footer).
  void end_at(std::uint64_t size) { size_ = std::min(size_, size); }
  // A block device's own (BLKSSZGET); 0 for an image file.
  std::uint32_t logical_sector_size() const override { return sector_size_; }
  // pread until every byte has arrived; a short file (it shrank under us) is a failed read.
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  // pwrite until every byte is written (a failure part way leaves the bytes before it written).
  bool write(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  // fsync: true only once every write is on the disk. Without a write since the last flush (every
  // set of the run found its byte stored already) there is nothing to make durable, and no fsync.
  bool flush() override;

 private:
  bool fail_with_errno();

  bool unflushed_ = false;  // a write was tried since the last flush, perhaps only part of it

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint32_t sector_size_ = 0;
};

// Why `path` will not open for writing where the system says so without an open (no write
// permission, an immutable file, a read-only file system), in error()'s words; "" otherwise.
std::string write_refusal(const std::string& path);

}  // namespace attrbyte::storage
