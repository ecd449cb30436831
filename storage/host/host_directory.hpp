// Host directories as DOS drives: the host's current drive, and directories mapped as drives.
//
// The DOS attributes of a host file are those a default Samba share reports. Get: the attributes
// stored in user.DOSATTRIB (01h, 02h, 04h and 20h of them), 10h for a directory, and 02h for a
// name that begins with "." (not "." or ".."), as Samba's "hide dot files" does. Set: only 01h,
// 02h, 04h and 20h can be set; the value is written as a version-5 blob in one call that replaces
// the old one, keeping its create time and any bits above FFh. POSIX permissions are never touched.
//
// Each component is looked up as written; when no entry has that exact name, the one entry whose
// name is equal ignoring the case of ASCII letters is taken. Two or more such entries fail the
// lookup: the user's file is never guessed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "storage/volume.hpp"

namespace attrbyte::storage {

// The boundary to the file system's extended attributes, on a file already opened.
class AttributeStore {
 public:
  struct Read {
    int error = 0;  // 0, or an errno value: ENODATA means the file has no record
    std::vector<std::uint8_t> blob;
  };
  virtual ~AttributeStore() = default;
  // `fd` is an O_PATH descriptor of the file (never a symbolic link).
  virtual Read read(int fd) = 0;
  // Writes the blob in one call, replacing the old value; returns 0 or an errno value.
  virtual int write(int fd, std::span<const std::uint8_t> blob) = 0;
};

// user.DOSATTRIB through getxattr and setxattr.
class XattrStore : public AttributeStore {
 public:
  Read read(int fd) override;
  int write(int fd, std::span<const std::uint8_t> blob) override;
};

class HostDirectory : public Volume {
 public:
  // The directory `root` mapped as drive `letter`: no path on the drive, through links or
  // otherwise, reaches anything outside `root`.
  static std::unique_ptr<HostDirectory> mapped(char letter, std::string root,
                                               AttributeStore& store);
  // The host's current drive: a path from the root starts at "/", any other at `base` (the
  // current directory, or the directory the program was told to work from); links are followed
  // as any Unix tool follows them.
  static std::unique_ptr<HostDirectory> current(std::string base, AttributeStore& store);

  AttributeResult get(const DosPath& path) override;
  Status set(const DosPath& path, std::uint16_t attributes) override;

 private:
  HostDirectory(char letter, std::string root, AttributeStore& store)
      : letter_(letter), root_(std::move(root)), store_(&store) {}

  char letter_;  // 0 for the current drive
  std::string root_;
  AttributeStore* store_;
};

}  // namespace attrbyte::storage
