// FAT volumes laid out byte by byte in a sparse in-memory image, for tests: a boot sector, the
// FATs, a root directory, subdirectories, files with or without long names, and any damage a test
// writes on top.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "storage/device/image_device.hpp"
#include "storage/volume.hpp"

namespace attrbyte::storage::testing {

// Bytes that were never written read as 0; counts what is read.
class SparseImage : public ImageDevice {
 public:
  explicit SparseImage(std::uint64_t size) : size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  bool write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;

  // Lays bytes out, as the volume's maker did: not counted as a write.
  void put(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  std::uint8_t at(std::uint64_t offset) const;
  void truncate(std::uint64_t size) { size_ = size; }
  // Every byte written so far, for comparing two states.
  std::map<std::uint64_t, std::uint8_t> written() const;
  // Bytes written through the device interface.
  int byte_writes() const { return byte_writes_; }

 private:
  static constexpr std::uint64_t kBlock = 4096;
  std::uint64_t size_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> blocks_;
  int byte_writes_ = 0;
};

struct Geometry {
  std::uint16_t bytes_per_sector = 512;
  std::uint8_t sectors_per_cluster = 1;
  std::uint16_t reserved = 1;
  std::uint8_t fats = 2;
  std::uint16_t root_entries = 64;  // 0 for FAT32
  std::uint32_t clusters = 400;
  bool fat32 = false;

  static Geometry fat12() { return {}; }
  static Geometry fat16() { return {512, 4, 4, 2, 512, 5000, false}; }
  static Geometry fat32_small() { return {512, 1, 32, 2, 0, 70000, true}; }
};

class FatBuilder {
 public:
  // A volume at byte `base` of `image` (the image must be large enough).
  FatBuilder(SparseImage& image, Geometry g, std::uint64_t base = 0);

  static constexpr std::uint32_t kRoot = 0;  // the root directory, whatever the type

  // A subdirectory of `parent`, with its "." and ".." entries; returns its cluster.
  std::uint32_t mkdir(std::uint32_t parent, const std::string& name83,
                      const std::string& long_name = "");
  // A file entry; returns the offset of its 32-byte entry.
  std::uint64_t file(std::uint32_t directory, const std::string& name83, std::uint8_t attributes,
                     const std::string& long_name = "");
  // A raw entry (deleted ones, labels, long-name pieces); returns its offset.
  std::uint64_t raw_entry(std::uint32_t directory, const std::array<std::uint8_t, 32>& entry);

  void set_fat(std::uint32_t cluster, std::uint32_t value);
  std::uint32_t allocate();  // a free cluster, marked end of chain
  std::uint64_t cluster_offset(std::uint32_t cluster) const;
  std::uint64_t boot_offset() const { return base_; }
  std::uint32_t end_of_chain() const;
  std::uint32_t root_cluster() const { return g_.fat32 ? 2 : 0; }
  // Adds one more cluster to a directory's chain (for long directories and loops).
  std::uint32_t extend(std::uint32_t directory);
  std::uint32_t entries_per_cluster() const {
    return g_.bytes_per_sector * g_.sectors_per_cluster / 32;
  }

  static std::array<std::uint8_t, 11> name11(const std::string& name83);
  // Points the entry at `entry` (a directory's, say) at another first cluster.
  void set_first_cluster(std::uint64_t entry, std::uint32_t cluster);

 private:
  std::uint64_t next_slot(std::uint32_t directory);

  SparseImage& image_;
  Geometry g_;
  std::uint64_t base_;
  std::uint32_t fat_size_ = 0;
  std::uint32_t first_data_ = 0;
  std::uint32_t next_free_ = 3;
  std::map<std::uint32_t, std::uint32_t> used_;  // directory -> entries written
  std::map<std::uint32_t, std::uint32_t> last_cluster_;
};

// One entry of an MBR partition table, in 512-byte sectors.
struct MbrPartition {
  std::uint8_t type = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};
// Writes sector `sector` (of 512 bytes) as an MBR, or an extended boot record, holding
// `partitions` as entries 1, 2, ... (their `first` as the record's own format counts it).
void write_mbr(SparseImage& image, const std::vector<MbrPartition>& partitions,
               std::uint64_t sector = 0);

// A path such as \SUB\FILE.TXT as the components a volume is handed, split at the separators
// and nothing else: "." and ".." stay components, as no caller passes them, so that a test can.
DosPath dos_path(std::string_view text, Spelling spelling = Spelling::AS_TYPED);

}  // namespace attrbyte::storage::testing
