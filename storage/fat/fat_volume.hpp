// FAT12, FAT16 and FAT32 volumes as DOS drives: a file's attribute byte read and set inside a disk
// image or on a block device exactly as the DOS service (function 43h) does it on the real disk.
//
// Three layers, as The Sleuth Kit keeps them: a device (storage/device), the partition layer that
// finds the volume's byte range on it (storage/partition: a bare volume first, then the MBR or
// GPT), and this file system over that range. Everything read from the disk is distrusted: the boot
// sector is checked before anything is used, every region lies inside the volume's range, every
// cluster is checked against the FAT (a directory cluster must be allocated there, a chain may not
// loop or leave the volume), a subdirectory must begin with its own "." and ".." entries, and a
// directory may hold at most 65536 entries. Damage is the service's failure (DOS_GENERAL_FAILURE,
// "damaged volume: ..."), never a crash, a hang or a write.
//
// Setting writes one byte, byte 11 of the entry found, and nothing else: not the FAT, the times or
// the long-name entries (whose checksum covers only the short name).
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/device/image_device.hpp"
#include "storage/directory_sectors.hpp"
#include "storage/fat/fat_boot_sector.hpp"
#include "storage/volume.hpp"

namespace attrbyte::storage {

// What a lookup found: the directory entry of the path's last component.
struct FatEntry {
  std::uint64_t offset = 0;              // device offset of the 32-byte entry
  std::array<std::uint8_t, 32> bytes{};  // as read
  std::uint8_t attributes() const { return bytes[11]; }
  bool is_label() const { return (bytes[11] & 0x08) != 0; }
};

struct FatLookup {
  Status status;  // a volume label is found (it is no file: get and set refuse it)
  FatEntry entry;
  FatType type = FatType::FAT12;
};

// One FAT volume whose boot sector passed every check.
class FatFileSystem : public Volume {
 public:
  FatFileSystem(ImageDevice& device, const FatShape& shape)
      : device_(device),
        shape_(shape),
        sectors_(device, shape.readable, shape.bytes_per_sector, shape.cluster_offset(2)) {}

  const FatShape& shape() const { return shape_; }

  // The entry of the path's last component, each component looked up in the directory the one
  // before it named: first spelt exactly as typed (Spelling::AS_TYPED: a long name equal byte for
  // byte, or the short name shown as "NAME.EXT"), then as the one entry equal ignoring ASCII case
  // (its short name equals the component upper-cased, or its long name equals it ignoring case).
  // Two or more such entries are refused as ambiguous. "." and ".." are applied before a path
  // reaches a volume: a component so named matches nothing, never a directory's dot entries.
  // A path of no components names the root, which has no entry.
  FatLookup find(const DosPath& path);
  AttributeResult get(const DosPath& path) override;
  // Writes (entry's 10h) | attributes into byte 11, after reading the entry again. The byte
  // reaches the disk with the others of its sector (see DirectorySectors): at the latest by
  // flush(), which gives the failure of any such write.
  Status set(const DosPath& path, std::uint16_t attributes) override;
  Status flush() override;
  // Files and subdirectories as the lookup sees them: the long name where a valid one stands
  // before the entry (the short name as its alias), else the short name. The entries are read
  // as they are handed on, the directory never kept whole: a walk of a folder of 65536 entries
  // holds what the walk keeps of them.
  Status list_each(const DosPath& path, const EntrySink& each, Identity& listed) override;

