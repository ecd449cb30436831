// The attributes that a mounted file system keeps of its own, and which store a host file uses.
//
// A host file's DOS attributes live where the file system holding it keeps them: NTFS (ntfs-3g
// through FUSE, or the kernel's ntfs3) in the extended attribute system.ntfs_attrib, the 32-bit
// Windows attributes in host byte order; the kernel's vfat and msdos behind
// FAT_IOCTL_GET_ATTRIBUTES and FAT_IOCTL_SET_ATTRIBUTES; a share mounted by the kernel's SMB
// client (cifs, smb3) in the extended attribute user.cifs.dosattrib, the server's own attributes
// of the file (the same Windows bits as NTFS's), which the client reads and sets on the server.
// exFAT keeps them too, but no mounted exFAT driver here lets a program reach them. Every other
// file system keeps the Samba record (user.DOSATTRIB).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "storage/mount_table.hpp"
#include "storage/volume.hpp"
#include "storage/windows_attributes.hpp"

namespace attrbyte::storage {

// The path through which the calls that have no descriptor form (getxattr, setxattr, a reopen)
// reach the file an O_PATH descriptor holds: /proc/PID/fd/N where /proc/self is this process (a
// /proc of its own PID namespace), which spares the kernel the link "self" on every call, else
// /proc/self/fd/N.
std::string proc_fd_path(int fd);

// Which store the user asked for (--attributes-in): the file system's own where it has one, the
// file system's own or nothing, or the Samba record everywhere (a share that Samba exports from
// an NTFS disk keeps its attributes in user.DOSATTRIB).
enum class AttributesIn { AUTO, NATIVE, SAMBA };

// The file system that holds a file, as far as its attributes go.
struct FileSystem {
  enum class Kind {
    OTHER,        // keeps no DOS attributes of its own: the Samba record
    NTFS,         // system.ntfs_attrib
    FAT,          // the FAT ioctls
    CIFS,         // user.cifs.dosattrib: the SMB server's attributes of the file
    UNREACHABLE,  // keeps them, but not where a program can reach them while it is mounted
  };
  Kind kind = Kind::OTHER;
  std::string name;  // for a person: "ntfs-3g", "ntfs3", "vfat", "exFAT", ...
  // A disk file system of this machine's own kernel (ext4, xfs, btrfs, tmpfs, ...), where opening
  // a file asks no server and no FUSE daemon, and wakes nothing that fetches its contents.
  bool local = false;
};

// The line of `mountinfo` (in /proc/self/mountinfo's format) for the device number `dev` (a FUSE
// mount has one of its own).
std::optional<Mount> find_mount(dev_t dev, std::string_view mountinfo);

// The file system that a statfs type names; FUSE, whose type says only "FUSE", by its mount:
// the subtype in its type when the driver gave one, else what `answers_ntfs_attrib` (the file
// answers system.ntfs_attrib, as ntfs-3g's do) and `oem_name` (bytes 3 to 10 of the source's boot
// sector, "EXFAT   " or "NTFS    "; empty when it cannot be read) tell.
FileSystem identify_file_system(std::uint64_t f_type, const std::optional<Mount>& mount,
                                bool answers_ntfs_attrib, std::string_view oem_name);

// The file system that holds the file `fd` (O_PATH) holds.
class FileSystemProbe {
 public:
  virtual ~FileSystemProbe() = default;
  virtual FileSystem identify(int fd) = 0;
  // The same for a file whose status the caller has already read.
  virtual FileSystem identify_file(int fd, const struct stat& /*st*/) { return identify(fd); }
  // The file system of a file with status `st` when it is known without asking the file (its
  // device seen before), else nullptr: a caller that holds no descriptor of the file yet opens
  // one only when this is not enough.
  virtual const FileSystem* known(const struct stat& /*st*/) { return nullptr; }
  // The file system of the device of `fd` (O_PATH, with status `st`), learnt from it, when it is
  // the same for every file of the device (FUSE's is not); else nullptr.
  virtual const FileSystem* learn(int /*fd*/, const struct stat& /*st*/) { return nullptr; }
};

// fstatfs on the descriptor, and the run's mount table (read once) for FUSE.
class KernelProbe : public FileSystemProbe {
 public:
  // `name_every`: the name of a file system that keeps no attributes of its own ("ext4") is
  // wanted too, which only the mount table tells; else only kinds that keep them are named, and
  // a run on such a file system never reads the mount table.
  explicit KernelProbe(bool name_every = true) : name_every_(name_every) {}
  FileSystem identify(int fd) override;
  // A device's file system once a run, but for FUSE, whose volume answers for each file.
  FileSystem identify_file(int fd, const struct stat& st) override;
  const FileSystem* known(const struct stat& st) override;
  const FileSystem* learn(int fd, const struct stat& st) override;

