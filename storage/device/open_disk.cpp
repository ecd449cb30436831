#include "storage/device/open_disk.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>  // BLKROGET
#endif

#include <memory>
#include <utility>
#include <vector>

#include "storage/device/in_use.hpp"
#include "storage/device/nbd_device.hpp"
#include "storage/device/qcow2_image.hpp"
#include "storage/device/qemu_nbd.hpp"

namespace attrbyte::storage {

namespace {

// The virtual machines' disks this run has open, found by identity (any name of the file).
struct Served {
  dev_t device = 0;
  ino_t inode = 0;
  FileImage::Access access = FileImage::Access::READ;
  std::weak_ptr<ImageDevice> disk;
  OpenedDisk opened;  // without its device, which `disk` holds
};
std::vector<Served>& served_disks() {
  static std::vector<Served> disks;
  return disks;
}

// Whether a run with `access` reads the disk of `format` open on `fd` itself: a qcow2 image that
// the native reader takes (or refuses as damaged), in a run that never writes.
bool read_here(int fd, DiskFormat format, FileImage::Access access) {
  if (format != DiskFormat::QCOW2 || access != FileImage::Access::READ || !qcow2_read_here())
    return false;
  struct stat st {};
  std::uint8_t head[112];
  if (::fstat(fd, &st) != 0) return false;
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 0) return false;
  const Qcow2Header header =
      read_qcow2_header(std::span<const std::uint8_t>(head, static_cast<std::size_t>(n)),
                        static_cast<std::uint64_t>(st.st_size));
  return header.passed_on.empty();
}

}  // namespace

OpenedDisk open_disk(const std::string& path, FileImage::Access access) {
  OpenedDisk disk;
  if (is_nbd_uri(path)) {
    std::shared_ptr<NbdDevice> device = NbdDevice::connect(path, disk.error);
    if (!device) return disk;
    if (device->read_only()) disk.write_refused = "the export is read-only";
    disk.served = "an NBD export";
    disk.device = std::move(device);
    return disk;
  }
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode)) {
    std::vector<Served>& disks = served_disks();
    std::erase_if(disks, [](const Served& s) { return s.disk.expired(); });
    for (const Served& s : disks) {
      if (s.device != named.st_dev || s.inode != named.st_ino) continue;
      if (access == FileImage::Access::WRITE && s.access != access) continue;
      OpenedDisk shared = s.opened;
      shared.device = s.disk.lock();
      return shared;
    }
  }
  auto file = std::make_shared<FileImage>(path, access);
  if (!file->is_open()) {
    disk.error = file->error();
    return disk;
  }
  const int fd = file->descriptor();
  struct stat st {};
  const DiskFormat format = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                                ? recognise_disk_format(fd, file->size())
                                : DiskFormat::RAW;
#if defined(__linux__)
  // A block device made read-only (losetup -r, blockdev --setro) opens for writing all the same,
  // and refuses only the writes, which a set gathers until the run ends.
  int read_only = 0;
  if (access == FileImage::Access::WRITE && S_ISBLK(st.st_mode) &&
      ::ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0)
    disk.write_refused = "the device is read-only";
#endif
  if (!served_by_qemu(format)) {
    if (format == DiskFormat::FIXED_VHD) file->end_at(file->size() - VHD_FOOTER);
    disk.descriptor = fd;
    disk.device = std::move(file);
    return disk;
  }
  const DiskChain chain = inspect_disk(path, fd, format);
  if (!chain.refused.empty()) {
    disk.error = chain.refused;
    return disk;
  }
  // A qcow2 image in a run that only reads is read here, unless it needs what only qemu reads.
  std::shared_ptr<ImageDevice> device;
  if (read_here(fd, format, access)) {
    Qcow2Opening qcow2 = Qcow2Image::open(file);
    if (!qcow2.refused.empty()) {
      disk.error = qcow2.refused;
      return disk;
    }
    device = std::move(qcow2.image);
  }
  if (device) {
    // As qemu-nbd would: a disk that a virtual machine holds is read with a warning; otherwise
    // the image carries qemu's own marks of a reader, so that no machine starts to write it
    // while it is read.
    if (qemu_holds(fd))
      disk.warnings.push_back(shown_while_used({OtherUser::HELD, HELD_BY_VM}));
    else
      mark_as_qemu_reader(fd);
    disk.served = std::string("a ") + format_description(format) + " disk, read directly";
  } else {
    QemuNbd::Settings settings;
    settings.writable = access == FileImage::Access::WRITE;
    // A running virtual machine's disk is shown from what it has written so far, and never set.
    if (qemu_holds(fd)) {
      settings.writable = false;
      settings.share = true;
      if (access == FileImage::Access::WRITE)
        disk.write_refused = HELD_BY_VM;
      else
        disk.warnings.push_back(shown_while_used({OtherUser::HELD, HELD_BY_VM}));
    }
    disk.served = std::string("a ") + format_description(format) + " disk through qemu-nbd";
    for (std::size_t i = 1; i < chain.images.size(); ++i) {
      const std::string backing =
          chain.images[i].path + " (" + format_description(chain.images[i].format) + ")";
      disk.served += ", backing file " + backing;
      disk.warnings.push_back("reading the backing file " + backing + ", which is never written");
    }
    std::unique_ptr<NbdDevice> served = NbdDevice::serve(chain, settings, disk.error);
    if (!served) return disk;
    device = std::move(served);
  }
  disk.device = std::move(device);
  disk.file = std::move(file);
  Served entry{st.st_dev, st.st_ino, access, disk.device, disk};
  entry.opened.device.reset();
  served_disks().push_back(std::move(entry));
  return disk;
}

bool needs_nbd(const std::string& path, FileImage::Access access) {
  if (is_nbd_uri(path)) return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool needs = false;
  // A block device is a raw disk: only a file can be a virtual machine's.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const DiskFormat format = recognise_disk_format(fd, static_cast<std::uint64_t>(st.st_size));
    needs = served_by_qemu(format) && !read_here(fd, format, access);
  }
  ::close(fd);
  return needs;
}

}  // namespace attrbyte::storage
