#include "storage/host/native_stores.hpp"

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace attrbyte::storage {

namespace {

// The prefix proc_fd_path() found, for this process: a child forked from it finds its own.
std::string fd_prefix;

}  // namespace

std::string proc_fd_path(int fd) {
  if (fd_prefix.empty()) {
    static const bool registered =
        ::pthread_atfork(nullptr, nullptr, [] { fd_prefix.clear(); }) == 0;
    char self[32] = {};
    const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
    std::string pid = std::to_string(::getpid());
    fd_prefix = registered && n > 0 && std::string_view(self, static_cast<std::size_t>(n)) == pid
                    ? "/proc/" + pid + "/fd/"
                    : std::string("/proc/self/fd/");
  }
  return fd_prefix + std::to_string(fd);
}

namespace {

// statfs types (linux/magic.h; the two NTFS drivers each have their own).
constexpr std::uint64_t MSDOS_MAGIC = 0x4d44;
constexpr std::uint64_t EXFAT_MAGIC = 0x2011BAB0;
constexpr std::uint64_t NTFS_MAGIC = 0x5346544e;   // the old read-only ntfs driver
constexpr std::uint64_t NTFS3_MAGIC = 0x7366746e;  // ntfs3
constexpr std::uint64_t FUSE_MAGIC = 0x65735546;
constexpr std::uint64_t CIFS_MAGIC = 0xFF534D42;  // cifs, and smb3 on the kernels that share it
constexpr std::uint64_t SMB2_MAGIC = 0xFE534D42;  // smb3 on the kernels that give it its own

constexpr char NTFS_ATTRIB[] = "system.ntfs_attrib";

// FAT attribute bits.
constexpr std::uint32_t DIRECTORY = 0x10;
constexpr std::uint32_t SHOWN_FAT = 0x2F;  // with 08h, the volume label

constexpr char UNREACHABLE_WHILE_MOUNTED[] =
    " cannot be reached while it is mounted; unmount it and map its device or image as a drive "
    "instead (--drive E=/dev/sdX1)";

bool is_ntfs_driver(std::string_view name) {
  return name == "ntfs-3g" || name == "lowntfs-3g" || name == "ntfs" || name == "ntfs3";
}

FileSystem unreachable_exfat(std::string name) {
  return {FileSystem::Kind::UNREACHABLE, std::move(name)};
}

// Bytes 3 to 10 of the boot sector of `source`, a block device or an image file; empty when it
// cannot be read. Only those two kinds are opened, so nothing else is ever woken.
std::string oem_name_of(const std::string& source) {
  struct stat st {};
  if (source.empty() || source[0] != '/' || ::stat(source.c_str(), &st) != 0 ||
      !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode)))
    return {};
  const int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, 8> name{};
  const ssize_t n = ::pread(fd, name.data(), name.size(), 3);
  ::close(fd);
  return n == static_cast<ssize_t>(name.size()) ? std::string(name.data(), name.size())
                                                : std::string();
}

// The file opened again for the FAT ioctls: read only, never blocking, and only a regular file or
// a directory. The descriptor is never a link (the walk saw to that), and O_NOFOLLOW cannot be
// asked for here: the /proc entry is itself a link, and open refuses it with ELOOP. A negative
// errno value on failure.
int reopen(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -ENOTTY;
  const int opened = ::open(proc_fd_path(fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  return opened >= 0 ? opened : -errno;
}

}  // namespace

std::optional<Mount> find_mount(dev_t dev, std::string_view mountinfo) {
  return MountTable::parse(std::string(mountinfo)).find(dev);
}

namespace {

bool is_local_disk(std::uint64_t f_type) {
  switch (f_type) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlayfs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
      return true;
    default: return false;
  }
}

}  // namespace

