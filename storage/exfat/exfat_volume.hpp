// exFAT volumes as DOS drives: a file's attributes read and set inside a disk image or on a block
// device, in the File entry of its directory entry set.
//
// Directories are runs of 32-byte entries in clusters, followed through the FAT or, when the
// stream's NoFatChain flag is set, taken as one contiguous run. A file or directory is an entry
// set: a File entry (85h: 1 SecondaryCount, 2 SetChecksum, 4 FileAttributes), its Stream
// Extension (C0h: 1 GeneralSecondaryFlags, 3 NameLength, 20 FirstCluster, 24 DataLength) and
// File Name entries (C1h: 15 UTF-16 units from byte 2). Entries whose type byte lacks 80h are
// deleted or unused, 00h ends the directory. Names compare ignoring case through the volume's own
// up-case table (entry 82h of the root).
//
// Everything read from the disk is distrusted: the boot region is checked before anything is used,
// every cluster lies inside the volume, a chain may not loop, end early or run into a bad
// cluster, an entry set must lie wholly inside its directory and its SetChecksum must match, the
// up-case table's checksum too, and a directory may not share clusters with one above it. Damage
// is the service's failure (DOS_GENERAL_FAILURE, "damaged volume: ..."), never a crash, a hang or
// a write.
//
// Setting changes exactly two fields of the File entry, FileAttributes and the SetChecksum that
// covers it, those 4 adjacent bytes (2 to 5), after the set is read again; they are written with
// the other changes of their sector (see DirectorySectors). A set to the value stored already
// writes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/device/image_device.hpp"
#include "storage/device/little_endian.hpp"
#include "storage/directory_sectors.hpp"
#include "storage/exfat/exfat_boot_sector.hpp"
#include "storage/volume.hpp"

namespace attrbyte::storage {

// The SetChecksum of an entry set of `size` bytes, bytes 2 and 3 (the checksum itself) left out.
std::uint16_t exfat_set_checksum(const std::uint8_t* set, std::size_t size);

// The up-case table's checksum over its bytes as stored.
std::uint32_t exfat_table_checksum(const std::uint8_t* table, std::size_t size);

// One entry set of a file or directory as a lookup found it.
struct ExfatEntrySet {
  std::vector<std::uint64_t> offsets;  // device offset of each of its 32-byte entries
  std::uint16_t file_attributes = 0;
  std::uint16_t checksum = 0;  // SetChecksum
  std::uint32_t first_cluster = 0;
  std::uint64_t data_length = 0;
  bool contiguous = false;  // NoFatChain

  std::uint16_t attributes() const { return file_attributes; }
  bool directory() const { return (file_attributes & 0x10) != 0; }
};

struct ExfatLookup {
  Status status;
  ExfatEntrySet set;
};

// One exFAT volume whose boot region passed every check.
class ExfatFileSystem : public Volume {
 public:
  ExfatFileSystem(ImageDevice& device, const ExfatShape& shape)
      : device_(device),
        shape_(shape),
        sectors_(device, shape.readable, shape.sector_bytes(), shape.heap_offset) {}

  const ExfatShape& shape() const { return shape_; }

  // The entry set of the path's last component, each component looked up in the directory the
  // one before it named: first the name equal unit for unit (Spelling::AS_TYPED only), then the
  // one name equal to it after both are up-cased through the volume's table. Two or more such
  // names are refused as ambiguous. A path of no components names the root, which has no set.
  ExfatLookup find(const DosPath& path);
  // The low byte of FileAttributes.
  AttributeResult get(const DosPath& path) override;
  // FileAttributes becomes (its bits above FFh and its 10h) | attributes, and SetChecksum follows.
  // A volume marked dirty is not written. The change reaches the disk with the others of its
  // sector (see DirectorySectors): at the latest by flush(), which gives the failure of any such
  // write.
  Status set(const DosPath& path, std::uint16_t attributes) override;
  Status flush() override;
  // The sets are read as they are handed on, the directory never kept whole: a walk of a folder
  // of many entries holds what the walk keeps of them, and the directory's clusters.
  Status list_each(const DosPath& path, const EntrySink& each, Identity& listed) override;

  // A directory read whole: its files and subdirectories in directory order, indexed by the
  // hashes of their up-cased names, and the clusters it occupies. A directory may hold millions
  // of sets: each keeps only what a lookup, a listing and a set need, its name in `names`, one
  // string for the whole directory, and where it lies as the index of its first entry in the
  // directory, which `chain` turns into an offset.
  struct Listing {
    struct Item {
      std::uint64_t data_length = 0;
      std::uint32_t first_cluster = 0;
      std::uint32_t slot = 0;     // its File entry is the directory's entry number `slot`
      std::uint32_t name_at = 0;  // in names
      std::uint16_t attributes = 0;
      std::uint16_t checksum = 0;  // SetChecksum, as read or as this run wrote it
      std::uint8_t name_length = 0;
      std::uint8_t secondary_count = 0;
      bool contiguous = false;
    };
    std::u16string_view name(const Item& item) const {
      return std::u16string_view(names).substr(item.name_at, item.name_length);
    }

    std::vector<Item> items;  // in directory order, so by slot
    std::u16string names;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_name;  // up-cased name's hash, item
    std::vector<std::uint32_t> chain;  // the directory's clusters in order
    // The same clusters sorted, each with its place in `chain`.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> clusters;
  };

