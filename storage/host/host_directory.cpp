#include "storage/host/host_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

#include "storage/host/dosattrib.hpp"

namespace attrbyte::storage {

namespace {

constexpr std::uint32_t DIRECTORY = 0x10;
constexpr std::uint32_t HIDDEN = 0x02;
constexpr std::uint32_t SYSTEM = 0x04;
constexpr std::uint32_t DOS_BYTE = 0xFF;
// The links one walk follows at most: Linux's own limit for one path.
constexpr int MAX_LINKS = 40;
constexpr char NO_USER_XATTRS[] = "this file system keeps no user extended attributes";

// An owned file descriptor, closed when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// An errno value in the words of a reason: lower case, and the same words for EACCES and EPERM,
// which a user tells apart no better than the DOS service does.
std::string errno_reason(int error) {
  if (error == ENOTSUP || error == EOPNOTSUPP) return NO_USER_XATTRS;
  switch (error) {
    case EACCES:
    case EPERM: return "permission denied";
    case EROFS: return "read-only file system";
    case ENOSPC: return "no space left on device";
    case EDQUOT: return "disk quota exceeded";
    case EIO: return "input/output error";
    case ELOOP: return "too many levels of symbolic links";
    case ENAMETOOLONG: return "file name too long";
    default: break;
  }
  return errno_text(error);
}

// A failure to look up or open one step of a walk. `last`: the step names the file itself, not
// a directory on the way to it.
Status lookup_failure(int error, bool last) {
  const std::uint16_t not_found = last ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND;
  switch (error) {
    case ENOENT: return Status::fail(not_found, last ? "no such file" : "no such directory");
    case ENOTDIR: return Status::fail(DOS_PATH_NOT_FOUND, "not a directory");
    case EACCES:
    case EPERM: return Status::fail(DOS_ACCESS_DENIED, errno_reason(error));
    default: return Status::fail(not_found, errno_reason(error));
  }
}

Status leads_outside(char letter) {
  return Status::fail(DOS_ACCESS_DENIED, std::string("leads outside drive ") + letter + ":");
}

std::uint64_t create_time_from_stat(const struct stat& st) {
  // Samba's create time for a file without one stored: the oldest of its three times.
  const struct timespec* times[] = {&st.st_atim, &st.st_mtim, &st.st_ctim};
  const struct timespec* oldest = *std::min_element(
      std::begin(times), std::end(times), [](const struct timespec* a, const struct timespec* b) {
        return a->tv_sec != b->tv_sec ? a->tv_sec < b->tv_sec : a->tv_nsec < b->tv_nsec;
      });
  return nttime_from_unix(oldest->tv_sec, oldest->tv_nsec);
}

bool is_dot_name(const std::string& name) {
  return !name.empty() && name[0] == '.' && name != "." && name != "..";
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The target of the symbolic link that `fd` (O_PATH | O_NOFOLLOW) holds; 0 or an errno value.
int read_link(int fd, std::string& target) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlinkat(fd, "", buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      target.assign(buffer.data(), static_cast<std::size_t>(n));
      return 0;
    }
    if (buffer.size() >= 65536) return ENAMETOOLONG;
    buffer.resize(buffer.size() * 4);  // the target filled the buffer: it may be longer
  }
}

// The absolute path the kernel knows for the file `fd` holds, or nothing.
std::optional<std::string> path_of(int fd) {
  std::string target;
  Descriptor link(::open(proc_fd_path(fd).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link.valid() || read_link(link.get(), target) != 0) return std::nullopt;
  if (target.empty() || target[0] != '/') return std::nullopt;  // "(unreachable)/..." and such
  return target;
}

// The components of a host path; "" and "." are no steps, ".." is kept.
std::vector<std::string> split_host_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (!part.empty() && part != ".") parts.emplace_back(part);
  }
  return parts;
}

// Calls `visit(listing_fd, entry)` for each entry of `directory` (an O_PATH descriptor) but "."
// and ".."; 0, or the errno value that ended the listing.
template <class Visit>
int for_each_entry(int directory, Visit visit) {
  // The directory is listed through a descriptor of its own: `directory` is O_PATH.
  const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return errno;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const int error = errno;
    ::close(listing);
    return error;
  }
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") visit(::dirfd(dir), *d);
  }
  ::closedir(dir);
  return error;
}