FileSystem identify_file_system(std::uint64_t f_type, const std::optional<Mount>& mount,
                                bool answers_ntfs_attrib, std::string_view oem_name) {
  switch (f_type) {
    case MSDOS_MAGIC: return {FileSystem::Kind::FAT, mount ? mount->type : "vfat"};
    case EXFAT_MAGIC: return unreachable_exfat("exFAT");
    case NTFS3_MAGIC: return {FileSystem::Kind::NTFS, "ntfs3"};
    case NTFS_MAGIC: return {FileSystem::Kind::NTFS, "ntfs"};
    case CIFS_MAGIC:
    case SMB2_MAGIC: return {FileSystem::Kind::CIFS, mount ? mount->type : "cifs"};
    case FUSE_MAGIC: break;
    default: return {FileSystem::Kind::OTHER, mount ? mount->type : "", is_local_disk(f_type)};
  }
  const std::string type = mount ? mount->type : "fuse";
  const std::size_t dot = type.find('.');
  const std::string subtype = dot == std::string::npos ? "" : type.substr(dot + 1);
  if (is_ntfs_driver(subtype)) return {FileSystem::Kind::NTFS, subtype};
  if (subtype == "exfat") return unreachable_exfat("exFAT (FUSE)");
  if (subtype.empty()) {
    // ntfs-3g and exfat-fuse name no subtype: the volume tells what it is.
    if (answers_ntfs_attrib) return {FileSystem::Kind::NTFS, "ntfs-3g"};
    if (oem_name == "EXFAT   ") return unreachable_exfat("exFAT (FUSE)");
  }
  return {FileSystem::Kind::OTHER, type};
}

FileSystem KernelProbe::identify(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return identify_file(fd, st);
}

FileSystem KernelProbe::identify_file(int fd, const struct stat& st) {
  if (const FileSystem* found = known(st)) return *found;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return {};
  return identify_type(fd, st, static_cast<std::uint32_t>(fs.f_type));
}

FileSystem KernelProbe::identify_type(int fd, const struct stat& st, std::uint64_t f_type) {
  // A file system that keeps no attributes of its own is told by its type alone; the mount
  // table gives its name, and the others' (vfat or msdos, a FUSE driver's subtype).
  if (!name_every_ && f_type != FUSE_MAGIC) {
    FileSystem found = identify_file_system(f_type, std::nullopt, false, {});
    if (found.kind == FileSystem::Kind::OTHER) {
      kinds_.emplace(st.st_dev, found);
      return found;
    }
  }
  auto mount = mounts_.find(st.st_dev);
  if (mount == mounts_.end())
    mount = mounts_.emplace(st.st_dev, MountTable::of_this_process().find(st.st_dev)).first;
  if (f_type != FUSE_MAGIC) {
    FileSystem found = identify_file_system(f_type, mount->second, false, {});
    kinds_.emplace(st.st_dev, found);
    return found;
  }
  // A FUSE volume answers for each file: whether it keeps system.ntfs_attrib, else its source's
  // boot sector.
  std::uint32_t attributes = 0;
  const bool answers = NtfsXattrStore().read(fd, attributes) == 0;
  return identify_file_system(
      f_type, mount->second, answers,
      answers || !mount->second ? std::string() : oem_name_of(mount->second->source));
}

const FileSystem* KernelProbe::known(const struct stat& st) {
  const auto found = kinds_.find(st.st_dev);
  return found == kinds_.end() ? nullptr : &found->second;
}

const FileSystem* KernelProbe::learn(int fd, const struct stat& st) {
  if (const FileSystem* found = known(st)) return found;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return nullptr;
  const std::uint64_t f_type = static_cast<std::uint32_t>(fs.f_type);
  if (f_type == FUSE_MAGIC) return nullptr;
  identify_type(fd, st, f_type);  // not FUSE: kept for the device
  return known(st);
}

int XattrNativeStore::read(int fd, std::uint32_t& attributes) {
  std::uint32_t value = 0;
  const ssize_t n = ::getxattr(proc_fd_path(fd).c_str(), name_, &value, sizeof value);
  if (n < 0) return errno;
  if (n != sizeof value) return EIO;
  attributes = value;
  return 0;
}

