// Whether another system uses the bytes of a disk that a set would write, as mkfs and fsck ask
// before they write.
//
// A disk (an image file or a block device) is used by another system when the bytes a volume
// occupies are mounted or held elsewhere: a kernel or FUSE mount of the image file itself, of a
// loop device backed by it, or of a block device (or a partition of one) whose bytes overlap the
// volume's; a device held by another block device (device mapper, md), or opened exclusively by a
// program; an image that a virtual machine holds (qemu's locks). Writing beneath any of them
// loses data: the owner keeps its own copy and writes it back.
//
// Everything is matched by identity, never by the text of a path: an image by its device and
// inode (a hard link or another spelling of it is found too), a block device by its number and the
// range its partition covers on its disk (a mounted /dev/sda1 does not hold /dev/sda3).
#pragma once

#include <string>

#include "storage/device/image_device.hpp"
#include "storage/mount_table.hpp"

namespace attrbyte::storage {

struct OtherUser {
  enum Kind {
    NONE,
    MOUNTED,  // `who` is "mounted at /mnt (fuse)"
    HELD,     // `who` is "in use by another program (qemu)" or "in use by dm-0"
  };
  Kind kind = NONE;
  std::string who;
};

// The first user other than this program of the bytes `range` of the image file or block device
// open on `fd`; NONE when there is none that can be seen. What cannot be read (a sysfs file, a
// device node this user may not open) is passed over: the check finds what it can see.
OtherUser find_other_user(int fd, const ByteRange& range, const MountTable& mounts);

// Whether a qemu (a running virtual machine, a qemu-nbd) has the image file on `fd` open.
bool qemu_holds(int fd);
// Marks the image file on `fd` as qemu marks one it reads without sharing writes (qemu-nbd
// --read-only): a qemu that would then open it for writing refuses to, until `fd` is closed.
void mark_as_qemu_reader(int fd);

// The reason a set on a disk that `user` uses is refused, and the warning that a show of it gives.
std::string refused_while_used(const OtherUser& user);
std::string shown_while_used(const OtherUser& user);

}  // namespace attrbyte::storage