// The name of the entry of `directory` that the DOS component `wanted` names: itself when it
// exists and its spelling counts, else the one entry equal to it ignoring ASCII case.
Status match_entry(int directory, const std::string& wanted, Spelling spelling, bool last,
                   std::string& entry) {
  if (spelling == Spelling::AS_TYPED) {
    struct stat st {};
    if (::fstatat(directory, wanted.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry = wanted;
      return Status::ok();
    }
    if (errno != ENOENT) return lookup_failure(errno, last);
  }
  std::vector<std::string> names;
  const int error = for_each_entry(directory, [&](int, const dirent& d) {
    const std::string_view name = d.d_name;
    if (equal_ignoring_ascii_case(name, wanted)) names.emplace_back(name);
  });
  if (error != 0) return lookup_failure(error, last);
  if (names.empty()) return lookup_failure(ENOENT, last);
  if (names.size() > 1) {
    std::sort(names.begin(), names.end());
    return Status::fail(last ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND, ambiguous_reason(names));
  }
  entry = std::move(names.front());
  return Status::ok();
}

// Where a walk ended: the file, its status, and the name that decides "hide dot files".
struct Found {
  Status status;
  Descriptor fd;  // O_PATH, never a symbolic link
  struct stat st {};
  std::string name;  // as spelt on disk; empty when there is none
};

Found failure(Status status) {
  Found found;
  found.status = std::move(status);
  return found;
}

// One step of a walk: a component of the DOS path, or of a link's target.
struct Step {
  std::string name;
  bool from_link = false;   // a host path's component: matched exactly, ".." climbs
  bool names_file = false;  // the DOS path's last component
  bool no_link = false;     // below the root of a walk of a tree: a link here is refused
};

// The walk from a drive's start to the file `path` names, one descriptor per directory, the
// stack of them being the directories from the start to where the walk stands. `confined` (a
// mapped drive, `letter`): every link is read and its target's components walked here, so that
// ".." can be refused where it would climb above the start; otherwise the kernel follows links.
// `root_allowed`: a path that ends at the drive's root is no failure (a listing of it).
Found walk(const DosPath& path, char letter, int start_fd, int start_error,
           const std::optional<std::vector<std::string>>& canonical_root,
           bool root_allowed = false) {
  const bool confined = letter != 0;
  Descriptor start;
  int error = start_error;
  if (!confined && path.from_root) {
    start = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    error = errno;
  } else if (start_fd >= 0) {
    start = Descriptor(::fcntl(start_fd, F_DUPFD_CLOEXEC, 0));
    error = errno;
  }
  if (!start.valid()) return failure(lookup_failure(error, false));
  std::vector<Descriptor> dirs;
  dirs.push_back(std::move(start));

  std::deque<Step> pending;
  for (std::size_t i = 0; i < path.components.size(); ++i)
    pending.push_back(Step{path.components[i], false, i + 1 == path.components.size(),
                           i >= path.links_refused_from});
  std::string name;
  bool own_name = path.components.empty();  // the directory's real name decides "hide dot files"
  const int follow = confined ? O_NOFOLLOW : 0;
  Descriptor file;
  int links = 0;
  while (!pending.empty()) {
    Step step = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    if (step.from_link && step.name == "..") {
      if (dirs.size() == 1) return failure(leads_outside(letter));
      dirs.pop_back();
      continue;
    }
    std::string entry = step.name;
    // On the current drive "." and ".." are the host's steps, taken by the kernel.
    const bool host_step = !confined && (entry == "." || entry == "..");
    if (!step.from_link && !host_step) {
      Status matched = match_entry(dirs.back().get(), step.name, path.spelling, last, entry);
      if (matched.failed()) return failure(std::move(matched));
    }
    if (step.names_file) {
      name = entry;
      own_name = host_step;
    }
    const int flags = O_PATH | O_CLOEXEC | (step.no_link && !host_step ? O_NOFOLLOW : follow);
    Descriptor fd(::openat(dirs.back().get(), entry.c_str(), flags));
    if (!fd.valid()) return failure(lookup_failure(errno, last));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failure(lookup_failure(errno, last));
    if (S_ISLNK(st.st_mode) && step.no_link)
      return failure(Status::fail(DOS_ACCESS_DENIED, LINK_REFUSED_REASON));
    if (S_ISLNK(st.st_mode)) {  // only when confined: the kernel has not followed it
      if (++links > MAX_LINKS) return failure(lookup_failure(ELOOP, last));
      std::string target;
      if (const int error = read_link(fd.get(), target); error != 0)
        return failure(lookup_failure(error, last));
      if (target.empty()) return failure(lookup_failure(ENOENT, last));
      std::vector<std::string> parts = split_host_path(target);
      if (target[0] == '/') {
        // Inside only below the mapped directory's canonical path; the rest is walked from the
        // drive's root descriptor, never by the path again.
        const auto& root = canonical_root;
        if (!root || parts.size() < root->size() ||
            !std::equal(root->begin(), root->end(), parts.begin()))
          return failure(leads_outside(letter));
        parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root->size()));
        dirs.resize(1);
      }
      for (auto part = parts.rbegin(); part != parts.rend(); ++part)
        pending.push_front(Step{std::move(*part), true, false});
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      dirs.push_back(std::move(fd));
      continue;
    }
    if (!last) return failure(Status::fail(DOS_PATH_NOT_FOUND, "not a directory"));
    file = std::move(fd);
  }

  Found found;
  found.fd = file.valid() ? std::move(file) : std::move(dirs.back());
  if (own_name) {
    name.clear();
    if (const auto own = path_of(found.fd.get())) name = own->substr(own->rfind('/') + 1);
  }
  if (::fstat(found.fd.get(), &found.st) != 0) return failure(lookup_failure(errno, true));
  // The drive's root has no attributes, however the path reached it.
  struct stat root {};
  const bool at_root = confined ? ::fstat(start_fd, &root) == 0 && same_file(found.st, root)
                                : ::stat("/", &root) == 0 && same_file(found.st, root);
  if (at_root && !root_allowed) return failure(Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON));
  found.name = std::move(name);
  return found;
}

