// NTFS volumes in images and on block devices, through libntfs-3g.
//
// The library mounts the volume over the program's own device (ntfs_device.hpp), read-only while
// the run only shows attributes and read-write from its first set; a volume the library will not
// mount read-write (Windows hibernated on it, or its journal not emptied), or one marked dirty, is
// still shown but not set. Paths are looked up as on the other file systems: a name spelt exactly
// as typed first, then the one name equal to it ignoring case by the volume's own $UpCase table
// (its DOS 8.3 name included); two such names are refused. A lookup follows the directory's
// $I30 index to the names equal ignoring case, which it keeps side by side. A listing reads the
// directory whole and hands each entry on as the index gives it, keeping none of them; an
// entry's handle is its file's MFT reference, by which a walk's get, set and listing take it
// without a lookup. The record an index entry leads to must give its file the entry's name in
// the directory whose index holds it (a walk's entry: in the directory its listing named, where
// the walk says): one that does not is another file's, and is refused as damaged. The metadata
// files ($MFT, $Extend and the rest of records 0 to 15) are neither found nor listed.
//
// Get and set use the library's own attribute calls, with the byte rules of a mounted NTFS
// volume's system.ntfs_attrib (native_stores.hpp). The library writes what a change of the
// attributes needs (the file's MFT record and its names' copies in the directory index) when the
// file is closed, inside set(), but none of it reaches the device then: the bridge holds each
// set's writes as one unit (ntfs_device.hpp), kept when the set succeeded and dropped when it
// failed, after which the volume is mounted again over what was kept. flush() unmounts and, when
// some set was kept, applies the kept units and what the unmount wrote, in the order written, and
// reports a failure there. Past the bridge's bound the kept units are applied between two files.
#pragma once

#include <cstddef>
#include <memory>

#include "storage/device/image_device.hpp"
#include "storage/volume.hpp"

namespace attrbyte::storage {

// The NTFS volume at `range`, whose boot sector passed read_ntfs_boot_sector; nothing is read or
// mounted until it is used. nullptr with the reason in `status` when this build has no NTFS.
std::unique_ptr<Volume> open_ntfs(ImageDevice& device, const ByteRange& range, Status& status);
// With the memory the kept sets may take before they are applied between two files, in bytes.
std::unique_ptr<Volume> open_ntfs(ImageDevice& device, const ByteRange& range, Status& status,
                                  std::size_t kept_bound);

// Whether this build reaches NTFS volumes (it was built with libntfs-3g).
extern const bool NTFS_SUPPORTED;

}  // namespace attrbyte::storage
