// The DOS attributes of a host file as a Samba file server stores them: the extended attribute
// user.DOSATTRIB, an NDR-encoded blob (versions 1 to 5) or a legacy hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace attrbyte::storage {

inline constexpr char DOSATTRIB_NAME[] = "user.DOSATTRIB";

// Valid flags of versions 3 to 5.
inline constexpr std::uint32_t DOSINFO_ATTRIB = 0x01;
inline constexpr std::uint32_t DOSINFO_CREATE_TIME = 0x10;

struct DosAttrib {
  std::uint16_t version = 0;  // 0 for the legacy text
  std::uint32_t attributes = 0;
  std::optional<std::uint64_t> create_time;  // NTTIME: 100 ns units since 1601-01-01
};

// A decoded record, or why the blob is not one: a few words such as "version 6", "version 4
// with switch 5", "truncated", "empty", "not a hexadecimal text". Exactly one of the two is set.
struct [[nodiscard]] DecodedDosAttrib {
  std::optional<DosAttrib> record;
  std::string problem;

  explicit operator bool() const { return record.has_value(); }
  const DosAttrib& operator*() const { return *record; }
  const DosAttrib* operator->() const { return &*record; }
};

// Reads what Samba reads from the blob. Bytes after a valid body are ignored, as Samba ignores
// them. Where Samba would fail ("bad ndr decode") the blob is refused, and so is a legacy text
// that is not hexadecimal ("0x21", "21": at most 8 digits after an optional "0x"), which Samba
// would read as some number: a record that cannot be read exactly is never taken for another.
DecodedDosAttrib decode_dosattrib(std::span<const std::uint8_t> blob);

// The 24-byte version-5 blob that Samba writes: valid flags 11h, the attributes, the create time.
std::array<std::uint8_t, 24> encode_dosattrib_v5(std::uint32_t attributes,
                                                 std::uint64_t create_time);

// A POSIX time as NTTIME, the way Samba computes a create time it has not stored.
std::uint64_t nttime_from_unix(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace attrbyte::storage
