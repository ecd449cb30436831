// A drive's disk opened as a device, whatever it is: an image file or a block device read
// directly (a raw disk, a fixed VHD less its footer), a qcow2 image read by this program itself
// in a run that only reads (qcow2_image.hpp), any other virtual machine's disk read through a
// qemu-nbd of this program's own, or an NBD export given by its URI.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/device/disk_format.hpp"
#include "storage/device/file_image.hpp"
#include "storage/device/image_device.hpp"

namespace attrbyte::storage {

struct OpenedDisk {
  // Shared by every drive of the run on the same virtual machine's disk: one qemu-nbd serves it.
  std::shared_ptr<ImageDevice> device;
  std::string error;  // why there is no device
  // The image file or block device under a device read directly, for find_other_user; -1 when
  // the disk is served over NBD (qemu's own locks then guard it).
  int descriptor = -1;
  // Why no set may reach the disk although it can be shown (a read-only export).
  std::string write_refused;
  // For a person, once: a show of a disk that a virtual machine holds, each backing file read.
  std::vector<std::string> warnings;
  // How the disk is reached, for --explain ("a qcow2 disk through qemu-nbd", "a qcow2 disk, read
  // directly"); empty for a raw one.
  std::string served;

  // The file this program itself keeps open and locked (flock) for the run, as for a raw image,
  // so that its runs never interleave on one disk; null for an export.
  std::shared_ptr<FileImage> file;
};

// Opens `path` (a file, a block device, or an NBD URI) for `access`. A virtual machine's disk
// that another drive of the run has open already (with `access` or more) is that drive's.
OpenedDisk open_disk(const std::string& path, FileImage::Access access);

// Whether opening `path` for `access` needs NBD: an NBD URI, or a file in a format that qemu-nbd
// serves, but for a qcow2 image that a run that only reads reads itself.
bool needs_nbd(const std::string& path, FileImage::Access access);

}  // namespace attrbyte::storage
