// Where DOS attributes live: one interface for every kind of drive.
//
// A volume gets and sets the attributes of a DOS path on it. Host directories (the current drive
// and directories mapped as drives) and the file systems inside disk images are its kinds, each in
// a folder of its own below this one. Every failure carries the DOS service's error code and a
// reason for a person: what failed, in a few words ("no such file", "permission denied",
// "damaged volume: ..."). The program prints the reason on stderr beside the name the user gave.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "machine/dos_services.hpp"

namespace attrbyte::storage {

// A failure flag with the DOS error code (0 for success) and the reason beside it.
struct [[nodiscard]] Status {
  std::uint16_t code = 0;
  std::string reason;

  bool failed() const { return code != 0; }
  static Status ok() { return {}; }
  static Status fail(std::uint16_t code, std::string reason) { return {code, std::move(reason)}; }
};

// How the name reached the service. AS_TYPED: with the spelling the user typed, so a name equal to
// it is taken first. FOLDED: upper-cased on the way (unquoted text of a command tail), so its case
// says nothing and only a name equal to it ignoring ASCII case can be meant: two such names are
// refused, even when one of them is spelt exactly as it arrived.
enum class Spelling { AS_TYPED, FOLDED };

// A DOS path on one drive. On a mapped drive or in an image "." and ".." are applied as steps
// before the volume sees the path: "SUB\." is SUB, "SUB\.." is SUB's parent, and a ".." never
// climbs above the drive's root; the components are names to look up, never "." or "..". On the
// host's current drive they stay in the path as the host's own steps, taken by the kernel as any
// Unix tool takes them (".." of a linked directory is its target's parent), and a path that ends
// in a separator ends in "." (so "FILE/" is not a directory).
// Tells the directories of one volume apart: device and inode, a first cluster, an MFT record
// number, a server's file id, with the kind's own tag in the first word where the second is all
// there is. A walk keeps those of the directories it stands in, to notice a directory that leads
// back to one above it. {0, 0} when the volume cannot tell.
using Identity = std::array<std::uint64_t, 2>;
inline constexpr Identity NO_IDENTITY{};

struct DosPath {
  std::vector<std::string> components;
  // False only on the host's current drive for a path that starts at its current directory.
  bool from_root = true;
  Spelling spelling = Spelling::AS_TYPED;
  // The index of the first component that may not be a symbolic link: a walk of a tree lists a
  // directory and then names its entries, and none of them may lead elsewhere, even when a link
  // takes the place of an entry in between. NO_LINK_LIMIT: links are followed as the drive
  // follows them.
  std::size_t links_refused_from = NO_LINK_LIMIT;
  static constexpr std::size_t NO_LINK_LIMIT = static_cast<std::size_t>(-1);
  // The handle (see DirectoryEntry) of the entry the last component names, from a listing of
  // this run, or 0: the volume may take the entry by it instead of looking the name up.
  std::uint64_t held = 0;
  // With `held`: the identity of the directory whose listing gave the handle, or NO_IDENTITY:
  // the volume may check that the entry lies in that directory.
  Identity held_in = NO_IDENTITY;

