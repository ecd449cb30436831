// exFAT volumes laid out byte by byte in a sparse in-memory image, for tests: the boot regions with
// their checksums, a FAT, an allocation bitmap (its bits not kept: nothing here reads them), an
// up-case table (compressed or not), a root directory, subdirectories through the FAT or
// contiguous, files with names of any length, and any damage a test writes on top.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fat_builder.hpp"

namespace attrbyte::storage::testing {

struct ExfatGeometry {
  std::uint32_t sector_shift = 9;
  std::uint32_t sectors_per_cluster_shift = 0;
  std::uint32_t clusters = 1000;
  std::uint8_t fats = 1;
  bool compressed_up_case = true;
};

using ExfatEntry = std::array<std::uint8_t, 32>;

class ExfatBuilder {
 public:
  // A volume at byte `base` of `image` (the image must be large enough), sealed: its boot
  // checksum right. Call seal() again after changing the boot sector on purpose.
  ExfatBuilder(SparseImage& image, ExfatGeometry g = {}, std::uint64_t base = 0);

  static constexpr std::uint32_t kRoot = 0;  // the root directory

  // A subdirectory of `parent` of `clusters` clusters, scattered and chained through the FAT, or
  // contiguous with NoFatChain; returns its handle, its first cluster.
  std::uint32_t mkdir(std::uint32_t parent, const std::string& name, bool contiguous = false,
                      std::uint32_t clusters = 1);
  // A file (UTF-8 name) of no data; returns the offset of its File entry.
  std::uint64_t file(std::uint32_t directory, const std::string& name, std::uint16_t attributes);
  // Raw entries, one after the other in `directory`; returns the offset of the first.
  std::uint64_t raw(std::uint32_t directory, const std::vector<ExfatEntry>& entries);

  // The entries of a file's set with its SetChecksum right.
  std::vector<ExfatEntry> entry_set(const std::string& name, std::uint16_t attributes,
                                    std::uint32_t first_cluster = 0, std::uint64_t length = 0,
                                    bool contiguous = false) const;
  // The device offset of every entry of the set whose File entry is at `offset`.
  std::vector<std::uint64_t> set_offsets(std::uint64_t offset) const;

  void seal();  // the boot checksum of both boot regions, after a change to sector 0
  // Writes the FAT entry of `cluster` in every FAT.
  void set_fat(std::uint32_t cluster, std::uint32_t value);
  // The device offset of FAT `which` (0 or 1).
  std::uint64_t fat_offset(std::uint32_t which) const;
  void put(std::uint64_t offset, std::uint64_t value, int width);
  std::uint64_t boot_offset() const { return base_; }
  std::uint64_t cluster_offset(std::uint32_t cluster) const;
  std::uint64_t cluster_bytes() const { return std::uint64_t{1} << cluster_shift_; }
  std::uint64_t up_case_entry() const { return up_case_entry_; }
  std::uint32_t up_case_cluster() const { return up_case_cluster_; }
  std::uint32_t root_cluster() const { return root_cluster_; }
  // The File entry of a subdirectory's own set, in its parent.
  std::uint64_t set_of(std::uint32_t directory) const { return dirs_.at(directory).set; }
  // The clusters of a directory, in order.
  const std::vector<std::uint32_t>& clusters_of(std::uint32_t directory) const;

  // The up-case mapping the builder writes: ASCII, Latin-1 and Greek letters.
  static char16_t up_case(char16_t unit);

 private:
  std::uint32_t allocate(bool contiguous);
  std::uint64_t next_slot(std::uint32_t directory);
  std::uint32_t handle(std::uint32_t directory) const {
    return directory == kRoot ? root_cluster_ : directory;
  }

  SparseImage& image_;
  ExfatGeometry g_;
  std::uint64_t base_;
  std::uint32_t cluster_shift_;
  std::uint64_t fat_sector_ = 0, heap_sector_ = 0;
  std::uint32_t next_free_ = 2;
  std::uint32_t root_cluster_ = 0, up_case_cluster_ = 0;
  std::uint64_t up_case_entry_ = 0;
  struct Dir {
    std::vector<std::uint32_t> clusters;
    std::uint32_t used = 0;
    std::uint64_t set = 0;  // its own File entry, for its DataLength; 0 for the root
    bool contiguous = false;
  };
  std::map<std::uint32_t, Dir> dirs_;
};

}  // namespace attrbyte::storage::testing
