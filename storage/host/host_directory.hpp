// Host directories as DOS drives: the host's current drive, and directories mapped as drives.
//
// The DOS attributes of a host file are those a default Samba share reports. Get: the attributes
// stored in user.DOSATTRIB (01h, 02h, 04h and 20h of them), 10h for a directory, and 02h for a
// name that begins with "." (the name of the entry the path's last component names, as it is
// spelt on disk), as Samba's "hide dot files" does. Set: only 01h, 02h, 04h and 20h can be set;
// the value is written as a version-5 blob in one call that replaces the old one, keeping its
// create time and any bits above FFh, and 10h on a directory. POSIX permissions are never touched.
//
// A record is never lost: only "no such attribute" (ENODATA) means the file has none. A record
// that cannot be read, because of the file's permissions, the device or its contents, fails the
// get and the set alike, and the set then writes nothing.
//
// Each component of a DOS path is looked up as written; when no entry has that exact name, the one
// entry whose name is equal ignoring the case of ASCII letters is taken. Two or more such entries
// fail the lookup: the user's file is never guessed. A name upper-cased on its way (FOLDED) is
// only ever matched ignoring case. The components of a link's target are host paths, matched
// exactly.
//
// Every path is walked one component at a time through descriptors, so that no directory on it
// can be swapped in between a check and its use. A directory found is the descriptor the walk
// ends on; any other file is the entry of the last directory held, its record read by its name
// relative to that descriptor (getxattrat, a link there not followed where links are refused),
// as fts and nftw reach a tree's entries: a link put in its place is never followed where it
// would not have been, and its lack of a record is never shown as the file's (no record counts
// only while the name still holds the file found, untouched; else the file is asked through a
// descriptor). A set, and a store that needs one, reach the file through a descriptor
// that must be the file found ("changed during the run: the file was replaced" otherwise), so
// that a record is only ever replaced on the file whose record was read. On a mapped drive the
// walk itself follows each symbolic link, so that no path, through links or otherwise, reaches
// anything outside the mapped directory.
//
// The directories a walk stood in are held for the paths that follow (a run over many files, a
// walk of a tree): a path reaches its directory through the one held for the longest part of it
// already walked with the same spelling and link rules, so that a file beside the last one costs
// one lookup of its own name, whatever its depth. A held directory is the one the walk found,
// wherever it has been moved since, as a walk of a tree holds the directory it lists. At most
// HELD_DESCRIPTORS of them keep a descriptor; the others are opened again by name from the one
// below them, and one that is no longer the directory held before fails the path ("changed
// during the run"). The file a get found is kept for the set and the get that follow on the same
// path, and a set that would store what is stored writes nothing.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/host/native_stores.hpp"
#include "storage/volume.hpp"

namespace attrbyte::storage {

// The boundary to the file system's extended attributes, on a file already opened.
class AttributeStore {
 public:
  struct Read {
    int error = 0;  // 0, or an errno value: ENODATA means the file has no record
    std::vector<std::uint8_t> blob;
  };
  virtual ~AttributeStore() = default;
  // `fd` is an O_PATH descriptor of the file (never a symbolic link).
  virtual Read read(int fd) = 0;
  // Writes the blob in one call, replacing the old value; returns 0 or an errno value.
  virtual int write(int fd, std::span<const std::uint8_t> blob) = 0;
  // The same for a descriptor opened for reading, whose own calls a store may use instead.
  virtual Read read_opened(int fd) { return read(fd); }
  virtual int write_opened(int fd, std::span<const std::uint8_t> blob) { return write(fd, blob); }
  // The read for the entry `name` of the directory `directory` (an O_PATH descriptor), the link
  // there followed only when `follow`: one call, with no descriptor of the file. ENOSYS where the
  // store cannot (the caller then opens the file and reads through it). There is no such write: a
  // record is replaced only through a descriptor of the file whose record was read.
  virtual Read read_at(int /*directory*/, const char* /*name*/, bool /*follow*/) {
    return {ENOSYS, {}};
  }
};

// user.DOSATTRIB through getxattr and setxattr on /proc/self/fd/N: the calls on a descriptor
// (fgetxattr, fsetxattr) refuse an O_PATH one, while the /proc link reaches the very file the
// descriptor holds, whatever has become of its name. Those calls on a descriptor opened for
// reading, which needs no lookup of a path at all. A read by a directory and a name, through
// getxattrat (Linux 6.13): one call for an entry, where a descriptor costs an openat, a close and
// the /proc lookup.
class XattrStore : public AttributeStore {
 public:
  Read read(int fd) override;
  int write(int fd, std::span<const std::uint8_t> blob) override;
  Read read_opened(int fd) override;
  int write_opened(int fd, std::span<const std::uint8_t> blob) override;
  Read read_at(int directory, const char* name, bool follow) override;

