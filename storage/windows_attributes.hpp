// The Windows attributes that NTFS keeps of a file and that an SMB server sends for one: 32 bits,
// of which the attribute byte is the low part. The NTFS volumes of images, a mounted NTFS volume's
// system.ntfs_attrib and a kernel-mounted share's user.cifs.dosattrib all follow these rules.
#pragma once

#include <cstdint>

namespace attrbyte::storage {

// The attribute byte shown for a file whose Windows attributes are `stored`: 01h, 02h, 04h and 20h
// of them, and 10h for a directory (NORMAL, 80h, alone means none).
std::uint16_t ntfs_shown(std::uint32_t stored, bool directory);
// The Windows attributes to write for the attribute byte `attributes`: every bit outside 01h,
// 02h, 04h, 10h, 20h and 80h kept as `stored` has it, 10h on a directory, and NORMAL (80h) when
// nothing at all is left, as ntfs-3g itself stores a cleared file (and as an SMB server must be
// sent one: 0 there means "leave them as they are").
std::uint32_t ntfs_stored(std::uint32_t stored, std::uint16_t attributes, bool directory);

}  // namespace attrbyte::storage
