// What a range of a device holds, for a reason when it is not the file system looked for.
//
// Only the signatures that tell one format from another are read, each at its own offset from the
// range's start; none of them is trusted further. The FAT layer's reasons say "not a FAT volume:
// it holds an ext4 file system" with these words.
#pragma once

#include <string>

#include "storage/device/image_device.hpp"

namespace attrbyte::storage {

// The words for a protective MBR or a GPT header: a table to read, not a file system.
inline constexpr char GPT_CONTENTS[] = "a GPT partition table";

// A few words naming what the range holds ("an ext4 file system", "a GPT partition table"), or ""
// when no signature is recognised.
std::string recognise_contents(ImageDevice& device, const ByteRange& range);

// The range's first 64 KiB (all of it when shorter, so also an empty range) are zero.
bool starts_blank(ImageDevice& device, const ByteRange& range);

}  // namespace attrbyte::storage