// The file's record as it stands. No record (ENODATA) is not a failure; anything else that keeps
// the record from being read exactly is, so that a set never replaces what it could not read.
struct Record {
  Status status;
  std::optional<DosAttrib> attrib;
};

// The reason for an error of the store. The record is reached through /proc/self/fd (an O_PATH
// descriptor has no xattr calls of its own), so a missing /proc says so rather than "no such file".
std::string store_reason(int error) {
  struct stat st {};
  if (error == ENOENT && ::stat("/proc/self/fd", &st) != 0)
    return "/proc is not mounted, and the record is reached through /proc/self/fd";
  return errno_reason(error);
}

Record read_record(AttributeStore& store, int fd, bool for_set) {
  const AttributeStore::Read read = store.read(fd);
  if (read.error == ENODATA) return {};
  if (read.error != 0) return {Status::fail(DOS_ACCESS_DENIED, store_reason(read.error)), {}};
  const DecodedDosAttrib decoded = decode_dosattrib(read.blob);
  if (!decoded) {
    std::string reason = "the DOS attribute record cannot be read (" + decoded.problem + ")";
    if (for_set) reason += "; remove or repair it, e.g. with setfattr -x user.DOSATTRIB";
    return {Status::fail(DOS_GENERAL_FAILURE, std::move(reason)), {}};
  }
  return {Status::ok(), decoded.record};
}

// The reason for an error of a file system's own store, naming the store. `system`: the system
// attribute was set before or is set now, which a FAT volume mounted with sys_immutable lets only
// a process with CAP_LINUX_IMMUTABLE change.
Status native_failure(int error, FileSystem::Kind kind, bool writing, bool system) {
  const std::string store = store_call(kind, writing);
  if (kind == FileSystem::Kind::NTFS && (error == ENODATA || error == ENOTSUP))  // EOPNOTSUPP
    return Status::fail(DOS_ACCESS_DENIED, "this NTFS driver offers no " + store);
  std::string reason = store_reason(error);
  if (kind == FileSystem::Kind::FAT && writing && error == EPERM) {
    reason += system ? ": the system attribute (04) changes here only with CAP_LINUX_IMMUTABLE, "
                       "and the other attributes only for the file's owner"
                     : ": only the file's owner changes its attributes";
    return Status::fail(DOS_ACCESS_DENIED, reason + " (" + store + ")");
  }
  return Status::fail(DOS_ACCESS_DENIED, reason + " (" + store + ")");
}

}  // namespace

