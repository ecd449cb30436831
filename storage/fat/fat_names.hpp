// Names in a FAT directory: the 8.3 short name of every entry, and the long (VFAT) name that a run
// of long-name entries may give it, and how a DOS path component is compared with both.
//
// A short name is 11 bytes, name and extension blank-padded, in upper case; a first byte 05h
// stands for E5h (E5h itself marks a deleted entry). Long-name entries stand in reverse order
// just before their short entry: 0 ordinal (1-20, 40h added on the last), 1 characters 1-5, 11
// attribute 0Fh, 13 checksum of the short name, 14 characters 6-11, 28 characters 12-13, in UCS-2
// little-endian; 0000h ends the name and FFFFh pads it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/names.hpp"

namespace attrbyte::storage {

using ShortName = std::array<std::uint8_t, 11>;

// The component as the 11 bytes of a short name, its ASCII letters upper-cased; nullopt when it
// cannot be one (an empty base, a base over 8 or an extension over 3 characters, a character
// below 20h or one of " * + , . / : ; < = > ? [ \ ] |). "NAME." is "NAME" without an extension,
// and "." and ".." are never short names: they would name a directory's dot entries.
std::optional<ShortName> short_name_of(std::string_view component);

// The short name as a person sees it, "NAME.EXT" ("NAME" without an extension), with 05h shown as
// the E5h it stands for. Other bytes are shown as stored.
std::string shown_short_name(const std::uint8_t* name);

// True for the 11 bytes of a short name of upper-case letters and digits, each part's blanks
// all behind its characters and the base not empty ("F0000000TXT", "README  TXT"): a name shown
// by shown_short_name() that short_name_of() turns back into the same 11 bytes, told without
// either. False for every other name, which may still be one.
bool is_plain_short_name(const std::uint8_t* name);

std::uint8_t short_name_checksum(const std::uint8_t* name);

// Gathers the long-name entries before a short entry, entry by entry in directory order.
class LongNameCollector {
 public:
  // Forgets a sequence (at a deleted entry, a label, a dot entry).
  void reset();
  // Takes a long-name entry; a sequence broken by a wrong ordinal or checksum is dropped.
  void take(const std::uint8_t* entry);
  // The long name of the short entry `entry`, as a comparable name (see comparable_name), into
  // `out` when a complete sequence with its checksum stood just before it; false when none did.
  // Forgets the sequence either way.
  bool comparable_name_for(const std::uint8_t* entry, std::string& out);

 private:
  std::vector<std::uint16_t> units_;
  std::uint8_t checksum_ = 0;
  std::uint8_t expected_ = 0;  // the ordinal that must come next, 0 for none
  bool complete_ = false;
};

}  // namespace attrbyte::storage
