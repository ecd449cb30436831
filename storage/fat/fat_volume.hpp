// FAT12, FAT16 and FAT32 disk images as DOS drives: a file's attribute byte read and set inside the
// image exactly as the DOS service (function 43h) does it on the real disk.
//
// An image is a bare volume (a valid boot sector at offset 0) or a disk with an MBR partition
// table, whose first FAT partition is used unless a partition (1 to 4) is named. Everything read
// from the image is distrusted: the boot sector is validated before anything is used, every read is
// bounds-checked with 64-bit offsets, cluster numbers are checked, chains may not loop and a
// directory may not hold more than 65536 entries. A damaged image is the service's failure, never a
// crash, a hang or a write.
//
// Setting writes one byte, byte 11 of the file's directory entry, and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/dos_services.hpp"
#include "storage/volume.hpp"

namespace attrbyte::storage {

// Where the image's bytes come from; every read is of bytes that lie inside it.
class ImageDevice {
 public:
  virtual ~ImageDevice() = default;
  virtual std::uint64_t size() const = 0;
  // Reads out.size() bytes at `offset`; false when they do not all lie inside the image or the read
  // fails.
  virtual bool read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // Writes one byte at `offset` and makes it durable; false on failure.
  virtual bool write_byte(std::uint64_t offset, std::uint8_t value) = 0;

  std::uint64_t bytes_read() const { return bytes_read_; }

 protected:
  std::uint64_t bytes_read_ = 0;
};

// Image bytes held in memory (tests, fuzzing). A read-only span refuses writes.
class MemoryImage : public ImageDevice {
 public:
  explicit MemoryImage(std::span<std::uint8_t> bytes) : bytes_(bytes), writable_(true) {}
  explicit MemoryImage(std::span<const std::uint8_t> bytes)
      : bytes_(const_cast<std::uint8_t*>(bytes.data()), bytes.size()), writable_(false) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  bool write_byte(std::uint64_t offset, std::uint8_t value) override;
  int writes() const { return writes_; }

 private:
  std::span<std::uint8_t> bytes_;
  bool writable_;
  int writes_ = 0;
};

enum class FatType { FAT12, FAT16, FAT32 };

// What a lookup found: the directory entry of the path's last component.
struct FatEntry {
  std::uint64_t offset = 0;              // of the 32-byte entry in the image
  std::array<std::uint8_t, 32> bytes{};  // as read
  std::uint8_t attributes() const { return bytes[11]; }
};

struct FatLookup {
  Outcome outcome;  // DOS_FILE_NOT_FOUND, DOS_PATH_NOT_FOUND, or DOS_ACCESS_DENIED for damage
  FatEntry entry;
  FatType type = FatType::FAT12;
};

// `partition` 0 picks the bare volume or the first FAT partition; 1 to 4 names one.
// `path` is the DOS path after the drive ("\DIR\FILE.EXT" or "DIR\FILE.EXT", '/' allowed too).
FatLookup find_in_image(ImageDevice& image, int partition, std::string_view path);

// Get and set as the service does them.
AttributeReply get_image_attributes(ImageDevice& image, int partition, std::string_view path);
Outcome set_image_attributes(ImageDevice& image, int partition, std::string_view path,
                             std::uint16_t attributes);

// An image file or block device on the host, opened read-only for get and read-write for set,
// under a shared or an exclusive advisory lock for the whole operation.
AttributeReply get_image_file_attributes(const std::string& file, int partition,
                                         std::string_view path);
Outcome set_image_file_attributes(const std::string& file, int partition, std::string_view path,
                                  std::uint16_t attributes);

// A FAT volume in an image file or on a block device, mapped as a drive.
class FatImageVolume : public Volume {
 public:
  FatImageVolume(std::string file, int partition) : file_(std::move(file)), partition_(partition) {}
  AttributeResult get(const DosPath& path) override;
  Status set(const DosPath& path, std::uint16_t attributes) override;

 private:
  std::string file_;
  int partition_;
};

}  // namespace attrbyte::storage