AttributeStore::Read XattrStore::read(int fd) {
  const std::string path = proc_fd_path(fd);
  Read r;
  r.blob.resize(256);
  for (;;) {
    const ssize_t n = ::getxattr(path.c_str(), DOSATTRIB_NAME, r.blob.data(), r.blob.size());
    if (n >= 0) {
      r.blob.resize(static_cast<std::size_t>(n));
      return r;
    }
    if (errno != ERANGE || r.blob.size() >= 65536) {
      r.error = errno;
      r.blob.clear();
      return r;
    }
    r.blob.resize(r.blob.size() * 4);  // a larger blob than expected: ask again
  }
}

int XattrStore::write(int fd, std::span<const std::uint8_t> blob) {
  const std::string path = proc_fd_path(fd);
  return ::setxattr(path.c_str(), DOSATTRIB_NAME, blob.data(), blob.size(), 0) == 0 ? 0 : errno;
}

HostDirectory::HostDirectory(char letter, const std::string& root, const HostStores& stores)
    : letter_(letter), stores_(stores) {
  root_fd_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) {
    root_error_ = errno;
    return;
  }
  if (letter == 0) return;
  std::optional<std::string> canonical = path_of(root_fd_);
  if (!canonical) {  // no /proc: the path, resolved once more
    if (char* resolved = ::realpath(root.c_str(), nullptr)) {
      canonical = resolved;
      std::free(resolved);
    }
  }
  if (canonical) canonical_root_ = split_host_path(*canonical);
}

HostDirectory::~HostDirectory() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

std::unique_ptr<HostDirectory> HostDirectory::mapped(char letter, const std::string& root,
                                                     const HostStores& stores) {
  return std::unique_ptr<HostDirectory>(new HostDirectory(letter, root, stores));
}

std::unique_ptr<HostDirectory> HostDirectory::current(const std::string& base,
                                                      const HostStores& stores) {
  return std::unique_ptr<HostDirectory>(new HostDirectory(0, base, stores));
}

HostDirectory::Chosen HostDirectory::choose(int fd) const {
  const FileSystem fs = stores_.probe != nullptr ? stores_.probe->identify(fd) : FileSystem{};
  Chosen chosen{choose_store(fs, stores_.wanted), nullptr};
  if (chosen.choice.refused.failed() || chosen.choice.kind == FileSystem::Kind::OTHER)
    return chosen;
  switch (chosen.choice.kind) {
    case FileSystem::Kind::NTFS: chosen.native = stores_.ntfs; break;
    case FileSystem::Kind::CIFS: chosen.native = stores_.cifs; break;
    default: chosen.native = stores_.fat; break;
  }
  // A store the volume was given none of is no store.
  if (chosen.native == nullptr)
    chosen.choice = {FileSystem::Kind::UNREACHABLE,
                     Status::fail(DOS_ACCESS_DENIED, "no store for " + store_name(fs.kind))};
  return chosen;
}

std::string HostDirectory::attributes_in(const DosPath& path) {
  if (path.is_root()) return std::string("none: ") + ROOT_REASON;
  const Found found = walk(path, letter_, root_fd_, root_error_, canonical_root_);
  if (found.status.failed()) return "none: " + found.status.reason;
  const Chosen chosen = choose(found.fd.get());
  if (chosen.choice.refused.failed()) return "none: " + chosen.choice.refused.reason;
  return store_name(chosen.choice.kind);
}

