#include "storage/device/in_use.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace attrbyte::storage {

namespace {

constexpr std::uint64_t SYSFS_SECTOR = 512;  // sysfs gives a partition's start and size in these
constexpr std::uint64_t TO_THE_END = std::numeric_limits<std::uint64_t>::max();

// Where some bytes lie: a range of an image file (its device and inode) or of a whole disk (the
// disk's device number).
struct Place {
  bool file = false;
  std::uint64_t owner = 0;  // the file's st_dev, or the disk's number
  std::uint64_t inode = 0;  // the file's st_ino
  std::uint64_t start = 0;
  std::uint64_t end = TO_THE_END;
  // Some file that cannot be told apart from any other: the backing file of a loop device whose
  // name was removed, seen by a user who may not ask the loop device itself. It may be any file.
  bool unknown = false;

  bool overlaps(const Place& other) const {
    if (file && other.file && (unknown || other.unknown)) return true;
    return file == other.file && owner == other.owner && inode == other.inode &&
           start < other.end && other.start < end;
  }
};

bool overlap(const std::vector<Place>& a, const std::vector<Place>& b) {
  for (const Place& x : a)
    for (const Place& y : b)
      if (x.overlaps(y)) return true;
  return false;
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return a > TO_THE_END - b ? TO_THE_END : a + b;
}

// A small sysfs file's text, its one closing newline cut (a path in it may end in a blank);
// nullopt when it cannot be read.
std::optional<std::string> read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  std::string text(buffer, static_cast<std::size_t>(n));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::optional<std::uint64_t> read_number(const std::string& path) {
  const auto text = read_text(path);
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::optional<dev_t> read_device_number(const std::string& path) {
  const auto text = read_text(path);
  return text ? parse_device_number(*text) : std::nullopt;
}

// The entries of a directory, "." and ".." left out.
std::vector<std::string> entries_of(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// A block device as sysfs describes it.
struct BlockDevice {
  dev_t number = 0;
  std::string name;   // "sda1", "loop0p2": its node is /dev/NAME
  std::string sysfs;  // its folder, /sys/dev/block/MAJOR:MINOR
  dev_t disk = 0;     // the whole disk it is part of (itself when it is one)
  std::string disk_name;
  std::uint64_t start = 0;  // bytes from the disk's start
  std::uint64_t length = TO_THE_END;
  bool has_partitions = false;  // a whole disk that the kernel has partitions of
};

std::string last_component(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<BlockDevice> block_device(dev_t number) {
  BlockDevice device;
  device.number = number;
  device.sysfs =
      "/sys/dev/block/" + std::to_string(major(number)) + ":" + std::to_string(minor(number));
  char resolved[4096];
  const ssize_t n = ::readlink(device.sysfs.c_str(), resolved, sizeof resolved);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof resolved) return std::nullopt;
  const std::string target(resolved, static_cast<std::size_t>(n));
  device.name = last_component(target);
  device.disk = number;
  device.disk_name = device.name;
  if (const auto sectors = read_number(device.sysfs + "/size"))
    device.length = *sectors * SYSFS_SECTOR;
  if (::access((device.sysfs + "/partition").c_str(), F_OK) == 0) {
    const auto start = read_number(device.sysfs + "/start");
    const auto disk = read_device_number(device.sysfs + "/../dev");
    if (!start || !disk) return std::nullopt;
    device.start = *start * SYSFS_SECTOR;
    device.disk = *disk;
    device.disk_name = last_component(target.substr(0, target.rfind('/')));
  }
  return device;
}

// The device node of `device`, opened with `flags`; -1 when /dev has none that is it.
int open_node(const BlockDevice& device, int flags) {
  std::string node = "/dev/" + device.name;
  std::replace(node.begin(), node.end(), '!', '/');  // sysfs writes "cciss!c0d0" for cciss/c0d0
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device.number)
    return -1;
  return ::open(node.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// What the loop device `disk` is backed by, and from which byte: a file, or a block device.
struct Backing {
  bool unknown = false;  // bound, to a file whose name was removed (see Place::unknown)
  bool file = false;
  dev_t file_device = 0;
  ino_t file_inode = 0;
  dev_t block = 0;  // a block device's number, when it is backed by one
  std::uint64_t offset = 0;
};

std::optional<Backing> loop_backing(const BlockDevice& disk) {
  if (disk.disk_name.rfind("loop", 0) != 0) return std::nullopt;
  Backing backing;
  // The kernel's own answer names the backing inode even when its path was removed; only those
  // who may open the loop device get it, others go by the path sysfs shows.
  const BlockDevice whole =
      disk.number == disk.disk ? disk : block_device(disk.disk).value_or(disk);
  const int fd = open_node(whole, O_RDONLY);
  if (fd >= 0) {
    loop_info64 info{};
    const int result = ::ioctl(fd, LOOP_GET_STATUS64, &info);
    ::close(fd);
    if (result != 0) return std::nullopt;  // not bound to anything
    backing.offset = info.lo_offset;
    if (info.lo_rdevice != 0) {
      backing.block = static_cast<dev_t>(info.lo_rdevice);
    } else {
      backing.file = true;
      backing.file_device = static_cast<dev_t>(info.lo_device);
      backing.file_inode = static_cast<ino_t>(info.lo_inode);
    }
    return backing;
  }
  const std::string loop = "/sys/block/" + disk.disk_name + "/loop";
  const auto path = read_text(loop + "/backing_file");
  const auto offset = read_number(loop + "/offset");
  if (!path || !offset) return std::nullopt;
  backing.offset = *offset;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    // The kernel names a backing file whose name was removed "NAME (deleted)": it is still some
    // file, maybe another name of the image. A path this user cannot reach (EACCES) names a
    // file this user did not open as the image either, and is passed over.
    constexpr std::string_view DELETED = " (deleted)";
    const bool removed = errno == ENOENT && path->size() > DELETED.size() &&
                         path->compare(path->size() - DELETED.size(), DELETED.size(), DELETED) == 0;
    if (!removed) return std::nullopt;
    backing.unknown = true;
    backing.file = true;
    return backing;
  }
  if (S_ISBLK(st.st_mode)) {
    backing.block = st.st_rdev;
  } else {
    backing.file = true;
    backing.file_device = st.st_dev;
    backing.file_inode = st.st_ino;
  }
  return backing;
}

// Every place the bytes [start, end) of `device` lie: on its disk, and below a loop device on
// what backs it (a file, or another block device, followed a few levels down).
void places_of(const BlockDevice& device, std::uint64_t start, std::uint64_t end, int depth,
               std::vector<Place>& places) {
  const std::uint64_t on_disk_start = plus(device.start, start);
  const std::uint64_t on_disk_end = plus(device.start, std::min(end, device.length));
  places.push_back(Place{false, device.disk, 0, on_disk_start, on_disk_end});
  if (depth == 0) return;
  const auto backing = loop_backing(device);
  if (!backing) return;
  const std::uint64_t below_start = plus(backing->offset, on_disk_start);
  const std::uint64_t below_end = plus(backing->offset, on_disk_end);
  if (backing->file) {
    Place below{true, backing->file_device, backing->file_inode, below_start, below_end};
    below.unknown = backing->unknown;
    places.push_back(below);
  } else if (const auto below = block_device(backing->block)) {
    places_of(*below, below_start, below_end, depth - 1, places);
  }
}

std::vector<Place> places_of(const BlockDevice& device) {
  std::vector<Place> places;
  places_of(device, 0, TO_THE_END, 3, places);
  return places;
}

// The block devices whose bytes may overlap `ours`: the disks and partitions of the disks named
// there, and every bound loop device with its partitions.
std::vector<BlockDevice> candidates(const std::vector<Place>& ours) {
  std::vector<std::string> disks;
  for (const Place& place : ours) {
    if (place.file) continue;
    if (const auto disk = block_device(static_cast<dev_t>(place.owner))) {
      if (std::find(disks.begin(), disks.end(), disk->disk_name) == disks.end())
        disks.push_back(disk->disk_name);
    }
  }
  for (const std::string& name : entries_of("/sys/block"))
    if (name.rfind("loop", 0) == 0 &&
        ::access(("/sys/block/" + name + "/loop").c_str(), F_OK) == 0 &&
        std::find(disks.begin(), disks.end(), name) == disks.end())
      disks.push_back(name);
  std::vector<BlockDevice> devices;
  for (const std::string& disk : disks) {
    const std::string folder = "/sys/block/" + disk + "/";
    std::vector<std::string> members{""};  // the disk itself, then its partitions' folders
    for (const std::string& entry : entries_of(folder))
      if (::access((folder + entry).append("/partition").c_str(), F_OK) == 0)
        members.push_back(entry + "/");
    for (const std::string& member : members) {
      const auto number = read_device_number((folder + member).append("dev"));
      if (!number) continue;
      if (auto device = block_device(*number)) {
        device->has_partitions = member.empty() && members.size() > 1;
        devices.push_back(std::move(*device));
      }
    }
  }
  return devices;
}

std::string mounted_at(const Mount& mount) {
  return "mounted at " + mount.mount_point + " (" + mount.type + ")";
}

// Whether the kernel refuses an exclusive open of the device: it is mounted, or held by a program
// that opened it exclusively. A whole disk is refused while any of its partitions is claimed, so
// its answer speaks for the disk itself only when none of its partitions is.
bool busy(const BlockDevice& device, const std::vector<BlockDevice>& devices) {
  const int exclusive = open_node(device, O_RDONLY | O_EXCL);
  if (exclusive >= 0) {
    ::close(exclusive);
    return false;
  }
  if (errno != EBUSY) return false;
  if (!device.has_partitions) return true;
  for (const BlockDevice& partition : devices)
    if (partition.disk == device.number && partition.number != device.number &&
        busy(partition, devices))
      return false;
  return true;
}

// A FUSE mount of ntfs-3g's or exfat-fuse's kind (no subtype) whose source names no file or
// device: ntfs-3g cuts a name at its first comma, and any driver may be given a name of its own
// choosing (-o fsname=).
bool unnamed_fuse_mount(const MountTable& mounts) {
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const Mount mount = mounts.at(i);
    if (mount.type != "fuse" && mount.type != "fuseblk") continue;
    struct stat st {};
    if (::stat(mount.source.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
      return true;
  }
  return false;
}

// The name of a FUSE driver that has the file (device, inode) open: a process that holds both it
// and /dev/fuse, found through /proc (only the processes this user may look into).
std::optional<std::string> fuse_driver_holding(dev_t device, ino_t inode) {
  const dev_t FUSE_DEVICE = makedev(10, 229);
  for (const std::string& pid : entries_of("/proc")) {
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fds = "/proc/" + pid + "/fd/";
    bool fuse = false;
    bool image = false;
    for (const std::string& fd : entries_of(fds)) {
      struct stat st {};
      if (::stat((fds + fd).c_str(), &st) != 0) continue;
      fuse = fuse || (S_ISCHR(st.st_mode) && st.st_rdev == FUSE_DEVICE);
      image = image || (S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode);
    }
    if (fuse && image) return read_text("/proc/" + pid + "/comm").value_or("a FUSE driver");
  }
  return std::nullopt;
}

}  // namespace

// qemu marks an image it has open with open file description locks on bytes 100 to 299: one
// byte for each permission it takes, and one for each it does not share.
bool qemu_holds(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 100;
  lock.l_len = 200;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

void mark_as_qemu_reader(int fd) {
  // Bytes 100 + n hold permission n, bytes 200 + n refuse to share it: 0 consistent read,
  // 1 write, 3 resize, as qemu-nbd --read-only takes them.
  for (const off_t byte : {100, 201, 203}) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    (void)::fcntl(fd, F_OFD_SETLK, &lock);  // a mark not taken only leaves the disk unguarded
  }
}

OtherUser find_other_user(int fd, const ByteRange& range, const MountTable& mounts) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  const std::uint64_t end = plus(range.start, range.length);
  std::vector<Place> ours;
  if (S_ISREG(st.st_mode)) {
    ours.push_back(Place{true, st.st_dev, st.st_ino, range.start, end});
  } else if (S_ISBLK(st.st_mode)) {
    const auto device = block_device(st.st_rdev);
    if (!device) return {};
    places_of(*device, range.start, end, 3, ours);
  } else {
    return {};
  }

  // What a reason adds when the bytes were reached only through a file that may be any (a loop
  // device's removed backing file): that they may not be this image's.
  auto caveat = [&ours](const std::vector<Place>& theirs) -> std::string {
    for (const Place& p : theirs)
      for (const Place& o : ours)
        if (!p.unknown && o.overlaps(p)) return "";
    return " through a loop device whose backing file was removed, which cannot be told from "
           "this image without root";
  };

  // A mount of the image or of a device, named as its source: FUSE drivers name what they
  // opened, and their mounts carry an anonymous device number of their own.
  for (const Mount& mount : mounts.with_path_sources()) {
    struct stat source {};
    if (::stat(mount.source.c_str(), &source) != 0) continue;
    std::vector<Place> theirs;
    if (S_ISREG(source.st_mode)) {
      theirs.push_back(Place{true, source.st_dev, source.st_ino, 0, TO_THE_END});
    } else if (S_ISBLK(source.st_mode)) {
      if (const auto device = block_device(source.st_rdev)) theirs = places_of(*device);
    }
    if (overlap(ours, theirs)) return {OtherUser::MOUNTED, mounted_at(mount) + caveat(theirs)};
  }

  // The block devices over the same bytes: mounted by the kernel, held by another block device,
  // or opened exclusively by a program.
  const std::vector<BlockDevice> devices = candidates(ours);
  for (const BlockDevice& device : devices) {
    const std::vector<Place> theirs = places_of(device);
    if (!overlap(ours, theirs)) continue;
    const std::string through = caveat(theirs);
    if (const auto mount = mounts.find(device.number))
      return {OtherUser::MOUNTED, mounted_at(*mount) + through};
    const std::vector<std::string> holders = entries_of(device.sysfs + "/holders");
    if (!holders.empty()) return {OtherUser::HELD, "in use by " + holders.front() + through};
    if (busy(device, devices))
      return {OtherUser::HELD, "in use by another program (" + device.name + " is open)" + through};
  }

  if (qemu_holds(fd)) return {OtherUser::HELD, "in use by another program (qemu)"};
  if (S_ISREG(st.st_mode) && unnamed_fuse_mount(mounts)) {
    if (const auto driver = fuse_driver_holding(st.st_dev, st.st_ino))
      return {OtherUser::HELD, "in use by another program (" + *driver + ")"};
  }
  return {};
}

std::string refused_while_used(const OtherUser& user) {
  if (user.kind == OtherUser::MOUNTED) return user.who + ": set it there, or unmount it first";
  return user.who;
}

std::string shown_while_used(const OtherUser& user) {
  if (user.kind == OtherUser::MOUNTED)
    return user.who + ": the mount may hold newer data than the disk";
  return user.who + ": it may hold newer data than the disk";
}

}  // namespace attrbyte::storage