  // A directory read whole: its entries in directory order, each file or subdirectory with its
  // long name, and an index that narrows a lookup to the few entries that can match a component:
  // the hashes of each long name, ASCII upper-cased, and of each short name's 11 bytes, sorted.
  // A directory may hold 65536 entries: an item keeps its 32 bytes and where its long name lies
  // in `names`, one string for the whole directory, so that short names cost nothing more.
  struct Listing {
    struct Item {
      FatEntry entry;
      std::uint32_t long_at = 0;    // in names
      std::uint16_t long_size = 0;  // a long name is at most 255 UCS-2 units, 765 bytes
      bool has_long_name = false;
    };
    // The long name as a comparable name (see fat_names.hpp); empty when the item has none.
    std::string_view long_name(const Item& item) const {
      return std::string_view(names).substr(item.long_at, item.long_size);
    }
    // The long name as a person sees it, or the short one as "NAME.EXT".
    std::string shown(const Item& item) const;
    // The item whose entry lies at `offset`, or nullptr.
    Item* at_offset(std::uint64_t offset);

    std::vector<Item> items;  // files and subdirectories
    std::vector<FatEntry> labels;
    std::string names;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> index;  // hash, item
    // The items in the order of their offsets, where directory order is not (a chain that steps
    // back on the disk); empty when it is.
    std::vector<std::uint32_t> by_offset;
  };

 private:
  // A directory as the walk from the root reached it: the ".." it must hold is its parent's.
  struct DirectoryKey {
    bool root = true;
    std::uint32_t cluster = 0;  // 0 for the fixed root of FAT12 and FAT16
    std::uint32_t parent = 0;   // 0 for the root
    // As the path spells it, for the reasons of the one read: only while the path lives.
    std::string_view name;
    bool operator==(const DirectoryKey& other) const {
      return root == other.root && cluster == other.cluster && parent == other.parent;
    }
  };
  DirectoryKey root_key() const;
  // find(), also giving the directory the entry was found in.
  FatLookup find(const DosPath& path, DirectoryKey& holder);
  // The entry a walk holds by its handle (see list_each), or nullopt when none is given or what
  // lies there is no entry a listing hands out.
  std::optional<FatEntry> held_entry(std::uint64_t handle);
  // The directory `path` names, the root for no components.
  Status directory_key(const DosPath& path, DirectoryKey& dir);
  // The subdirectory `entry` of `parent` names, or why it is none.
  Status child_key(const DirectoryKey& parent, const FatEntry& entry, const std::string& component,
                   DirectoryKey& child) const;
  // The directory read whole, from the last few read (a run mostly stays in one directory and
  // its parents); nullptr with the reason when it is damaged or cannot be read.
  const Listing* listing(const DirectoryKey& key, Status& status);
  // The listings keep what this run wrote: the image is locked for the run, nothing else writes.
  // A damaged volume may give one entry to two directories: every cached listing is updated.
  void remember_write(const FatEntry& entry);

  static constexpr std::size_t MAX_LISTINGS = 16;

  ImageDevice& device_;
  FatShape shape_;
  DirectorySectors sectors_;  // every read of directory entries, and their writes
  std::list<std::pair<DirectoryKey, Listing>> listings_;
  std::vector<std::size_t> candidates_;  // a lookup's, kept to spare an allocation for each
};

struct FatOpening {
  Status status;
  std::optional<FatFileSystem> file_system;
  // Opened by partition: why its sets are refused although it is shown (see Located), or "".
  std::string write_refused;
};

// The FAT volume whose boot sector starts `range`, a range that a partition layer found inside
// the device (the volume may not reach past it).
FatOpening open_fat(ImageDevice& device, const ByteRange& range);
// The FAT volume of `partition` on `device`: 0 for the bare volume or the first partition
// holding a FAT volume, 1 to 128 for that partition (MBR primaries 1 to 4, logical partitions
// from 5; GPT entries).
FatOpening open_fat(ImageDevice& device, int partition);

// Open, then find, get or set, over any device (tests and fuzzing use memory).
FatLookup find_in_image(ImageDevice& device, int partition, const DosPath& path);
AttributeResult get_image_attributes(ImageDevice& device, int partition, const DosPath& path);
Status set_image_attributes(ImageDevice& device, int partition, const DosPath& path,
                            std::uint16_t attributes);

}  // namespace attrbyte::storage
