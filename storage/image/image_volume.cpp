#include "storage/image/image_volume.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "storage/device/in_use.hpp"
#include "storage/exfat/exfat_boot_sector.hpp"
#include "storage/exfat/exfat_volume.hpp"
#include "storage/fat/fat_boot_sector.hpp"
#include "storage/fat/fat_volume.hpp"
#include "storage/mount_table.hpp"
#include "storage/ntfs/ntfs_boot_sector.hpp"
#include "storage/ntfs/ntfs_volume.hpp"
#include "storage/partition/locate.hpp"

namespace attrbyte::storage {

namespace {

// A file system this program reads in images: how its volume is recognised and opened.
struct FileSystemKind {
  const char* name;
  Probe (*probe)(ImageDevice&, const ByteRange&);
  // The volume at `range`, whose probe found one there; nullptr with the reason in `status`.
  std::unique_ptr<Volume> (*open)(ImageDevice&, const ByteRange&, Status& status);
};

// The probe of a file system whose boot record `READ` reads.
template <auto READ>
Probe probe_of(ImageDevice& device, const ByteRange& range) {
  return READ(device, range).probe;
}

// The volume that `OPEN` (open_fat, open_exfat) opens, as a Volume.
template <class Opening, Opening (*OPEN)(ImageDevice&, const ByteRange&)>
std::unique_ptr<Volume> open_as_volume(ImageDevice& device, const ByteRange& range,
                                       Status& status) {
  Opening opened = OPEN(device, range);
  status = opened.status;
  if (!opened.file_system) return nullptr;
  using Opened = typename decltype(opened.file_system)::value_type;  // FatFileSystem, ...
  return std::make_unique<Opened>(std::move(*opened.file_system));
}

const std::array<FileSystemKind, 3> KINDS{{
    {"FAT", probe_of<read_fat_boot_sector>, open_as_volume<FatOpening, open_fat>},
    {"exFAT", probe_of<read_exfat_boot_sector>, open_as_volume<ExfatOpening, open_exfat>},
    {"NTFS", probe_of<read_ntfs_boot_sector>, open_ntfs},
}};

// The kinds' names for a reason: "FAT", "FAT or exFAT", "FAT, exFAT or NTFS".
std::string kind_names() {
  std::string names;
  for (std::size_t i = 0; i < KINDS.size(); ++i) {
    if (i != 0) names += i + 1 == KINDS.size() ? " or " : ", ";
    names += KINDS[i].name;
  }
  return names;
}

// The first kind whose volume the range holds; else the first damaged one's reason.
struct Recognised {
  Probe probe;
  const FileSystemKind* kind = nullptr;
};
Recognised recognise(ImageDevice& device, const ByteRange& range) {
  Recognised damaged;
  for (const FileSystemKind& kind : KINDS) {
    Probe probe = kind.probe(device, range);
    if (probe.kind == Probe::VOLUME) return {std::move(probe), &kind};
    if (probe.kind == Probe::DAMAGED && damaged.kind == nullptr)
      damaged = {std::move(probe), &kind};
  }
  return damaged;
}

}  // namespace

Probe probe_image_volume(ImageDevice& device, const ByteRange& range) {
  return recognise(device, range).probe;
}

ImageFileSystem open_image_file_system(ImageDevice& device, int partition) {
  const Located located = locate_volume(device, partition, kind_names(), probe_image_volume);
  if (located.status.failed()) {
    ImageFileSystem failed;
    failed.status = located.status;
    return failed;
  }
  // The opener reads and checks its boot record again.
  const FileSystemKind* kind = recognise(device, located.range).kind;
  ImageFileSystem opened;
  opened.kind = kind->name;
  opened.range = located.range;
  opened.write_refused = located.write_refused;
  opened.warnings = located.warnings;
  opened.volume = kind->open(device, located.range, opened.status);
  return opened;
}

Volume* ImageVolume::open_anew(FileImage::Access access) {
  // A run opened for showing that sets after all lets go of its shared lock for an exclusive one.
  // The program opens for writing from the start whenever it knows the run sets (an attribute,
  // a relative change), so that a file's read and set share one lock; only a --tail, whose
  // attribute the program does not read, can take this way, and then its one call is a set.
  // The old opening ends first: a qemu-nbd of its own still holding the disk would look like
  // another program's.
  opened_ = {};
  rehearsal_.reset();
  disk_ = {};
  wanted_ = access == FileImage::Access::WRITE ? access : wanted_;
  // A disk the run may not write is read as any other, and each set refused with why: a walk
  // lists it, and a dry run says what the real run would.
  const std::string unwritable =
      wanted_ == FileImage::Access::WRITE ? write_refusal(file_) : std::string();
  // A dry run reads the disk only: its writes stay in memory above it.
  disk_ = open_disk(file_, rehearse_ || !unwritable.empty() ? FileImage::Access::READ : wanted_);
  ++openings_;
  if (!disk_.device) {
    opened_.status = Status::fail(DOS_PATH_NOT_FOUND, disk_.error);
    return nullptr;
  }
  if (rehearse_) rehearsal_ = std::make_unique<RehearsalImage>(*disk_.device);
  opened_ = open_image_file_system(
      rehearse_ ? static_cast<ImageDevice&>(*rehearsal_) : *disk_.device, partition_);
  if (opened_.volume && !unwritable.empty()) opened_.write_refused = unwritable;
  // Whether another system has the volume's bytes mounted or open: asked once an opening, before
  // any set, since what this program wrote beneath it would be lost or would damage it.
  if (opened_.volume && disk_.descriptor >= 0) {
    const OtherUser user =
        find_other_user(disk_.descriptor, opened_.range, MountTable::of_this_process());
    if (user.kind != OtherUser::NONE) {
      if (wanted_ == FileImage::Access::WRITE && opened_.write_refused.empty())
        opened_.write_refused = refused_while_used(user);
      else if (wanted_ == FileImage::Access::READ)
        opened_.warnings.push_back(shown_while_used(user));
    }
  }
  if (opened_.write_refused.empty()) opened_.write_refused = disk_.write_refused;
  opened_.warnings.insert(opened_.warnings.begin(), disk_.warnings.begin(), disk_.warnings.end());
  for (std::string& warning : opened_.warnings) {
    // A run that sets hears why from each refused set; the warning is for a run that shows.
    const bool refusal =
        !opened_.write_refused.empty() &&
        warning.compare(0, opened_.write_refused.size(), opened_.write_refused) == 0;
    if (refusal && wanted_ == FileImage::Access::WRITE) continue;
    if (std::find(warned_.begin(), warned_.end(), warning) != warned_.end()) continue;
    warned_.push_back(warning);
    warnings_.push_back(std::move(warning));
  }
  opened_.warnings.clear();
  return opened_.volume.get();
}

AttributeResult ImageVolume::get(const DosPath& path) {
  if (path.components.empty()) return {Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON), 0};
  Volume* volume = open(FileImage::Access::READ);
  if (volume == nullptr) return {opened_.status, 0};
  return volume->get(path);
}

