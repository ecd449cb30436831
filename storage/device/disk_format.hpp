// Which format a disk file is in, told by its content (never its name), and what a virtual
// machine's disk names besides itself.
//
// Raw disks and fixed VHD (a raw disk with a 512-byte footer) are read directly. The others,
// qcow2 (QEMU), VMDK (VMware), VDI (VirtualBox), dynamic VHD (Virtual PC) and VHDX (Hyper-V), are
// read through qemu's own implementation of the format (qemu_nbd.hpp).
//
// A disk file is input like any other, and what it names qemu would follow: a backing file may
// name any file, a device or a network address; a qcow2 external data file or a VMDK extent makes
// writes land wherever it points. So the headers are read here first, without opening anything
// they name, and a disk is served only when every name in it is one this program checked:
// backing files only as local regular files, extents only as regular files beside their
// descriptor, and no external data files, encryption, or descriptions in qemu's json: syntax.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace attrbyte::storage {

enum class DiskFormat { RAW, FIXED_VHD, QCOW2, VMDK, VDI, VPC, VHDX };

// qemu's name of the format ("qcow2", "vpc"); "raw" for RAW and FIXED_VHD.
const char* qemu_format_name(DiskFormat format);
// The format for a person ("qcow2", "dynamic VHD").
const char* format_description(DiskFormat format);
// Whether the format is read through qemu-nbd.
inline bool served_by_qemu(DiskFormat format) {
  return format != DiskFormat::RAW && format != DiskFormat::FIXED_VHD;
}

// The format of the `size` bytes open on `fd`, from its first and last sectors. Whatever is not
// one of the formats above is RAW.
DiskFormat recognise_disk_format(int fd, std::uint64_t size);
// The same for the file `path`; RAW when it cannot be read (its opening then says why).
DiskFormat recognise_disk_format(const std::string& path);

// The bytes of a fixed VHD that are the disk: all but its footer.
inline constexpr std::uint64_t VHD_FOOTER = 512;

// One image of a chain: the disk file named, then each backing file below it.
struct ChainImage {
  std::string path;  // absolute
  DiskFormat format = DiskFormat::RAW;
};

struct DiskChain {
  std::string refused;  // why the disk is not served; empty when it may be
  std::vector<ChainImage> images;
};

// Reads the header of the virtual machine's disk `path` (format `format`, open on `fd`) and of
// each backing file below it, opening nothing else that they name. Each backing file is followed
// only when it is a local regular file, in a chain of at most a few images without a loop.
DiskChain inspect_disk(const std::string& path, int fd, DiskFormat format);

}  // namespace attrbyte::storage
