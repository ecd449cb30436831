// FAT12, FAT16 and FAT32 volumes as DOS drives: a file's attribute byte read and set inside a disk
// image or on a block device exactly as the DOS service (function 43h) does it on the real disk.
//
// Three layers, as The Sleuth Kit keeps them: a device (storage/device), the partition layer that
// finds the volume's byte range on it (storage/partition: a bare volume first, then the MBR or
// GPT), and this file system over that range. Everything read from the disk is distrusted: the boot
// sector is checked before anything is used, every region lies inside the volume's range, every
// cluster is checked against the FAT (a directory cluster must be allocated there, a chain may not
// loop or leave the volume), a subdirectory must begin with its own "." and ".." entries, and a
// directory may hold at most 65536 entries. Damage is the service's failure (DOS_GENERAL_FAILURE,
// "damaged volume: ..."), never a crash, a hang or a write.
//
// Setting writes one byte, byte 11 of the entry found, and nothing else: not the FAT, the times or
// the long-name entries (whose checksum covers only the short name).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "storage/device/image_device.hpp"
#include "storage/fat/fat_boot_sector.hpp"
#include "storage/volume.hpp"

namespace attrbyte::storage {

// What a lookup found: the directory entry of the path's last component.
struct FatEntry {
  std::uint64_t offset = 0;              // device offset of the 32-byte entry
  std::array<std::uint8_t, 32> bytes{};  // as read
  std::uint8_t attributes() const { return bytes[11]; }
  bool is_label() const { return (bytes[11] & 0x08) != 0; }
};

struct FatLookup {
  Status status;  // a volume label is found (it is no file: get and set refuse it)
  FatEntry entry;
  FatType type = FatType::FAT12;
};

// One FAT volume whose boot sector passed every check.
class FatFileSystem {
 public:
  FatFileSystem(ImageDevice& device, const FatShape& shape) : device_(device), shape_(shape) {}

  const FatShape& shape() const { return shape_; }

  // The entry of the path's last component, each component looked up in the directory the one
  // before it named: first spelt exactly as typed (Spelling::AS_TYPED: a long name equal byte for
  // byte, or the short name shown as "NAME.EXT"), then as the one entry equal ignoring ASCII case
  // (its short name equals the component upper-cased, or its long name equals it ignoring case).
  // Two or more such entries are refused as ambiguous. "." and ".." are applied before a path
  // reaches a volume: a component so named matches nothing, never a directory's dot entries.
  // A path of no components names the root, which has no entry.
  FatLookup find(const DosPath& path);
  AttributeResult get(const DosPath& path);
  // Writes (entry's 10h) | attributes into byte 11, after reading the entry again.
  Status set(const DosPath& path, std::uint16_t attributes);

 private:
  ImageDevice& device_;
  FatShape shape_;
};

struct FatOpening {
  Status status;
  std::optional<FatFileSystem> file_system;
};

// The FAT volume whose boot sector starts `range`, a range that a partition layer found inside
// the device (the volume may not reach past it).
FatOpening open_fat(ImageDevice& device, const ByteRange& range);
// The FAT volume of `partition` on `device`: 0 for the bare volume or the first partition
// holding a FAT volume, 1 to 128 for that partition (MBR primaries 1 to 4, logical partitions
// from 5; GPT entries).
FatOpening open_fat(ImageDevice& device, int partition);

// Open, then find, get or set, over any device (tests and fuzzing use memory).
FatLookup find_in_image(ImageDevice& device, int partition, const DosPath& path);
AttributeResult get_image_attributes(ImageDevice& device, int partition, const DosPath& path);
Status set_image_attributes(ImageDevice& device, int partition, const DosPath& path,
                            std::uint16_t attributes);

// A FAT volume in an image file or on a block device, mapped as a drive. The file is opened for
// each request: read-only under a shared lock to get, read-write under an exclusive lock to set.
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
