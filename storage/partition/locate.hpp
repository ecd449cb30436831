// Where on a device a file system's volume lies: the whole device, or one of its partitions.
//
// A device is tried as a bare volume first (a volume without a partition table, as on a floppy),
// then through its partition table (MBR with logical partitions, or GPT). The file system says,
// through a probe, whether a range holds one of its volumes; this layer knows nothing of any file
// system and hands back a byte range that lies inside the device. The partition tables this layer
// reads are distrusted like everything else.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/device/image_device.hpp"
#include "storage/partition/table.hpp"
#include "storage/volume.hpp"

namespace attrbyte::storage {

struct Located {
  Status status;  // fails with DOS_GENERAL_FAILURE and the reason when there is no such volume
  ByteRange range;
  int partition = 0;  // 0: the bare volume
  // Why the volume may be shown but not set: its partition overlaps another, or the volume is
  // larger than its partition ("" when it may be set); and what to tell a person who shows it.
  std::string write_refused;
  std::vector<std::string> warnings;
};

// `partition` 0: the whole device when the probe finds a volume there, otherwise the first
// partition in number order that holds one (a damaged one too, which is then refused rather than
// passed over for the next). 1 to MAX_PARTITION_NUMBER: that partition. `file_system` names the
// kind in reasons ("FAT"). A partition that reaches past the end of the device is refused, never
// cut short; so is a damaged table, with its reason, whichever partition was asked for. A
// partition that overlaps another is located with `write_refused`, and so is a volume whose
// probe refuses its sets.
Located locate_volume(ImageDevice& device, int partition, std::string_view file_system,
                      const VolumeProbe& probe);

// The bytes of a volume that can be read: those inside the range it was found in. A volume whose
// boot record claims more (more sectors than its partition holds) is read only inside the range,
// and a read past it is damage for the file it was for, never a read of the bytes that follow.
struct ReadableBytes {
  ByteRange range;
  // "the volume is larger than its partition (...)" when the volume claims more; "" when it fits.
  std::string larger;

  // Reads out.size() bytes at device offset `offset`: "damaged volume: ..." when they do not lie
  // inside `range`, "cannot read the image: ..." when the device fails.
  Status read(ImageDevice& device, std::uint64_t offset, std::span<std::uint8_t> out) const;
};

// "the volume is larger than its partition (202752 sectors of 512 bytes in 81920)", or "than the
// image" when `range` is the whole device: for a volume of `sectors` sectors in `range`.
std::string larger_than(ImageDevice& device, const ByteRange& range, std::uint64_t sectors,
                        std::uint32_t sector_size);

}  // namespace attrbyte::storage
