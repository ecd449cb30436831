#include "storage/ntfs/ntfs_volume.hpp"

#include <endian.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/device/little_endian.hpp"
#include "storage/names.hpp"
#include "storage/ntfs/ntfs_device.hpp"
#include "storage/windows_attributes.hpp"

// libntfs-3g's headers need <stdarg.h> first and the feature macros its own build defines (set for
// this file in CMakeLists.txt); they declare C functions without a C++ guard.
#include <stdarg.h>  // NOLINT(modernize-deprecated-headers): the C header the library assumes
extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/types.h>
#include <ntfs-3g/volume.h>
}
// Its support.h defines min and max as macros.
#undef min
#undef max

namespace attrbyte::storage {

const bool NTFS_SUPPORTED = true;

namespace {

// The library's own words for the failure in progress: its first error message, one line. It
// keeps only an errno otherwise, and its messages would reach stderr without this handler. Built
// on first use, so that a run that reaches no NTFS volume pays nothing for it.
std::string& library_message() {
  static std::string message;
  return message;
}

int record_message(const char* /*function*/, const char* /*file*/, int /*line*/, u32 level,
                   void* /*data*/, const char* format, va_list args) {
  constexpr u32 FAILURES = NTFS_LOG_LEVEL_ERROR | NTFS_LOG_LEVEL_PERROR | NTFS_LOG_LEVEL_CRITICAL;
  std::string& message = library_message();
  if ((level & FAILURES) == 0 || !message.empty()) return 0;
  char text[256];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  if (n <= 0) return 0;
  message.assign(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
  message.erase(std::min(message.find('\n'), message.size()));
  while (!message.empty() && (message.back() == '.' || message.back() == ' '))
    message.pop_back();
  if (!message.empty())
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  return 0;
}

// What the library said, else the errno's text.
std::string library_reason(int error) {
  return library_message().empty() ? errno_text(error) : library_message();
}

// Why the MFT record that the index entry of `name` leads to cannot be opened; the library says
// nothing and gives ENOENT where the record is not in use.
Status unreadable_record(const std::string& name, int error) {
  if (error == ENOENT && library_message().empty())
    return damaged_volume("the index entry of " + name + " names an MFT record not in use");
  return damaged_volume("the MFT record of " + name + " cannot be read: " + library_reason(error));
}

// The device operations over an NtfsDeviceBridge in d_private.
NtfsDeviceBridge& bridge_of(struct ntfs_device* dev) {
  return *static_cast<NtfsDeviceBridge*>(dev->d_private);
}

s64 answer(s64 result, int error) {
  if (result < 0) errno = error;
  return result;
}

int device_open(struct ntfs_device* dev, int flags) {
  if (NDevOpen(dev)) {
    errno = EBUSY;
    return -1;
  }
  NtfsDeviceBridge& bridge = bridge_of(dev);
  const bool write = (flags & O_ACCMODE) != O_RDONLY;
  if (write && !bridge.writable()) {
    errno = EROFS;
    return -1;
  }
  if (write)
    NDevClearReadOnly(dev);
  else
    NDevSetReadOnly(dev);
  bridge.set_position(0);
  NDevSetOpen(dev);
  return 0;
}

// Nothing the library wrote is on the device yet: the bridge's apply() flushes what it writes.
int device_sync(struct ntfs_device* dev) {
  NDevClearDirty(dev);
  return 0;
}

int device_close(struct ntfs_device* dev) {
  if (!NDevOpen(dev)) {
    errno = EBADF;
    return -1;
  }
  const int synced = NDevDirty(dev) ? device_sync(dev) : 0;
  NDevClearOpen(dev);
  return synced;
}

s64 device_seek(struct ntfs_device* dev, s64 offset, int whence) {
  int error = 0;
  return answer(bridge_of(dev).seek(offset, whence, error), error);
}

s64 device_pread(struct ntfs_device* dev, void* buf, s64 count, s64 offset) {
  if (count < 0) return answer(-1, EINVAL);
  int error = 0;
  return answer(
      bridge_of(dev).pread({static_cast<std::uint8_t*>(buf), static_cast<std::size_t>(count)},
                           offset, error),
      error);
}

s64 device_pwrite(struct ntfs_device* dev, const void* buf, s64 count, s64 offset) {
  if (count < 0) return answer(-1, EINVAL);
  int error = 0;
  const s64 written = bridge_of(dev).pwrite(
      {static_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(count)}, offset, error);
  if (written > 0) NDevSetDirty(dev);
  return answer(written, error);
}

s64 device_read(struct ntfs_device* dev, void* buf, s64 count) {
  NtfsDeviceBridge& bridge = bridge_of(dev);
  const s64 n = device_pread(dev, buf, count, bridge.position());
  if (n > 0) bridge.set_position(bridge.position() + n);
  return n;
}

s64 device_write(struct ntfs_device* dev, const void* buf, s64 count) {
  NtfsDeviceBridge& bridge = bridge_of(dev);
  const s64 n = device_pwrite(dev, buf, count, bridge.position());
  if (n > 0) bridge.set_position(bridge.position() + n);
  return n;
}

int device_stat(struct ntfs_device* dev, struct stat* buf) {
  std::memset(buf, 0, sizeof *buf);
  buf->st_mode = S_IFREG | 0600;
  buf->st_size = static_cast<off_t>(bridge_of(dev).length());
  buf->st_blksize = 512;
  return 0;
}

int device_ioctl(struct ntfs_device* dev, unsigned long request, void* argp) {
  if (request == BLKGETSIZE64) {
    const std::uint64_t length = bridge_of(dev).length();
    std::memcpy(argp, &length, sizeof length);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

struct ntfs_device_operations DEVICE_OPERATIONS = {
    device_open,  device_close,  device_seek, device_read, device_write,
    device_pread, device_pwrite, device_sync, device_stat, device_ioctl,
};

// The UTF-16 units of a UTF-8 text; nullopt when it is not well-formed UTF-8. Well-formed UTF-8
// is the text that code_points() reads and utf8() writes back unchanged: an overlong form, a
// surrogate or a value above 10FFFFh comes back otherwise.
std::optional<std::u16string> to_utf16(const std::string& text) {
  const std::optional<std::u32string> points = code_points(text);
  if (!points || utf8(*points) != text) return std::nullopt;
  return utf16_units(*points);
}

// One name of a directory as its index gives it, of any namespace: a lookup's candidate.
struct Item {
  MFT_REF reference = 0;  // with the sequence number, so that a stale index entry is caught
  bool directory = false;
  std::string name;      // UTF-8
  std::u16string units;  // empty for a walk's entry, taken by its reference
  MFT_REF parent = 0;    // the directory whose index gave it; 0 when not known
};

// The root directory, which no index entry names: its record is taken as it is.
const Item& root_item() {
  static const Item root{FILE_root, true, "\\", {}, 0};
  return root;
}

// Calls `each(type, parent, units)` for each name the record of `inode` gives its file, in
// any namespace, until it returns true: then true, else false; nullopt with errno set when the
// record cannot be searched.
template <typename Each>
std::optional<bool> find_name(ntfs_inode* inode, Each each) {
  ntfs_attr_search_ctx* search = ntfs_attr_get_search_ctx(inode, nullptr);
  if (search == nullptr) return std::nullopt;
  bool found = false;
  while (!found && ntfs_attr_lookup(AT_FILE_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0,
                                    search) == 0) {
    const ATTR_RECORD* attribute = search->attr;
    if (attribute->non_resident != 0) continue;
    const std::uint32_t size = le32toh(attribute->value_length);
    const auto* value =
        reinterpret_cast<const std::uint8_t*>(attribute) + le16toh(attribute->value_offset);
    if (size < sizeof(FILE_NAME_ATTR)) continue;
    const auto* names = reinterpret_cast<const FILE_NAME_ATTR*>(value);
    if (size < sizeof(FILE_NAME_ATTR) + names->file_name_length * sizeof(ntfschar)) continue;
    std::u16string units(names->file_name_length, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
      units[i] = static_cast<char16_t>(le16(value + sizeof(FILE_NAME_ATTR) + 2 * i));
    found = each(names->file_name_type, le64toh(names->parent_directory), units);
  }
  ntfs_attr_put_search_ctx(search);
  return found;
}

// Whether the record of `inode` gives its file the name by which `item` was found (in the
// directory that gave it, where known). An index entry is a copy of one of its file's names:
// one that leads to another file's record, still in use, is damaged, and what it leads to is
// not the file it names.
Status names_it(ntfs_inode* inode, const Item& item) {
  const std::optional<bool> named =
      find_name(inode, [&](u8 /*type*/, MFT_REF parent, const std::u16string& units) {
        if (item.parent != 0 && MREF(parent) != MREF(item.parent)) return false;
        return item.units.empty() ? utf16_shown(units) == item.name : units == item.units;
      });
  if (!named) return Status::fail(DOS_GENERAL_FAILURE, errno_text(errno));
  if (!*named)
    return damaged_volume("the index entry of " + item.name +
                          " names the MFT record of another file");
  return Status::ok();
}

// The DOS 8.3 name that the record of `file` gives it in `directory`, in `out` ("" when it has
// none there): a long name's DOS twin is an index entry of its own, anywhere in the listing, and
// the record holds both.
Status dos_name(ntfs_volume* volume, MFT_REF file, MFT_REF directory, const std::string& shown,
                std::string& out) {
  out.clear();
  library_message().clear();
  ntfs_inode* inode = ntfs_inode_open(volume, file);
  if (inode == nullptr) return unreadable_record(shown, errno);
  const std::optional<bool> searched =
      find_name(inode, [&](u8 type, MFT_REF parent, const std::u16string& units) {
        if (type != FILE_NAME_DOS || MREF(parent) != MREF(directory)) return false;
        out = utf16_shown(units);
        return true;
      });
  if (!searched) {
    const int error = errno;
    ntfs_inode_close(inode);
    return Status::fail(DOS_GENERAL_FAILURE, errno_text(error));
  }
  ntfs_inode_close(inode);
  return Status::ok();
}

// A listing on its way to the sink, one index entry at a time.
struct Streamed {
  ntfs_volume* volume;
  MFT_REF directory;
  const EntrySink& each;
  DirectoryEntry entry;       // taken again for each, so that its strings keep their room
  Status status;              // why the listing stopped before its end
  std::exception_ptr thrown;  // from the sink: carried over the library's C frames
};

// An entry's identity: its MFT record number (the root's is 5), without the sequence number,
// so that an index entry naming a directory's record by any sequence is that directory.
constexpr std::uint64_t IDENTITY_TAG = 4;
Identity directory_identity(MFT_REF reference) {
  return {IDENTITY_TAG, MREF(reference)};
}

int stream(void* context, const ntfschar* name, const int length, const int type, const s64 /*pos*/,
           const MFT_REF reference, const unsigned dt_type) {
  auto& streamed = *static_cast<Streamed*>(context);
  // The metadata files (records 0 to 15, $Extend among them), the "." and ".." that the library
  // hands out as names of their own, and DOS names, which belong to a long name of the same file
  // (one without its long name is none).
  if (MREF(reference) < FILE_first_user || type == FILE_NAME_DOS) return 0;
  if (length >= 1 && length <= 2 && le16toh(name[0]) == '.' &&
      (length == 1 || le16toh(name[1]) == '.'))
    return 0;
  try {
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    for (int i = 0; i < length; ++i)
      units[static_cast<std::size_t>(i)] = static_cast<char16_t>(le16toh(name[i]));
    DirectoryEntry& entry = streamed.entry;
    entry.name = utf16_shown(units);
    entry.alias.clear();
    // Only a Win32 name has a DOS twin; a walk needs it where the long name is too long to pass.
    if (type == FILE_NAME_WIN32 && entry.name.size() > MAX_DOS_COMPONENT) {
      streamed.status =
          dos_name(streamed.volume, reference, streamed.directory, entry.name, entry.alias);
      if (streamed.status.failed()) return -1;
    }
    entry.directory = dt_type == NTFS_DT_DIR;
    entry.identity = entry.directory ? directory_identity(reference) : NO_IDENTITY;
    entry.handle = reference;  // never 0: a user file's record number is 16 or more
    streamed.each(entry);
  } catch (...) {
    streamed.thrown = std::current_exception();
    return -1;
  }
  return 0;
}

class NtfsFileSystem final : public Volume {
 public:
  NtfsFileSystem(ImageDevice& device, const ByteRange& range, std::size_t kept_bound)
      : bridge_(device, range, kept_bound) {
    static const bool handler_set = [] {
      ntfs_log_set_handler(record_message);
      return true;
    }();
    (void)handler_set;
  }
  NtfsFileSystem(const NtfsFileSystem&) = delete;
  NtfsFileSystem& operator=(const NtfsFileSystem&) = delete;
  // Only flush() writes: a volume let go without it writes nothing.
  ~NtfsFileSystem() override {
    if (volume_ != nullptr) discard();
  }

  AttributeResult get(const DosPath& path) override;
  Status set(const DosPath& path, std::uint16_t attributes) override;
  Status list_each(const DosPath& path, const EntrySink& each, Identity& listed) override;
  Status flush() override;

 private:
  struct Found {
    Status status;
    Item item;
  };
  // Mounted read-only, or read-write when `write`.
  Status mount(bool write);
  // Unmounts; the kept units and what the unmount wrote are applied when a set was kept and the
  // unmount succeeded, else nothing is written.
  Status unmount();
  // Unmounts with the pending unit dropped (what the unmount writes with it), so that the next
  // use mounts again over the kept units alone: after a set failed part way, the library's caches
  // and the index it half changed no longer match what its reads give.
  void discard();
  // Why the sets kept and not yet on the device were not written.
  std::string unwritten(const std::string& why) const;
  // The path's last component, each component looked up in the directory before it.
  Found find(const DosPath& path);
  // The names of the directory `as` found (nullptr: the root) equal to `wanted` ignoring case, in
  // the order of its $I30 index.
  Status matches(const Item* as, const std::u16string& wanted, std::vector<Item>& out);
  // Lets go of what was learnt of the $UpCase table of the mount that ends.
  void forget_upcase();
  // The record `item` leads to opened; nullptr with the reason when it cannot be read or, where
  // `named`, does not give its file the name `item` found it by.
  ntfs_inode* open_record(const Item& item, bool named, Status& status);
  // The directory `as` found (nullptr: the root) opened; nullptr with the reason when its record
  // cannot be read, does not give it that name, or it is not a directory.
  ntfs_inode* open_directory(const Item* as, Status& status);
  // The file `item` names opened, with its NTFS attributes in `stored`; nullptr with the reason,
  // also when its record does not give it the name `item` found it by.
  ntfs_inode* open_file(const Item& item, std::uint32_t& stored, Status& status);
  std::uint16_t upcased(std::uint16_t unit) const;
  // The least unit that upper-cases as `unit` does: a search key is made of such units. Found by
  // trying the units below it, each answer kept for the mount, which costs a name of ASCII letters
  // a few hundred upper-casings; once the units tried pass 65536, a table of all of them is built
  // (65536 upper-casings, which every mount paid before), so no run pays more than twice that.
  std::uint16_t least_alike(std::uint16_t unit);

  // The directories resolved by path a run keeps: the files of a list given in one folder start
  // from their folder instead of the root (a walk's entries are held instead).
  static constexpr std::size_t MAX_DIRECTORIES = 4096;

  NtfsDeviceBridge bridge_;
  ntfs_volume* volume_ = nullptr;
  bool read_write_ = false;
  bool kept_ = false;  // a set of the run was kept: the library's other writes may follow it
  std::size_t unapplied_ = 0;  // sets kept and not yet applied
  std::string apply_failed_;   // why kept sets could not be applied between two files
  std::string write_refused_;  // why the volume cannot be mounted read-write, once known
  std::vector<std::uint16_t> least_alike_;                        // by upper-cased unit, once built
  std::unordered_map<std::uint16_t, std::uint16_t> alike_found_;  // by unit, before the table
  std::uint32_t alike_tried_ = 0;                                 // units upper-cased to find them
  // By the spelling and the components of a path that led to a directory. A set changes no name,
  // so what a path found stays true for the run.
  // Each as its lookup found it, so that its record is checked to give that name at each use.
  std::unordered_map<std::string, Item> directories_;
};

Status NtfsFileSystem::mount(bool write) {
  if (volume_ != nullptr && (read_write_ || !write)) return Status::ok();
  if (write && !write_refused_.empty()) return Status::fail(DOS_ACCESS_DENIED, write_refused_);
  if (volume_ != nullptr) {
    if (Status s = unmount(); s.failed()) return s;
  }
  bridge_.clear_failure();
  bridge_.set_writable(write);
  struct ntfs_device* dev = ntfs_device_alloc("attrbyte", 0, &DEVICE_OPERATIONS, &bridge_);
  if (dev == nullptr) return Status::fail(DOS_GENERAL_FAILURE, errno_text(errno));
  library_message().clear();
  // Neither NTFS_MNT_RECOVER nor NTFS_MNT_IGNORE_HIBERFILE: the library is to refuse what it
  // refuses. Locks are the image's (NTFS_MNT_EXCLUSIVE would ask for O_EXCL).
  const auto flags = static_cast<ntfs_mount_flags>(write ? NTFS_MNT_NONE : NTFS_MNT_RDONLY);
  ntfs_volume* volume = ntfs_device_mount(dev, flags);
  if (volume == nullptr) {
    const int error = errno;
    bridge_.drop();  // what it wrote before it gave up
    ntfs_device_free(dev);
    if (!bridge_.device_error().empty()) return unreadable_image(bridge_.device_error());
    // EPERM: Windows is hibernated on it, or a fast restart left it in use; EOPNOTSUPP: its
    // journal ($LogFile) is neither empty nor marked clean, so it may hold changes Windows has not
    // applied yet. Either way the volume may
    // be shown, but writing to it now could lose what Windows has yet to write.
    if (write && (error == EPERM || error == EOPNOTSUPP)) {
      write_refused_ = (error == EPERM ? "Windows is hibernated on this NTFS volume (or a fast "
                                         "restart left it in use): it can be shown but not set; "
                                         "shut Windows down fully first"
                                       : "this NTFS volume was not cleanly unmounted (its journal "
                                         "holds changes): it can be shown but not set; let Windows "
                                         "or ntfsfix repair it first");
      return Status::fail(DOS_ACCESS_DENIED, write_refused_);
    }
    return damaged_volume("libntfs-3g cannot mount it: " + library_reason(error));
  }
  if (write && (volume->flags & VOLUME_IS_DIRTY) != 0) {
    volume_ = volume;
    read_write_ = true;
    discard();  // nothing was changed: nothing is written
    write_refused_ =
        "this NTFS volume is marked dirty: it can be shown but not set; check it with chkdsk "
        "first";
    return Status::fail(DOS_ACCESS_DENIED, write_refused_);
  }
  volume_ = volume;
  read_write_ = write;
  // What a mount writes (a journal emptied, say) may reach the disk once some set of the run is
  // kept; until then it waits in the pending unit, and a run with no set kept writes nothing.
  if (write && kept_) bridge_.keep();
  return Status::ok();
}

Status NtfsFileSystem::unmount() {
  library_message().clear();
  const int result = ntfs_umount(volume_, FALSE);
  const int error = errno;
  volume_ = nullptr;
  forget_upcase();
  if (!read_write_ || !kept_) {
    bridge_.drop();
    return Status::ok();
  }
  const bool failed = result != 0 || bridge_.write_failed();
  std::string why = bridge_.device_error().empty() ? library_reason(error) : bridge_.device_error();
  if (failed) {
    bridge_.drop();
  } else {
    bridge_.keep();
    if (bridge_.apply()) {
      unapplied_ = 0;
      return Status::ok();
    }
    why = bridge_.device_error();
  }
  const std::string reason = unwritten(why);
  unapplied_ = 0;
  kept_ = false;
  return Status::fail(DOS_ACCESS_DENIED, reason);
}

void NtfsFileSystem::discard() {
  library_message().clear();
  (void)ntfs_umount(volume_, TRUE);
  volume_ = nullptr;
  forget_upcase();
  bridge_.drop();
}

std::string NtfsFileSystem::unwritten(const std::string& why) const {
  if (unapplied_ == 0) return "the volume could not be closed: " + why;
  return (unapplied_ == 1 ? std::string("1 set of this run was")
                          : std::to_string(unapplied_) + " sets of this run were") +
         " not written to the disk: " + why;
}

bool is_directory(const ntfs_inode* inode) {
  return (inode->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
}

ntfs_inode* NtfsFileSystem::open_record(const Item& item, bool named, Status& status) {
  library_message().clear();
  ntfs_inode* inode = ntfs_inode_open(volume_, item.reference);
  if (inode == nullptr) {
    status = unreadable_record(item.name, errno);
    return nullptr;
  }
  if (named) {
    if (status = names_it(inode, item); status.failed()) {
      ntfs_inode_close(inode);
      return nullptr;
    }
  }
  return inode;
}

ntfs_inode* NtfsFileSystem::open_directory(const Item* as, Status& status) {
  ntfs_inode* inode = open_record(as != nullptr ? *as : root_item(), as != nullptr, status);
  if (inode == nullptr) return nullptr;
  if (!is_directory(inode)) {
    ntfs_inode_close(inode);
    status = Status::fail(DOS_PATH_NOT_FOUND, "not a directory");
    return nullptr;
  }
  return inode;
}

ntfs_inode* NtfsFileSystem::open_file(const Item& item, std::uint32_t& stored, Status& status) {
  ntfs_inode* inode = open_record(item, true, status);
  if (inode == nullptr) return nullptr;
  if (ntfs_get_ntfs_attrib(inode, reinterpret_cast<char*>(&stored), sizeof stored) !=
      sizeof stored) {
    const int error = errno;
    ntfs_inode_close(inode);
    status = Status::fail(DOS_GENERAL_FAILURE,
                          "the attributes cannot be read: " + library_reason(error));
    return nullptr;
  }
  return inode;
}

void NtfsFileSystem::forget_upcase() {
  least_alike_.clear();
  alike_found_.clear();
  alike_tried_ = 0;
}

std::uint16_t NtfsFileSystem::upcased(std::uint16_t unit) const {
  return unit < volume_->upcase_len ? le16toh(volume_->upcase[unit]) : unit;
}

std::uint16_t NtfsFileSystem::least_alike(std::uint16_t unit) {
  if (least_alike_.empty() && alike_tried_ <= 0x10000) {
    const auto known = alike_found_.find(unit);
    if (known != alike_found_.end()) return known->second;
    // `unit` itself upper-cases as it does, so the search ends there at the latest.
    const std::uint16_t upper = upcased(unit);
    std::uint16_t least = 0;
    while (upcased(least) != upper)
      ++least;
    alike_tried_ += least + 1U;
    alike_found_.emplace(unit, least);
    return least;
  }
  if (least_alike_.empty()) {
    alike_found_.clear();
    least_alike_.resize(0x10000);
    for (std::uint32_t u = 0x10000; u-- > 0;)  // down, so that the least one is written last
      least_alike_[upcased(static_cast<std::uint16_t>(u))] = static_cast<std::uint16_t>(u);
  }
  return least_alike_[upcased(unit)];
}

Status NtfsFileSystem::matches(const Item* as, const std::u16string& wanted,
                               std::vector<Item>& out) {
  out.clear();
  if (wanted.empty() || wanted.size() > 255) return Status::ok();  // no NTFS name is so long
  const Item& in = as != nullptr ? *as : root_item();
  const MFT_REF directory = in.reference;
  Status opened;
  ntfs_inode* inode = open_directory(as, opened);
  if (inode == nullptr) return opened;
  ntfs_index_context* index = ntfs_index_ctx_get(inode, NTFS_INDEX_I30, 4);
  if (index == nullptr) {
    const int error = errno;
    ntfs_inode_close(inode);
    return Status::fail(DOS_GENERAL_FAILURE, errno_text(error));
  }
  // The $I30 index is sorted by the names upper-cased through $UpCase, then by their units as
  // stored, so the names equal to `wanted` ignoring case lie side by side. The search key is the
  // first of them that could exist: each unit the least one that upper-cases as wanted's does.
  // Only the key's name takes part in the collation.
  std::vector<std::uint8_t> key(sizeof(FILE_NAME_ATTR) + wanted.size() * sizeof(ntfschar));
  auto* key_name = reinterpret_cast<FILE_NAME_ATTR*>(key.data());
  key_name->file_name_length = static_cast<u8>(wanted.size());
  std::u16string wanted_upcased(wanted.size(), u'\0');
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const std::uint16_t upper = upcased(wanted[i]);
    wanted_upcased[i] = static_cast<char16_t>(upper);
    const std::uint16_t stored = htole16(least_alike(wanted[i]));
    std::memcpy(key.data() + sizeof(FILE_NAME_ATTR) + i * sizeof(ntfschar), &stored, sizeof stored);
  }
  const bool exact = ntfs_index_lookup(key.data(), static_cast<int>(key.size()), index) == 0;
  const int error = errno;
  Status status;
  if (!exact && error != ENOENT) {
    status = damaged_volume("directory " + in.name + " cannot be read: " + library_reason(error));
  } else {
    // Where the key is not found, the entry it would come before; an end entry leads on to the
    // parent's next one.
    INDEX_ENTRY* entry = index->entry;
    if (entry != nullptr && (entry->ie_flags & INDEX_ENTRY_END) != 0)
      entry = ntfs_index_next(entry, index);
    for (; entry != nullptr; entry = ntfs_index_next(entry, index)) {
      const FILE_NAME_ATTR& found = entry->key.file_name;
      if (found.file_name_length != wanted.size()) break;
      const auto* units = reinterpret_cast<const std::uint8_t*>(&found) + sizeof(FILE_NAME_ATTR);
      std::u16string stored(wanted.size(), u'\0');
      for (std::size_t i = 0; i < wanted.size(); ++i)
        stored[i] = static_cast<char16_t>(le16(units + 2 * i));
      bool equal = true;
      for (std::size_t i = 0; i < wanted.size() && equal; ++i)
        equal = upcased(stored[i]) == wanted_upcased[i];
      if (!equal) break;
      const MFT_REF reference = le64toh(entry->indexed_file);
      if (MREF(reference) < FILE_first_user) continue;  // a metadata file, or the root's "."
      Item item;
      item.reference = reference;
      // A word of the disk's, read as one: any value of it is no FILE_ATTR_FLAGS.
      const std::uint32_t file_attributes = le32(reinterpret_cast<const std::uint8_t*>(&found) +
                                                 offsetof(FILE_NAME_ATTR, file_attributes));
      item.directory = (file_attributes & le32toh(FILE_ATTR_I30_INDEX_PRESENT)) != 0;
      item.units = stored;
      item.name = utf16_shown(stored);
      item.parent = directory;
      out.push_back(std::move(item));
    }
  }
  ntfs_index_ctx_put(index);
  ntfs_inode_close(inode);
  return status;
}

NtfsFileSystem::Found NtfsFileSystem::find(const DosPath& path) {
  // A walk's entry by the MFT reference its listing gave: its sequence number tells a record
  // used again since from the file listed. Whether it is a directory is left to its record; its
  // name and the directory listed are checked against the names the record gives (open_file).
  if (path.held != 0 && MREF(path.held) >= FILE_first_user && !path.components.empty()) {
    Found found{Status::ok(), {}};
    found.item.reference = path.held;
    found.item.name = path.components.back();
    if (path.held_in[0] == IDENTITY_TAG) found.item.parent = path.held_in[1];
    return found;
  }
  std::optional<Item> directory;  // what found the directory looked in; none for the root
  // The key of the path's first i components: its spelling, then each component and a NUL, which
  // no component holds.
  std::string key(1, path.spelling == Spelling::AS_TYPED ? 'T' : 'F');
  std::size_t start = 0;
  if (path.components.size() > 1) {
    std::string parent = key;
    for (std::size_t i = 0; i + 1 < path.components.size(); ++i)
      (parent += path.components[i]) += '\0';
    const auto resolved = directories_.find(parent);
    if (resolved != directories_.end()) {
      directory = resolved->second;
      start = path.components.size() - 1;
      key = std::move(parent);
    }
  }
  std::vector<Item> candidates;
  for (std::size_t i = start;; ++i) {
    const bool last = i + 1 == path.components.size();
    const std::string& component = path.components[i];
    const std::uint16_t missing = last ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND;
    const std::optional<std::u16string> wanted = to_utf16(component);
    candidates.clear();
    if (wanted && component != "." && component != "..") {
      if (Status s = matches(directory ? &*directory : nullptr, *wanted, candidates); s.failed())
        return {s, {}};
    }
    // A file is one whatever its names: a Win32 name and its DOS name, or hard links.
    auto files = [&](bool exact_only) {
      std::vector<const Item*> list;
      for (const Item& item : candidates)
        if (!exact_only || item.units == *wanted) list.push_back(&item);
      std::sort(list.begin(), list.end(), [](const Item* a, const Item* b) {
        return MREF(a->reference) < MREF(b->reference);
      });
      list.erase(std::unique(list.begin(), list.end(),
                             [](const Item* a, const Item* b) {
                               return MREF(a->reference) == MREF(b->reference);
                             }),
                 list.end());
      return list;
    };
    const Item* found = nullptr;
    if (path.spelling == Spelling::AS_TYPED) {
      const std::vector<const Item*> exact = files(true);
      if (exact.size() == 1) found = exact.front();
    }
    const std::vector<const Item*> matching = files(false);
    if (found == nullptr && matching.size() == 1) found = matching.front();
    if (found == nullptr && matching.size() > 1) {
      std::vector<std::string> names;
      names.reserve(candidates.size());
      for (const Item& item : candidates)
        names.push_back(item.name);
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      return {Status::fail(missing, ambiguous_reason(names)), {}};
    }
    if (found == nullptr)
      return {Status::fail(missing, last ? "no such file" : "no such directory"), {}};
    if (found->directory) {
      (key += component) += '\0';
      if (directories_.size() == MAX_DIRECTORIES) directories_.clear();
      directories_.emplace(key, *found);
    }
    if (last) return {Status::ok(), *found};
    if (!found->directory) return {Status::fail(DOS_PATH_NOT_FOUND, "not a directory"), {}};
    directory = *found;
  }
}

AttributeResult NtfsFileSystem::get(const DosPath& path) {
  if (path.components.empty()) return {Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON), 0};
  if (Status s = mount(false); s.failed()) return {s, 0};
  const Found found = find(path);
  if (found.status.failed()) return {found.status, 0};
  std::uint32_t stored = 0;
  Status opened;
  ntfs_inode* inode = open_file(found.item, stored, opened);
  if (inode == nullptr) return {opened, 0};
  const bool directory = is_directory(inode);
  ntfs_inode_close(inode);
  return {Status::ok(), ntfs_shown(stored, directory), 0, 0,
          directory_identity(found.item.reference)};
}

Status NtfsFileSystem::set(const DosPath& path, std::uint16_t attributes) {
  if ((attributes & ~SETTABLE_ATTRIBUTES) != 0)
    return Status::fail(DOS_ACCESS_DENIED, UNSETTABLE_REASON);
  if (path.components.empty()) return Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON);
  if (!apply_failed_.empty()) return Status::fail(DOS_ACCESS_DENIED, apply_failed_);
  if (Status s = mount(true); s.failed()) return s;
  // Between two files, so that each file's set stays whole: the kept units once they take the
  // bridge's bound. The library's state stays true, as its reads give the same bytes after.
  if (bridge_.over_bound()) {
    if (!bridge_.apply()) {
      apply_failed_ = unwritten(bridge_.device_error());
      unapplied_ = 0;
      kept_ = false;
      discard();
      return Status::fail(DOS_ACCESS_DENIED, apply_failed_);
    }
    unapplied_ = 0;
  }
  // A lookup only reads; should it write after all, a failure drops that too.
  const std::size_t pending = bridge_.pending_writes();
  auto refused = [&](Status status) {
    if (bridge_.pending_writes() != pending) discard();
    return status;
  };
  const Found found = find(path);
  if (found.status.failed()) return refused(found.status);
  std::uint32_t stored = 0;
  Status opened;
  ntfs_inode* inode = open_file(found.item, stored, opened);
  if (inode == nullptr) return refused(opened);
  const bool directory = is_directory(inode);
  const std::uint32_t wanted = ntfs_stored(stored, attributes, directory);
  if (wanted == stored) {  // nothing to change: nothing is written
    ntfs_inode_close(inode);
    return refused(Status::ok());
  }
  if (ntfs_set_ntfs_attrib(inode, reinterpret_cast<const char*>(&wanted), sizeof wanted, 0) != 0) {
    const int error = errno;
    NInoClearDirty(inode);
    NInoFileNameClearDirty(inode);
    ntfs_inode_close(inode);
    discard();
    return Status::fail(DOS_ACCESS_DENIED, library_reason(error));
  }
  // Closing the file writes its MFT record and its names in the directory index.
  const bool closed = ntfs_inode_close(inode) == 0;
  const int error = errno;
  if (!closed) {
    // The library keeps an inode it could not write; the change is given up (and reported), so
    // it is closed as it was read, which frees it.
    NInoClearDirty(inode);
    NInoFileNameClearDirty(inode);
    ntfs_inode_close(inode);
  }
  if (!closed || bridge_.write_failed()) {
    const std::string why =
        bridge_.device_error().empty() ? library_reason(error) : bridge_.device_error();
    discard();  // whatever part of it was written, with the library's view of it
    return Status::fail(DOS_ACCESS_DENIED, "the change could not be written: " + why);
  }
  bridge_.keep();
  kept_ = true;
  ++unapplied_;
  return Status::ok();
}

Status NtfsFileSystem::list_each(const DosPath& path, const EntrySink& each, Identity& listed) {
  if (Status s = mount(false); s.failed()) return s;
  Found found{Status::ok(), {}};
  const Item* as = nullptr;  // the root
  if (!path.components.empty()) {
    found = find(path);
    if (found.status.failed()) return found.status;
    // A held one's record says (open_directory).
    if (path.held == 0 && !found.item.directory)
      return Status::fail(DOS_PATH_NOT_FOUND, "not a directory");
    as = &found.item;
  }
  const Item& in = as != nullptr ? *as : root_item();
  Status opened;
  ntfs_inode* inode = open_directory(as, opened);
  if (inode == nullptr) return opened;
  // Each entry goes to `each` as the index gives it: nothing of the listing is kept here, and a
  // lookup by name reads the index again.
  Streamed streamed{volume_, in.reference, each, {}, {}, {}};
  s64 position = 0;
  const int read = ntfs_readdir(inode, &position, &streamed, stream);
  const int error = errno;
  ntfs_inode_close(inode);
  if (streamed.thrown) std::rethrow_exception(streamed.thrown);
  if (streamed.status.failed()) return streamed.status;
  if (read != 0)
    return damaged_volume("directory " + in.name + " cannot be read: " + library_reason(error));
  listed = directory_identity(in.reference);
  return Status::ok();
}

Status NtfsFileSystem::flush() {
  if (!apply_failed_.empty()) {
    Status failed = Status::fail(DOS_ACCESS_DENIED, apply_failed_);
    apply_failed_.clear();
    if (volume_ != nullptr) discard();
    return failed;
  }
  if (volume_ != nullptr && read_write_) return unmount();
  // A later set failed and let the read-write mount go (a show may have mounted read-only since):
  // the sets kept before it are applied without an unmount, which after successful sets writes
  // nothing of its own (tested).
  if (volume_ != nullptr) (void)unmount();  // read-only: nothing to write
  if (!kept_) return Status::ok();
  if (!bridge_.apply()) {
    Status failed = Status::fail(DOS_ACCESS_DENIED, unwritten(bridge_.device_error()));
    unapplied_ = 0;
    kept_ = false;
    return failed;
  }
  unapplied_ = 0;
  return Status::ok();
}

}  // namespace

std::unique_ptr<Volume> open_ntfs(ImageDevice& device, const ByteRange& range, Status& status) {
  return open_ntfs(device, range, status, NtfsDeviceBridge::KEPT_BOUND);
}

std::unique_ptr<Volume> open_ntfs(ImageDevice& device, const ByteRange& range, Status& status,
                                  std::size_t kept_bound) {
  status = Status::ok();
  return std::make_unique<NtfsFileSystem>(device, range, kept_bound);
}

}  // namespace attrbyte::storage
