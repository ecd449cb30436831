// The mounts of this process's view of the system, as /proc/self/mountinfo lists them.
//
// Two parts of storage ask it: the host directories, for the driver of a FUSE mount, and the
// disks, for whether another system has mounted the bytes a set would write. The table is read
// once a run, at its first use, and parsed without iostreams: a run over one host file pays for
// it, so it must cost little beside the file's own system calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace attrbyte::storage {

// A mount: its device number (mountinfo's third field, major:minor: a block device's own number
// for a kernel mount of one, an anonymous 0:N for FUSE, tmpfs and the like), where it is mounted,
// its file system type ("vfat", "fuseblk", "fuse.sshfs") and its source (a device, an image, or
// what the driver chose), octal escapes undone.
struct Mount {
  dev_t device = 0;
  std::string mount_point;
  std::string type;
  std::string source;
};

// "MAJOR:MINOR", as mountinfo and sysfs write a device number; nullopt when the text is not one.
std::optional<dev_t> parse_device_number(std::string_view text);

class MountTable {
 public:
  // The table of `mountinfo`, a text in its format; lines that are cut short are left out.
  static MountTable parse(std::string mountinfo);
  // This process's table, read at the first call and kept for the run; an empty table when it
  // cannot be read.
  static const MountTable& of_this_process();

  std::size_t size() const { return lines_.size(); }
  // The i-th mount, its fields unescaped.
  Mount at(std::size_t i) const;
  // The first mount whose device number is `device`.
  std::optional<Mount> find(dev_t device) const;
  // The mounts whose source is an absolute path (a device or an image named by the mounter; an
  // SMB share's //server/share is none).
  std::vector<Mount> with_path_sources() const;

 private:
  // A field as an offset and a length in text_, still escaped.
  struct Field {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  struct Line {
    dev_t device = 0;
    Field mount_point;
    Field type;
    Field source;
  };
  std::string field(Field f) const;

  std::string text_;
  std::vector<Line> lines_;
};

}  // namespace attrbyte::storage
