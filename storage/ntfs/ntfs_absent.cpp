// The build without libntfs-3g: an NTFS volume is recognised, and refused with that reason.
#include "storage/ntfs/ntfs_volume.hpp"

namespace attrbyte::storage {

const bool NTFS_SUPPORTED = false;

std::unique_ptr<Volume> open_ntfs(ImageDevice& device, const ByteRange& range, Status& status) {
  return open_ntfs(device, range, status, 0);
}

std::unique_ptr<Volume> open_ntfs(ImageDevice& /*device*/, const ByteRange& /*range*/,
                                  Status& status, std::size_t /*kept_bound*/) {
  status = Status::fail(DOS_GENERAL_FAILURE,
                        "an NTFS volume: this build of attrbyte has no NTFS support (built "
                        "without libntfs-3g, package ntfs-3g-dev)");
  return nullptr;
}

}  // namespace attrbyte::storage
