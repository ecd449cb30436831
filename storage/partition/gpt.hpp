// The GUID partition table: a header in LBA 1, behind a protective MBR, and an array of entries.
//
// Header (little-endian): 0 signature "EFI PART"; 8 revision (00010000h); 12 header size (92 up
// to a sector); 16 CRC32 of the header's size in bytes, this field taken as zero; 20 reserved;
// 24 my LBA (1); 32 alternate LBA; 40 first usable LBA; 48 last usable LBA; 56 disk GUID;
// 72 entry array LBA; 80 number of entries; 84 size of one entry (a multiple of 128); 88 CRC32 of
// the array (number x size bytes). Entry: 0 type GUID (all zero: unused); 16 unique GUID; 32 first
// LBA; 40 last LBA, inclusive; 48 attribute flags; 56 name, 36 UTF-16LE units.
//
// The logical sector size is where the header stands: byte 512, or byte 4096 on a disk of
// 4096-byte sectors. A header or array that fails a check is refused; the backup header at the
// end of the disk is never consulted, so that no guess is made about which copy is right.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/device/image_device.hpp"

namespace attrbyte::storage {

using Guid = std::array<std::uint8_t, 16>;  // as stored: the first three fields little-endian

struct GptEntry {
  Guid type{};
  std::uint64_t first_lba = 0;
  std::uint64_t last_lba = 0;  // inclusive
  std::string name;            // UTF-8

  bool empty() const;
};

struct GptTable {
  std::string failure;  // why the table is refused ("GPT header CRC32 does not match"), or ""
  std::uint32_t sector_size = 0;
  std::vector<GptEntry> entries;  // every entry of the array, unused ones too: entry 1 first
};

// At most this many bytes of entry array are read (sfdisk writes 128 x 128 bytes).
inline constexpr std::uint64_t MAX_GPT_ARRAY_BYTES = 1 << 20;

GptTable read_gpt(ImageDevice& device);

// "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
std::string guid_text(const Guid& guid);
// "basic data", "EFI system", "Linux filesystem", ... or "" for a type without a short name.
std::string gpt_type_name(const Guid& type);

}  // namespace attrbyte::storage