namespace {

// A directory's identity: its device and inode.
Identity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

Status HostDirectory::list(const DosPath& path, std::vector<DirectoryEntry>& entries,
                           Identity& listed) {
  const Found found = walk(path, letter_, root_fd_, root_error_, canonical_root_, true);
  if (found.status.failed()) return found.status;
  if (!S_ISDIR(found.st.st_mode)) return Status::fail(DOS_PATH_NOT_FOUND, "not a directory");
  listed = identity_of(found.st);
  entries.clear();
  const int error = for_each_entry(found.fd.get(), [&](int listing, const dirent& d) {
    DirectoryEntry entry;
    entry.name = d.d_name;
    struct stat st {};
    // The type from the directory where the file system gives it; a directory is looked at for
    // its identity (a mounted volume's root is not the inode its entry names).
    if (d.d_type == DT_LNK) {
      entry.link = true;
    } else if (d.d_type == DT_DIR || d.d_type == DT_UNKNOWN) {
      if (::fstatat(listing, d.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.link = S_ISLNK(st.st_mode);
        entry.directory = S_ISDIR(st.st_mode);
        if (entry.directory) entry.identity = identity_of(st);
      } else {
        entry.directory = d.d_type == DT_DIR;  // gone, or unreadable: its lookup will say
      }
    }
    entries.push_back(std::move(entry));
  });
  if (error != 0) return lookup_failure(error, true);
  return Status::ok();
}

AttributeResult HostDirectory::get(const DosPath& path) {
  if (path.is_root()) return {Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON), 0};
  const Found found = walk(path, letter_, root_fd_, root_error_, canonical_root_);
  if (found.status.failed()) return {found.status, 0};
  const auto [choice, native] = choose(found.fd.get());
  if (choice.refused.failed()) return {choice.refused, 0};
  const bool directory = S_ISDIR(found.st.st_mode);
  if (native != nullptr) {
    std::uint32_t stored = 0;
    if (const int error = native->read(found.fd.get(), stored); error != 0)
      return {native_failure(error, choice.kind, false, false), 0};
    return {Status::ok(), keeps_windows_attributes(choice.kind) ? ntfs_shown(stored, directory)
                                                                : fat_shown(stored, directory)};
  }
  const Record record = read_record(*stores_.samba, found.fd.get(), false);
  if (record.status.failed()) return {record.status, 0};
  std::uint32_t attributes = record.attrib ? record.attrib->attributes : 0;
  attributes &= SETTABLE_ATTRIBUTES;  // a stored 10h on a regular file is not a directory
  if (directory) attributes |= DIRECTORY;
  if (is_dot_name(found.name)) attributes |= HIDDEN;
  return {Status::ok(), static_cast<std::uint16_t>(attributes)};
}

Status HostDirectory::set(const DosPath& path, std::uint16_t attributes) {
  if ((attributes & ~SETTABLE_ATTRIBUTES) != 0)
    return Status::fail(DOS_ACCESS_DENIED, UNSETTABLE_REASON);
  if (path.is_root()) return Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON);
  const Found found = walk(path, letter_, root_fd_, root_error_, canonical_root_);
  if (found.status.failed()) return found.status;
  // Linux keeps user extended attributes only on these two kinds.
  if (!S_ISREG(found.st.st_mode) && !S_ISDIR(found.st.st_mode))
    return Status::fail(DOS_ACCESS_DENIED, "not a regular file or a directory");
  const auto [choice, native] = choose(found.fd.get());
  if (choice.refused.failed()) return choice.refused;
  if (native != nullptr) {
    const bool directory = S_ISDIR(found.st.st_mode);
    std::uint32_t stored = 0;
    if (const int error = native->read(found.fd.get(), stored); error != 0)
      return native_failure(error, choice.kind, false, false);
    const std::uint32_t value = keeps_windows_attributes(choice.kind)
                                    ? ntfs_stored(stored, attributes, directory)
                                    : fat_stored(stored, attributes, directory);
    const int error = native->write(found.fd.get(), value);
    return error == 0 ? Status::ok()
                      : native_failure(error, choice.kind, true, ((stored | value) & SYSTEM) != 0);
  }
  const Record record = read_record(*stores_.samba, found.fd.get(), true);
  if (record.status.failed()) return record.status;

  std::uint32_t stored = attributes;
  if (S_ISDIR(found.st.st_mode)) stored |= DIRECTORY;
  std::uint64_t create_time = create_time_from_stat(found.st);
  if (record.attrib) {
    if (record.attrib->create_time) create_time = *record.attrib->create_time;
    stored |= record.attrib->attributes & ~DOS_BYTE;  // bits an attribute byte cannot carry
  }
  const auto blob = encode_dosattrib_v5(stored, create_time);
  const int error = stores_.samba->write(found.fd.get(), blob);
  return error == 0 ? Status::ok() : Status::fail(DOS_ACCESS_DENIED, store_reason(error));
}

}  // namespace attrbyte::storage
