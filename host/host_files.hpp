// DOS attributes of host files, read and written the way a default Samba share reports them.
//
// Get: the attributes stored in user.DOSATTRIB (01h, 02h, 04h and 20h of them), 10h for a
// directory, and 02h for a name that begins with "." (not "." or ".."), as Samba's
// "hide dot files" does. Set: only 01h, 02h, 04h and 20h can be set; the value is written as a
// version-5 blob in one call that replaces the old one, keeping its create time and any bits
// above FFh. POSIX permissions are never touched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "machine/dos_services.hpp"

namespace attrbyte::host {

// The boundary to the file system's extended attributes (symbolic links followed).
class AttributeStore {
 public:
  virtual ~AttributeStore() = default;
  // The blob, or nullopt when there is none or it cannot be read.
  virtual std::optional<std::vector<std::uint8_t>> read(const std::string& path) = 0;
  // Writes the blob in one call, replacing the old value; returns 0 or an errno value.
  virtual int write(const std::string& path, std::span<const std::uint8_t> blob) = 0;
};

// user.DOSATTRIB through getxattr and setxattr.
class XattrStore : public AttributeStore {
 public:
  std::optional<std::vector<std::uint8_t>> read(const std::string& path) override;
  int write(const std::string& path, std::span<const std::uint8_t> blob) override;
};

inline constexpr std::uint16_t SETTABLE_ATTRIBUTES = 0x27;  // read-only, hidden, system, archive

// `path` is the host path; `name` its last component as found on the disk.
AttributeReply get_host_attributes(AttributeStore& store, const std::string& path,
                                   const std::string& name);
Outcome set_host_attributes(AttributeStore& store, const std::string& path,
                            std::uint16_t attributes);

}  // namespace attrbyte::host