 private:
  bool at_calls_refused();
  bool at_calls_ = true;  // false once the kernel has said it has no getxattrat, or refuses it
  bool filter_asked_ = false;
};

// The stores a host directory reads and writes, and which of them the user asked for. Each file
// uses the store of the file system that holds it (see native_stores.hpp); without a probe every
// file keeps the Samba record.
struct HostStores {
  AttributeStore* samba = nullptr;
  NativeStore* ntfs = nullptr;
  NativeStore* fat = nullptr;
  FileSystemProbe* probe = nullptr;
  AttributesIn wanted = AttributesIn::AUTO;
  NativeStore* cifs = nullptr;
};

class HostDirectory : public Volume {
 public:
  // The directory `root` mapped as drive `letter`: no path on the drive, through links or
  // otherwise, reaches anything outside `root` ("leads outside drive X:", DOS_ACCESS_DENIED).
  // `root` is opened here, once, with its canonical path, which an absolute link target must lie
  // under; a link whose target climbs above `root`, even to come back, is refused.
  static std::unique_ptr<HostDirectory> mapped(char letter, const std::string& root,
                                               const HostStores& stores);
  static std::unique_ptr<HostDirectory> mapped(char letter, const std::string& root,
                                               AttributeStore& store) {
    return mapped(letter, root, HostStores{&store});
  }
  // The host's current drive: a path from the root starts at "/", any other at `base` (the
  // current directory, or the directory the program was told to work from); links are followed
  // as any Unix tool follows them. A path that ends at "/" fails as the root does.
  static std::unique_ptr<HostDirectory> current(const std::string& base, const HostStores& stores);
  static std::unique_ptr<HostDirectory> current(const std::string& base, AttributeStore& store) {
    return current(base, HostStores{&store});
  }

  // The directories held open at most, beside the drive's start.
  static constexpr std::size_t HELD_DESCRIPTORS = 64;
  // The directories and the file that walks hold between calls; only the walks see inside.
  struct Cache;
  // Where a walk ended: the file, and how it is reached.
  struct Found;

  ~HostDirectory() override;
  HostDirectory(const HostDirectory&) = delete;
  HostDirectory& operator=(const HostDirectory&) = delete;

  AttributeResult get(const DosPath& path) override;
  AttributeResult identify(const DosPath& path) override;
  Status set(const DosPath& path, std::uint16_t attributes) override;
  std::string attributes_in(const DosPath& path) override;
  // The directory's entries as the host spells them; links are marked, never followed.
  Status list_each(const DosPath& path, const EntrySink& each, Identity& listed) override;
  std::vector<std::string> take_warnings() override { return std::exchange(warnings_, {}); }
  bool names_hold_backslashes() const override { return true; }

 private:
  HostDirectory(char letter, const std::string& root, const HostStores& stores);
  // The store the file `fd` holds uses: `native` for the file system's own, nullptr for the
  // Samba record; or the refusal in choice.refused.
  struct Chosen {
    StoreChoice choice;
    NativeStore* native = nullptr;
    bool local = false;  // see FileSystem::local
  };
  Chosen choose(Found& found);

  char letter_;         // 0 for the current drive
  int root_error_ = 0;  // why the mapped directory, or the current drive's base, cannot be opened
  // The mapped directory's canonical path, component by component ("/" has none); nullopt when
  // it could not be learnt, and then no absolute link target is taken for one inside.
  std::optional<std::vector<std::string>> canonical_root_;
  HostStores stores_;
  std::unique_ptr<Cache> cache_;
  std::vector<std::string> warnings_;
  bool dot_name_told_ = false;  // that a dot file stays shown hidden, said once
};

}  // namespace attrbyte::storage
