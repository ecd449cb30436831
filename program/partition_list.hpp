// The lines that `--list-partitions IMAGE` prints: one for each partition in use, numbered as
// `--drive X=IMAGE@N` takes it, with its place, its type and the file system found in it.
#pragma once

#include <cstdio>
#include <string>

#include "storage/device/image_device.hpp"

namespace attrbyte::program {

struct PartitionListing {
  std::string failure;  // why the table cannot be listed ("damaged partition table: ..."), or ""
  std::string lines;    // each ending in '\n'
};

// For example:
//   1: start 2048, 8192 sectors of 512 bytes, type 0Eh, FAT16
//   2: start 10240, 32768 sectors of 512 bytes, type 05h (extended)
//   5: start 12288, 8192 sectors of 512 bytes, type 06h, FAT16
//   1: start 256, 1024 sectors of 4096 bytes, type EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
//      (basic data), name "data", FAT32        (on one line)
// An image without a partition table gets one line saying what the whole image holds. Names read
// from the disk are passed on as they are; the caller makes them safe for a terminal.
PartitionListing list_partitions(storage::ImageDevice& device);

// --list-partitions IMAGE: the lines on `out`, made safe for a terminal, or the reason on `err`;
// the exit status.
int list_image_partitions(const std::string& image, std::FILE* out, std::FILE* err);

}  // namespace attrbyte::program
