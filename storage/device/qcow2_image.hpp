// A qcow2 image read by this program itself, for a run that only reads: no qemu-nbd to start
// and end, which costs far more than a walk of a folder.
//
// It reads version 2 and 3 images without a backing file: the active L1 table, L2 tables of
// standard entries, clusters that are unallocated or marked zero (read as zeros), and clusters
// compressed with deflate (where the program was built with zlib). Everything else the header
// may ask for (a backing file, encryption, an external data file, extended L2 entries, another
// compression type, an image marked dirty or corrupt, an incompatible feature unknown here, any
// other version) is left to qemu: the image is "passed on", and read through qemu-nbd as before.
// Internal snapshots and refcounts play no part in a read.
//
// Every offset the image gives is checked against the file before it is read: a table that lies
// outside the file, or is not aligned to a cluster, refuses the image (at the opening for the L1
// table and the L2 tables it names; at the read for a data cluster). The file may end inside a
// data cluster, as qemu allows: the bytes past its end read as zeros.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/device/image_device.hpp"

namespace attrbyte::storage {

// What the first bytes of a qcow2 file (its header: 112 bytes are enough, fewer where the file
// is shorter) say about reading it here. At most one of `refused` (the header is damaged) and
// `passed_on` (a feature left to qemu) is set; neither when this reader reads the image.
struct Qcow2Header {
  std::string refused;
  std::string passed_on;
  std::uint32_t version = 0;
  std::uint32_t cluster_bits = 0;
  std::uint64_t size = 0;  // of the virtual disk, in bytes
  std::uint32_t l1_size = 0;
  std::uint64_t l1_offset = 0;

  bool readable() const { return refused.empty() && passed_on.empty(); }
};
Qcow2Header read_qcow2_header(std::span<const std::uint8_t> head, std::uint64_t file_size);

// Whether this build reads qcow2 images itself at all (it needs zlib for compressed clusters).
bool qcow2_read_here();

class Qcow2Image;

struct Qcow2Opening {
  std::unique_ptr<Qcow2Image> image;  // when the image is read here
  std::string refused;                // why the image is damaged
  std::string passed_on;              // why the image is left to qemu
};

class Qcow2Image final : public ImageDevice {
 public:
  // The qcow2 image in `file`, whose header and tables are checked first.
  static Qcow2Opening open(std::shared_ptr<ImageDevice> file);

  std::uint64_t size() const override { return size_; }
  // The virtual disk's bytes: false, with error(), when they leave the disk or the image is
  // found damaged on the way (a data cluster outside the file, compressed data that does not
  // inflate to a cluster).
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  // Refused: the image is read here only by runs that never write.
  bool write(std::uint64_t offset, std::span<const std::uint8_t> data) override;

 private:
  explicit Qcow2Image(std::shared_ptr<ImageDevice> file) : file_(std::move(file)) {}
  bool fail(std::string reason);
  // The L2 table of L1 entry `index`, loaded when not held; nullptr for an unallocated one, or
  // on failure (error() then set).
  const std::vector<std::uint64_t>* l2_table(std::uint64_t index, bool& failed);
  // The cluster of the compressed descriptor `entry`, inflated (or held already); nullptr on
  // failure (error() then set).
  const std::uint8_t* inflated_cluster(std::uint64_t entry);
  // Bytes of the file at `offset` into `out`, those past its end as zeros.
  bool read_file(std::uint64_t offset, std::span<std::uint8_t> out);

  std::shared_ptr<ImageDevice> file_;
  std::uint64_t size_ = 0;
  std::uint32_t version_ = 0;
  std::uint32_t cluster_bits_ = 0;
  std::uint32_t l2_bits_ = 0;      // cluster_bits - 3: an L2 table is one cluster of 8-byte entries
  std::vector<std::uint64_t> l1_;  // the L2 tables' offsets, reserved bits taken off
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> l2_;
  std::uint64_t l2_bytes_ = 0;  // held in l2_
  // Compressed clusters inflated lately, taken over in turn: a walk goes back and forth between
  // a FAT and its directories, which a single one would inflate again each time.
  struct Inflated {
    std::uint64_t entry = 0;  // the descriptor, 0 for a free slot
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Inflated> inflated_;
  std::size_t next_slot_ = 0;
  std::vector<std::uint8_t> deflated_;  // the compressed bytes last read from the file
};

}  // namespace attrbyte::storage