  // The path names a drive's root directory, which has no directory entry and no attributes.
  bool is_root() const { return from_root && components.empty(); }
};

// The bits that the DOS service lets a caller set: read only, hidden, system, archive.
inline constexpr std::uint16_t SETTABLE_ATTRIBUTES = 0x27;
inline constexpr char UNSETTABLE_REASON[] =
    "only 01 (read only), 02 (hidden), 04 (system) and 20 (archive) can be set";
inline constexpr char ROOT_REASON[] = "the root directory has no attributes";
inline constexpr char LINK_REFUSED_REASON[] =
    "a symbolic link, which a walk of a tree does not follow";

// The longest name a DOS path of 63 characters can carry as a component.
inline constexpr std::size_t MAX_DOS_COMPONENT = 63;

struct [[nodiscard]] AttributeResult {
  Status status;
  std::uint16_t attributes = 0;  // the attribute byte in the low byte
  // Bits of `attributes` that the volume shows without storing them (a host dot file's 02h, as
  // Samba shows it): a byte saved as data leaves them out.
  std::uint16_t shown_only = 0;
  // Bits the volume shows whatever the entry stores (a host dot file's 02h), so that a dry run
  // tells the byte a get would show after a set.
  std::uint16_t always_shown = 0;
  // The entry found, where the volume can tell (a file's device and inode, the place of its
  // directory entry, its MFT record): two paths that find one entry give one identity.
  // NO_IDENTITY where the volume cannot tell.
  Identity entry{};
};

// One entry of a directory, for a walk of a tree.
struct DirectoryEntry {
  std::string name;  // as the volume spells it: the long name where the entry has one
  // Another name that finds this entry and nothing else (a FAT short name), given where `name`
  // is longer than a DOS path can carry (MAX_DOS_COMPONENT), else empty: a walk passes it to the
  // command instead.
  std::string alias;
  bool directory = false;
  // A symbolic link (host directories only): a walk neither follows it nor shows it, since a
  // link keeps no DOS attributes of its own and its target lies outside what the user named.
  bool link = false;
  // No lookup finds it again by any name it has (a damaged volume's short name in lower case or
  // with a control character, a long name that is no UTF-8): a walk reports it, never passes it.
  bool unnamable = false;
  // A directory's, as its own listing gives it (see Volume::list); NO_IDENTITY for a file.
  Identity identity{};
  // What finds this entry again on its volume for the rest of the run without a lookup by name
  // (a FAT entry's place on the disk), given back as DosPath::held; 0 where the volume has none.
  // A volume that no longer holds what the handle names looks the path up instead.
  std::uint64_t handle = 0;
};

// Takes the entries of a listing one at a time (see Volume::list_each).
using EntrySink = std::function<void(DirectoryEntry&)>;

class Volume {
 public:
  virtual ~Volume() = default;
  virtual AttributeResult get(const DosPath& path) = 0;
  // Sets the attribute byte (high byte 0). A bit outside SETTABLE_ATTRIBUTES is refused with
  // DOS_ACCESS_DENIED before anything is written; a directory keeps its 10h.
  virtual Status set(const DosPath& path, std::uint16_t attributes) = 0;
  // The entry `path` finds, told apart by AttributeResult::entry, for a check that needs no
  // attributes: a volume that can find an entry without reading them (a host file's record)
  // gives only the 10h of a directory; the others give what get() gives.
  virtual AttributeResult identify(const DosPath& path) { return get(path); }
  // Where the attributes of `path` are kept, for --explain: "ntfs (system.ntfs_attrib)", or
  // "none: " and why; empty for a volume that keeps them in one way only. Reads no attributes.
  virtual std::string attributes_in(const DosPath& /*path*/) { return {}; }
  // The entries of the directory `path` names (its root too), "." and ".." left out, in the
  // volume's own order; a volume label is no entry. `listed` becomes the directory's own identity,
  // the one its entry in its parent's listing carries.
  // Each entry reaches `each` as it is read (which may move from it), so that a caller that
  // keeps only what it needs of each never holds the whole listing at once; a listing that fails
  // part way may have handed on entries before, which the caller drops.
  virtual Status list_each(const DosPath& path, const EntrySink& each, Identity& listed);
  // The same entries gathered in `entries`.
  Status list(const DosPath& path, std::vector<DirectoryEntry>& entries, Identity& listed);
  // Whether a name on the volume may hold a backslash (a host file system's may): elsewhere one
  // is a damaged volume's, which a walk refuses rather than pass on.
  virtual bool names_hold_backslashes() const { return false; }
  // Makes every set of the run durable (a disk image is written through once, at the end).
  virtual Status flush() { return Status::ok(); }
  // A volume opened for a dry run that makes its sets in memory and drops them (a disk image),
  // so that its own refusals show; on any other a dry run makes no set at all.
  virtual bool rehearses() const { return false; }
  // What a person should know about the drive while it is shown, found since the last call: each
  // said once a run ("mounted at /mnt (fuse): the mount may hold newer data than the disk").
  virtual std::vector<std::string> take_warnings() { return {}; }
};

// The system's text for an errno value in the lower case of the other reasons ("no such file or
// directory").
std::string errno_text(int error);

// "2 names match: a, b": the reason when a name is ambiguous.
std::string ambiguous_reason(const std::vector<std::string>& names);

// Equal when only the case of ASCII letters differs, as DOS compares names (it folds no other
// letter; in UTF-8 an ASCII byte stands only for itself).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// A volume that fails a check: DOS_GENERAL_FAILURE, "damaged volume: CHECK".
std::string damaged_reason(const std::string& check);
Status damaged_volume(const std::string& check);
// A read of a disk image that failed: DOS_GENERAL_FAILURE, "cannot read the image: WHY".
Status unreadable_image(const std::string& why);

}  // namespace attrbyte::storage