 private:
  // The file system of `fd`, whose statfs type is `f_type`; kept for its device but for FUSE.
  FileSystem identify_type(int fd, const struct stat& st, std::uint64_t f_type);
  // Each device's file system and mount, found once a run: a run over many files asks the kernel
  // and the mount table once for each device, not once for each file (FUSE's kind excepted).
  std::map<dev_t, FileSystem> kinds_;
  std::map<dev_t, std::optional<Mount>> mounts_;
  bool name_every_;
};

// A file system's own attributes of a file already opened: 32 bits, read and written whole.
class NativeStore {
 public:
  virtual ~NativeStore() = default;
  // `fd` is an O_PATH descriptor of a regular file or a directory. Both return 0 or an errno value.
  virtual int read(int fd, std::uint32_t& attributes) = 0;
  virtual int write(int fd, std::uint32_t attributes) = 0;
};

// A 32-bit value in host byte order in the extended attribute `name`, through getxattr and
// setxattr on /proc/self/fd/N.
class XattrNativeStore : public NativeStore {
 public:
  explicit XattrNativeStore(const char* name) : name_(name) {}
  int read(int fd, std::uint32_t& attributes) override;
  int write(int fd, std::uint32_t attributes) override;

 private:
  const char* name_;
};

// system.ntfs_attrib.
class NtfsXattrStore : public XattrNativeStore {
 public:
  NtfsXattrStore() : XattrNativeStore("system.ntfs_attrib") {}
};

// user.cifs.dosattrib: the kernel's SMB client answers it from the attributes the server sent,
// and a set sends the new attributes to the server (0 there means "leave them", so a file with
// none is sent NORMAL, 80h, as for NTFS).
class CifsXattrStore : public XattrNativeStore {
 public:
  CifsXattrStore() : XattrNativeStore("user.cifs.dosattrib") {}
};

// FAT_IOCTL_GET_ATTRIBUTES and FAT_IOCTL_SET_ATTRIBUTES on the file opened again, read only, from
// /proc/self/fd/N: the ioctls want an open file, which an O_PATH descriptor is not.
class FatIoctlStore : public NativeStore {
 public:
  int read(int fd, std::uint32_t& attributes) override;
  int write(int fd, std::uint32_t attributes) override;
};

// The store a file uses, or why it has none.
struct StoreChoice {
  FileSystem::Kind kind = FileSystem::Kind::OTHER;  // OTHER: the Samba record
  Status refused;                                   // failed: no store can be used
};
StoreChoice choose_store(const FileSystem& fs, AttributesIn wanted);

// How a store is named in --explain and in reasons: "ntfs (system.ntfs_attrib)".
std::string store_name(FileSystem::Kind kind);
// The store's own name in reasons: "system.ntfs_attrib", "user.cifs.dosattrib", or the FAT ioctl
// of a read or a write.
std::string store_call(FileSystem::Kind kind, bool writing);
// The Windows attribute bits: NTFS's and an SMB server's.
inline bool keeps_windows_attributes(FileSystem::Kind kind) {
  return kind == FileSystem::Kind::NTFS || kind == FileSystem::Kind::CIFS;
}

// The same for FAT: the directory entry's byte. The kernel keeps 08h and 10h itself.
std::uint16_t fat_shown(std::uint32_t stored, bool directory);
std::uint32_t fat_stored(std::uint32_t stored, std::uint16_t attributes, bool directory);

}  // namespace attrbyte::storage