Status ImageVolume::set(const DosPath& path, std::uint16_t attributes) {
  // Both refused before the image is opened for writing and locked.
  if ((attributes & ~SETTABLE_ATTRIBUTES) != 0)
    return Status::fail(DOS_ACCESS_DENIED, UNSETTABLE_REASON);
  if (path.components.empty()) return Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON);
  Volume* volume = open(FileImage::Access::WRITE);
  if (volume == nullptr) {
    Status refused = opened_.status;
    refused.code = DOS_ACCESS_DENIED;
    return refused;
  }
  if (!opened_.write_refused.empty()) return Status::fail(DOS_ACCESS_DENIED, opened_.write_refused);
  // Made durable at the end even when the set failed: it may have failed part way.
  written_ = true;
  return volume->set(path, attributes);
}

Status ImageVolume::list_each(const DosPath& path, const EntrySink& each, Identity& listed) {
  Volume* volume = open(FileImage::Access::READ);
  if (volume == nullptr) return opened_.status;
  return volume->list_each(path, each, listed);
}

Status ImageVolume::flush() {
  if (!written_ || !disk_.device) return Status::ok();
  written_ = false;
  // The file system's own caches first (libntfs-3g keeps some until it unmounts), then the image.
  if (opened_.volume) {
    if (Status s = opened_.volume->flush(); s.failed()) return s;
  }
  if (rehearse_) return Status::ok();  // what was written stays in memory, and is dropped
  if (!disk_.device->flush())
    return Status::fail(DOS_ACCESS_DENIED,
                        "the changes could not be made durable: " + disk_.device->error());
  return Status::ok();
}

std::string ImageVolume::attributes_in(const DosPath& /*path*/) {
  if (open(FileImage::Access::READ) == nullptr || disk_.served.empty()) return {};
  return std::string(opened_.kind) + " volume of " + disk_.served;
}

}  // namespace attrbyte::storage