 private:
  // Where a directory's entries lie.
  struct DirectoryKey {
    bool root = true;
    std::uint32_t first_cluster = 0;
    std::uint64_t data_length = 0;  // ignored for the root, which runs to the end of its chain
    bool contiguous = false;
    std::string name;  // as the path spells it, for reasons
    bool operator==(const DirectoryKey& o) const {
      return root == o.root && first_cluster == o.first_cluster && data_length == o.data_length &&
             contiguous == o.contiguous;
    }
  };
  DirectoryKey root_key() const;
  // The clusters of directories, each sorted with their places in its chain.
  using Clusters = std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;
  // Reads the directory's sets into `read` with its chain and clusters (sorted), calling `taken`
  // (when given) as each set arrives in read.items; the up-case table loaded with the root.
  Status read_sets(const DirectoryKey& key, Listing& read, const std::function<void()>& taken);
  // The directory `path` names without reading it, with its identity and the clusters of every
  // directory above it.
  Status directory_key(const DosPath& path, DirectoryKey& key, Identity& identity, Clusters& above);
  // A directory may share no cluster with one above it.
  static Status shares_none(const Clusters& above,
                            const std::vector<std::pair<std::uint32_t, std::uint32_t>>& own,
                            const std::string& name);
  // The chain of the directory whose first cluster is `first`, from a listing or as a walk's
  // listing left it; nullptr when neither holds it.
  const std::vector<std::uint32_t>* chain_of(std::uint32_t first) const;
  // The set a walk holds by its handle (see list_each), read from the disk into held_: nullptr
  // when no handle is given or no set lies there.
  const Listing::Item* held_item(std::uint64_t handle);
  // The directory read whole, from the last few read; nullptr with the reason when it is damaged
  // or cannot be read.
  const Listing* listing(const DirectoryKey& key, Status& status);
  // The directory a path names (the root for no components), every directory on the way checked
  // against those above it; nullptr with the reason. `identity`, when given, becomes the
  // directory's identity (see list()).
  // `above_out`, when given, becomes the clusters of every directory on the way, the last too.
  const Listing* directory(const DosPath& path, std::size_t components, Status& status,
                           Identity* identity = nullptr, Clusters* above_out = nullptr);
  // The up-case table that the root's 82h entry `entry` names, read once.
  Status load_up_case(const std::uint8_t* entry);
  std::u16string up_cased(std::u16string text) const;
  // The set the path's last component names and the listing that holds it (valid until the next
  // listing is read); nullptr with the reason in `status` when there is none.
  const Listing::Item* locate(const DosPath& path, const Listing*& holder, Status& status);
  std::uint32_t name_hash(std::u16string_view name) const;  // of the name up-cased
  // The set `component` names in `listing`, or why there is none (`last`: the path's last
  // component, whose absence is DOS_FILE_NOT_FOUND).
  Status search(const Listing& listing, const std::string& component, Spelling spelling, bool last,
                const Listing::Item*& found) const;
  // The device offset of entry `slot` of a directory whose clusters are `chain`.
  std::uint64_t slot_offset(const std::vector<std::uint32_t>& chain, std::uint64_t slot) const;
  // The set as a lookup hands it on, its entries' offsets worked out.
  ExfatEntrySet entry_set(const Listing& listing, const Listing::Item& item) const;
  // FileAttributes and SetChecksum of the set whose File entry lies at `offset`, as written, into
  // every cached listing that holds it (a damaged volume may give one set to two directories).
  void remember_write(std::uint64_t offset, std::uint16_t attributes, std::uint16_t checksum);
  // `written`, the outcome of a change or write of DirectorySectors; when it failed, the listings
  // are let go of, since they keep what did not reach the disk.
  Status forget_if_unwritten(Status written);

  static constexpr std::size_t MAX_LISTINGS = 16;
  static constexpr std::size_t MAX_CACHED_SETS = 1 << 18;
  static constexpr std::size_t MAX_CHAINS = 16;

  ImageDevice& device_;
  ExfatShape shape_;
  // The up-case table, by pages of 256 units: only those that hold a unit that is not its own
  // upper case are kept (a dozen or so of the 256), so that loading the table touches a few
  // kilobytes rather than 128.
  class UpCase {
   public:
    bool empty() const { return !loaded_; }
    char16_t operator[](char16_t unit) const {
      const std::uint16_t page = page_of_[unit >> 8];
      return page == 0 ? unit : pages_[page - 1][unit & 0xFF];
    }
    // Maps `unit` to `upper`.
    void map(char16_t unit, char16_t upper);
    void loaded() { loaded_ = true; }

   private:
    std::array<std::uint16_t, 256> page_of_{};  // 0: every unit its own, else 1 + its place
    std::vector<std::array<char16_t, 256>> pages_;
    bool loaded_ = false;
  };
  UpCase up_case_;
  std::list<std::pair<DirectoryKey, Listing>> listings_;
  std::size_t cached_sets_ = 0;  // in listings_
  DirectorySectors sectors_;     // every read of directory entries, and their writes
  std::list<std::vector<std::uint32_t>> chains_;  // of the directories last listed
  Listing held_;                                  // the set last held, with its directory's chain
  // The handle held_ holds the set of, for the calls on it that follow (a get, then its set);
  // 0 once a write has been made since.
  std::uint64_t held_handle_ = 0;
  std::vector<std::uint8_t> set_bytes_;  // a set's bytes as set() reads them, its room kept
};

struct ExfatOpening {
  Status status;
  std::optional<ExfatFileSystem> file_system;
};

// The exFAT volume whose boot region starts `range`, a range inside the device.
ExfatOpening open_exfat(ImageDevice& device, const ByteRange& range);

}  // namespace attrbyte::storage
