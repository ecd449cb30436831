// Where on a device a file system's volume lies: the whole device, or one of its partitions.
//
// A device is tried as a bare volume first (a volume without a partition table, as on a floppy),
// then through its partition table (MBR with logical partitions, or GPT). The file system says,
// through a probe, whether a range holds one of its volumes; this layer knows nothing of any file
// system and hands back a byte range that lies inside the device. The partition tables this layer
// reads are distrusted like everything else.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "storage/device/image_device.hpp"
#include "storage/volume.hpp"

namespace attrbyte::storage {

// What a file system finds at the start of a range.
struct Probe {
  enum Kind {
    NONE,     // none of its volumes: some other format, or nothing
    VOLUME,   // a volume whose boot record passed every check
    DAMAGED,  // its boot record, but one that fails a check; `reason` says which
  };
  Kind kind = NONE;
  std::string reason;  // for DAMAGED: "damaged volume: ..."
};
using VolumeProbe = std::function<Probe(ImageDevice&, const ByteRange&)>;

struct Located {
  Status status;  // fails with DOS_GENERAL_FAILURE and the reason when there is no such volume
  ByteRange range;
  int partition = 0;  // 0: the bare volume
};

// `partition` 0: the whole device when the probe finds a volume there, otherwise the first
// partition in number order that holds one (a damaged one too, which is then refused rather than
// passed over for the next). 1 to MAX_PARTITION_NUMBER: that partition. `file_system` names the
// kind in reasons ("FAT"). A partition that reaches past the end of the device is refused, never
// cut short; so is a damaged table, with its reason, whichever partition was asked for.
Located locate_volume(ImageDevice& device, int partition, std::string_view file_system,
                      const VolumeProbe& probe);

}  // namespace attrbyte::storage
