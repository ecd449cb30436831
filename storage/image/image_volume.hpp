// A disk image file or a block device mapped as a drive, whatever file system its volume holds;
// also a virtual machine's disk or an NBD export (open_disk.hpp).
//
// The image is opened once for the run, at its first use, and stays open (and locked) until the
// run ends: read-only under a shared lock while the run only shows attributes, read-write under an
// exclusive lock once it sets one. The partition is located and the volume's boot record checked
// once; every file of the run is then looked up on that one opening, so that nothing of another
// program's can change the volume between two files of the run, and a set is read and written
// under the same lock. Writes are made durable by flush(), which the program calls before it
// exits.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/device/file_image.hpp"
#include "storage/device/open_disk.hpp"
#include "storage/device/rehearsal_image.hpp"
#include "storage/partition/locate.hpp"
#include "storage/volume.hpp"

namespace attrbyte::storage {

// Whether `range` holds a volume of a file system this program reads (FAT, exFAT, NTFS, tried in
// that order): a probe for the partition layer.
Probe probe_image_volume(ImageDevice& device, const ByteRange& range);

// The volume of `partition` on `device`: 0 for the bare volume or the first partition holding a
// volume of a file system this program reads, 1 to MAX_PARTITION_NUMBER for that partition. The
// volume reads and writes through `device`, which must outlive it.
struct ImageFileSystem {
  Status status;
  std::unique_ptr<Volume> volume;
  const char* kind = "";  // "FAT"
  ByteRange range;        // where on the device the volume lies
  // Why no set may reach this volume although it can be shown (partitions that overlap, a volume
  // larger than its partition); empty when sets may. A set is refused with it, DOS_ACCESS_DENIED.
  std::string write_refused;
  // Said once when the volume is shown (see Volume::take_warnings).
  std::vector<std::string> warnings;
};
ImageFileSystem open_image_file_system(ImageDevice& device, int partition);

class ImageVolume : public Volume {
 public:
  // `access` is what the run needs at its first use; a set on an image opened read-only opens
  // it again, read-write. With `rehearse` (a dry run) the image is opened read-only whatever the
  // access, and the sets are made in memory above it and dropped with the volume.
  ImageVolume(std::string file, int partition, FileImage::Access access = FileImage::Access::READ,
              bool rehearse = false)
      : file_(std::move(file)), partition_(partition), wanted_(access), rehearse_(rehearse) {}

  AttributeResult get(const DosPath& path) override;
  Status set(const DosPath& path, std::uint16_t attributes) override;
  Status list_each(const DosPath& path, const EntrySink& each, Identity& listed) override;
  Status flush() override;
  bool rehearses() const override { return rehearse_; }
  std::vector<std::string> take_warnings() override {
    return warnings_.empty() ? std::vector<std::string>() : std::exchange(warnings_, {});
  }
  // How a disk that is not read directly is reached ("qcow2 disk through qemu-nbd"), else empty.
  std::string attributes_in(const DosPath& path) override;

  // How often the image was opened, for tests.
  int openings() const { return openings_; }

 private:
  // The volume, opened with at least `access`; nullptr with the reason in status_.
  Volume* open(FileImage::Access access) {
    // Opened already as the call needs it, the case of every call after a run's first.
    if (disk_.device && (access != FileImage::Access::WRITE || wanted_ == access))
      return opened_.volume.get();
    return open_anew(access);
  }
  Volume* open_anew(FileImage::Access access);

  std::string file_;
  int partition_;
  FileImage::Access wanted_;
  bool rehearse_;
  OpenedDisk disk_;
  std::unique_ptr<RehearsalImage> rehearsal_;  // above disk_ in a dry run
  ImageFileSystem opened_;
  bool written_ = false;
  int openings_ = 0;
  std::vector<std::string> warnings_;  // not yet taken
  std::vector<std::string> warned_;    // said already this run
};

}  // namespace attrbyte::storage
