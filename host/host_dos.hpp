// The DOS services of the attribute command on a POSIX host: the attribute byte of host files
// through their Samba attribute blob, or of files inside FAT disk images mapped as drives, and the
// console.
#pragma once

#include "host/console.hpp"
#include "host/dos_path.hpp"
#include "host/host_files.hpp"
#include "machine/dos_services.hpp"

namespace attrbyte::host {

class HostDos : public DosServices {
 public:
  HostDos(DriveMap drives, AttributeStore& store, Console& console)
      : drives_(std::move(drives)), store_(&store), console_(&console) {}

  AttributeReply get_attributes(const Memory& memory, Far path) override;
  Outcome set_attributes(const Memory& memory, Far path, std::uint16_t attributes) override;
  void display_character(std::uint8_t character) override { console_->put(character); }

 private:
  // The image drive that `dos_path` lies on, with `rest` the path on it; nullptr for host files.
  const ImageDrive* image_drive(const std::string& dos_path, std::string_view& rest) const;

  DriveMap drives_;
  AttributeStore* store_;
  Console* console_;
};

// The longest path the services read: a DOS path is at most 63 characters and its NUL.
inline constexpr std::uint16_t DOS_PATH_LIMIT = 128;

}  // namespace attrbyte::host