int XattrNativeStore::write(int fd, std::uint32_t attributes) {
  return ::setxattr(proc_fd_path(fd).c_str(), name_, &attributes, sizeof attributes, 0) == 0
             ? 0
             : errno;
}

int FatIoctlStore::read(int fd, std::uint32_t& attributes) {
  const int file = reopen(fd);
  if (file < 0) return -file;
  std::uint32_t value = 0;
  const int result = ::ioctl(file, FAT_IOCTL_GET_ATTRIBUTES, &value);
  const int error = result == 0 ? 0 : errno;
  ::close(file);
  if (error == 0) attributes = value;
  return error;
}

int FatIoctlStore::write(int fd, std::uint32_t attributes) {
  const int file = reopen(fd);
  if (file < 0) return -file;
  const int result = ::ioctl(file, FAT_IOCTL_SET_ATTRIBUTES, &attributes);
  const int error = result == 0 ? 0 : errno;
  ::close(file);
  return error;
}

StoreChoice choose_store(const FileSystem& fs, AttributesIn wanted) {
  using Kind = FileSystem::Kind;
  // A Samba server keeps its record of a share's files to itself: a client that asks for it
  // through the kernel's mount is shown nothing and refused a set, whatever the file holds.
  if (wanted == AttributesIn::SAMBA && fs.kind == Kind::CIFS)
    return {Kind::OTHER,
            Status::fail(DOS_ACCESS_DENIED,
                         "on a share mounted by the kernel's SMB client (" + fs.name +
                             ") the Samba record is the server's own, out of a client's reach; "
                             "the server's attributes are in user.cifs.dosattrib "
                             "(--attributes-in=native)")};
  if (wanted == AttributesIn::SAMBA) return {};
  switch (fs.kind) {
    case Kind::NTFS:
    case Kind::FAT:
    case Kind::CIFS: return {fs.kind, Status::ok()};
    case Kind::UNREACHABLE:
      return {Kind::UNREACHABLE,
              Status::fail(DOS_ACCESS_DENIED, "the attributes of an " + fs.name + " volume" +
                                                  UNREACHABLE_WHILE_MOUNTED)};
    case Kind::OTHER: break;
  }
  if (wanted == AttributesIn::AUTO) return {};
  const std::string which =
      fs.name.empty() ? "this file system" : "this file system (" + fs.name + ")";
  return {Kind::OTHER, Status::fail(DOS_ACCESS_DENIED,
                                    which + " keeps no attributes of its own "
                                            "(--attributes-in=native); its files keep the Samba "
                                            "record (--attributes-in=samba)")};
}

std::string store_name(FileSystem::Kind kind) {
  switch (kind) {
    case FileSystem::Kind::NTFS: return "ntfs (system.ntfs_attrib)";
    case FileSystem::Kind::FAT: return "fat (FAT_IOCTL_GET_ATTRIBUTES)";
    case FileSystem::Kind::CIFS: return "cifs (user.cifs.dosattrib)";
    case FileSystem::Kind::UNREACHABLE: return "none";
    case FileSystem::Kind::OTHER: break;
  }
  return "samba (user.DOSATTRIB)";
}

std::string store_call(FileSystem::Kind kind, bool writing) {
  switch (kind) {
    case FileSystem::Kind::NTFS: return NTFS_ATTRIB;
    case FileSystem::Kind::CIFS: return "user.cifs.dosattrib";
    default: break;
  }
  return writing ? "FAT_IOCTL_SET_ATTRIBUTES" : "FAT_IOCTL_GET_ATTRIBUTES";
}

std::uint16_t fat_shown(std::uint32_t stored, bool directory) {
  return static_cast<std::uint16_t>((stored & SHOWN_FAT) | (directory ? DIRECTORY : 0));
}

std::uint32_t fat_stored(std::uint32_t stored, std::uint16_t attributes, bool directory) {
  // 40h and 80h, which DOS never names, stay as they were; the kernel merges 08h and 10h in.
  std::uint32_t value = (stored & 0xC0) | attributes;
  if (directory) value |= DIRECTORY;
  return value;
}

}  // namespace attrbyte::storage
