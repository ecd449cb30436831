#include "storage/host/host_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string_view>
#include <unordered_map>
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

// A file's identity, a directory's too: its device and inode.
Identity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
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

// The same in one call: the path the kernel knows for the file `fd` holds now, or nothing.
std::optional<std::string> path_of_fd(int fd) {
  char buffer[4096];
  const ssize_t n = ::readlink(proc_fd_path(fd).c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer || buffer[0] != '/')
    return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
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

std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
  return (hash ^ value) * 0x100000001B3ull;  // FNV-1a's prime
}

std::uint64_t mix(std::uint64_t hash, std::string_view text) {
  for (const char c : text)
    hash = mix(hash, static_cast<unsigned char>(c));
  return mix(hash, 0x100);  // ends the name: "ab" "c" is not "a" "bc"
}

std::uint64_t folded_hash(std::string_view name) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (const char c : name) {
    const char folded = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    hash = mix(hash, static_cast<unsigned char>(folded));
  }
  return hash;
}

// The names of a few directories by their spelling folded in ASCII case, for the lookups that
// ignore case: a directory is read once while it stands as it was (its device, inode, and change
// and modification times), so that many names missing from a large directory cost one listing,
// not one each. The names found are opened by their own spelling, as the directory holds them
// now.
class FoldedNames {
 public:
  // The names of `directory` (O_PATH) equal to `wanted` ignoring ASCII case; 0 or an errno.
  int find(int directory, std::string_view wanted, std::vector<std::string>& names) {
    struct stat st {};
    if (::fstat(directory, &st) != 0) return errno;
    auto same = [&](const Listing& l) {
      return l.dev == st.st_dev && l.ino == st.st_ino && l.mtime.tv_sec == st.st_mtim.tv_sec &&
             l.mtime.tv_nsec == st.st_mtim.tv_nsec && l.ctime.tv_sec == st.st_ctim.tv_sec &&
             l.ctime.tv_nsec == st.st_ctim.tv_nsec;
    };
    auto it = std::find_if(kept_.begin(), kept_.end(), same);
    if (it == kept_.end()) {
      Listing read{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, {}, {}};
      const int error = for_each_entry(directory, [&](int, const dirent& d) {
        const std::string_view name = d.d_name;
        read.index.emplace_back(folded_hash(name), static_cast<std::uint32_t>(read.names.size()));
        read.names.append(name);
        read.names.push_back('\0');
      });
      if (error != 0) return error;
      std::sort(read.index.begin(), read.index.end());
      if (kept_.size() == KEPT) kept_.pop_back();
      kept_.push_front(std::move(read));
      it = kept_.begin();
    } else if (it != kept_.begin()) {
      kept_.splice(kept_.begin(), kept_, it);
      it = kept_.begin();
    }
    const std::uint64_t hash = folded_hash(wanted);
    auto at = std::lower_bound(it->index.begin(), it->index.end(),
                               std::pair<std::uint64_t, std::uint32_t>{hash, 0});
    for (; at != it->index.end() && at->first == hash; ++at) {
      const std::string_view name(it->names.c_str() + at->second);
      if (equal_ignoring_ascii_case(name, wanted)) names.emplace_back(name);
    }
    return 0;
  }

 private:
  struct Listing {
    dev_t dev;
    ino_t ino;
    struct timespec mtime, ctime;
    std::string names;                                           // each ended by NUL
    std::vector<std::pair<std::uint64_t, std::uint32_t>> index;  // folded hash, where in names
  };
  static constexpr std::size_t KEPT = 4;
  std::list<Listing> kept_;  // the most recently used first
};

// The one entry of `directory` equal to `wanted` ignoring ASCII case, in `entry`.
Status match_folded(FoldedNames& folded, int directory, const std::string& wanted, bool last,
                    std::string& entry) {
  std::vector<std::string> names;
  if (const int error = folded.find(directory, wanted, names); error != 0)
    return lookup_failure(error, last);
  if (names.empty()) return lookup_failure(ENOENT, last);
  if (names.size() > 1) {
    std::sort(names.begin(), names.end());
    return Status::fail(last ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND, ambiguous_reason(names));
  }
  entry = std::move(names.front());
  return Status::ok();
}

// Followed by the kernel, a dangling link is missing too, but it is the entry named: the name is
// taken as it is and not looked for in other spellings.
bool dangling_link(int directory, const std::string& name, bool followed) {
  struct stat st {};
  return followed && ::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The entry of `directory` that the DOS component `wanted` names, opened with `flags`: itself when
// it exists and its spelling counts, else the one entry equal to it ignoring ASCII case.
Status open_match(FoldedNames& folded, int directory, const std::string& wanted, Spelling spelling,
                  bool last, int flags, std::string& entry, Descriptor& opened) {
  if (spelling == Spelling::AS_TYPED) {
    opened = Descriptor(::openat(directory, wanted.c_str(), flags));
    if (opened.valid()) {
      entry = wanted;
      return Status::ok();
    }
    const int error = errno;
    if (error != ENOENT) return lookup_failure(error, last);
    if (dangling_link(directory, wanted, (flags & O_NOFOLLOW) == 0))
      return lookup_failure(ENOENT, last);
  }
  if (Status matched = match_folded(folded, directory, wanted, last, entry); matched.failed())
    return matched;
  opened = Descriptor(::openat(directory, entry.c_str(), flags));
  if (!opened.valid()) return lookup_failure(errno, last);
  return Status::ok();
}

// The same entry's status alone, `follow`ing a link there or not: no descriptor is opened.
Status stat_match(FoldedNames& folded, int directory, const std::string& wanted, Spelling spelling,
                  bool last, bool follow, std::string& entry, struct stat& st) {
  const int at_flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (spelling == Spelling::AS_TYPED) {
    if (::fstatat(directory, wanted.c_str(), &st, at_flags) == 0) {
      entry = wanted;
      return Status::ok();
    }
    const int error = errno;
    if (error != ENOENT) return lookup_failure(error, last);
    if (dangling_link(directory, wanted, follow)) return lookup_failure(ENOENT, last);
  }
  if (Status matched = match_folded(folded, directory, wanted, last, entry); matched.failed())
    return matched;
  if (::fstatat(directory, entry.c_str(), &st, at_flags) != 0) return lookup_failure(errno, last);
  return Status::ok();
}

}  // namespace

// Where a walk ended: the file, its status, and the name that decides "hide dot files".
//
// A file that is not a directory is found by its status alone, as the entry `name` of the
// directory the walk held (`parent`), and its record is read by that name relative to it: the
// directory cannot change under the name, a link put in the file's place is never followed where
// links are refused, and Linux keeps no user attributes on a link, so a read by the name that
// finds a record costs no openat, close or /proc lookup (one that finds none costs a look at the
// name again, see read_record). A descriptor of it is opened for the calls that need one (a set,
// a file system's own store, the probe of a device not seen before), and must then be the file
// found: a write by the name would reach whatever has taken the name since.
struct HostDirectory::Found {
  Status status;
  Descriptor fd;  // O_PATH, never a symbolic link; invalid while only `parent` and `name` hold it
  struct stat st {};
  std::string name;  // as spelt on disk; empty when there is none
  // The Cache::Frame of the directory that holds `name`, for a file found by its status alone.
  std::shared_ptr<void> parent;
  bool follow = false;    // a link at `name` is followed (the current drive's own rule)
  bool readable = false;  // `fd` was opened for reading, not O_PATH: it has xattr calls of its own
};

namespace {

using Found = HostDirectory::Found;

Found failure(Status status) {
  Found found;
  found.status = std::move(status);
  return found;
}

// One step of a walk: a component of the DOS path, or of a link's target.
struct Step {
  std::string name;
  bool from_link = false;  // a host path's component: matched exactly, ".." climbs
  bool no_link = false;    // below the root of a walk of a tree: a link here is refused
};

constexpr char CHANGED_REASON[] =
    "changed during the run: a directory on the path was moved or replaced";

}  // namespace

// The directories walks stood in, and the file found last.
//
// A Frame is one directory of a walk's stack: the entry of the frame below it that names it, how
// it was opened, its identity and, while the budget allows, its descriptor. A Position is where a
// walk stood once it had taken the first components of a DOS path (its links followed): the
// frame on top, and the links followed so far. Positions form a tree by their DOS prefixes, so
// that a path finds the longest part of it already walked by one look-up per component.
struct HostDirectory::Cache {
  FoldedNames folded;
  struct Frame {
    Cache* cache = nullptr;
    std::shared_ptr<Frame> below;  // nullptr for the start of a walk
    std::string name;              // the entry of `below` that names it
    int flags = 0;                 // the flags of its openat
    struct stat st {};             // as first opened: its device and inode tell it again
    Descriptor fd;                 // invalid while dropped
    std::weak_ptr<Frame> above;    // the directory last walked into from this one
    std::list<Frame*>::iterator in_open;
    ~Frame() {
      if (fd.valid() && cache != nullptr) cache->open.erase(in_open);
    }
  };
  struct Position : std::enable_shared_from_this<Position> {
    std::shared_ptr<Position> prefix;  // the position one DOS component shorter; null at depth 1
    std::string component;             // the DOS component that led here from `prefix`
    std::uint64_t key = 0;
    bool no_link = false;  // `component` was walked with links refused
    std::shared_ptr<Frame> top;
    int links = 0;
    std::string name;  // the entry the component named, as spelt on disk
    ~Position();
    Cache* cache = nullptr;
  };

  // The frames holding a descriptor, most recently used first (the starts are not among them).
  std::list<Frame*> open;
  std::shared_ptr<Frame> start;  // the mapped directory, or the current drive's base
  std::shared_ptr<Frame> slash;  // "/", for the current drive's paths from the root
  struct stat slash_st {};
  bool slash_known = false;
  std::unordered_multimap<std::uint64_t, Position*> positions;
  std::list<std::shared_ptr<Position>> recent;  // most recently used first, POSITIONS at most

  // A Samba record (attrib nullopt: none) kept for a set after a get (for_set), or for a get
  // after a set.
  struct Kept {
    bool for_set;
    std::optional<DosAttrib> attrib;
  };
  // The file found last, for the calls that follow on the same path.
  struct {
    bool valid = false;
    bool root_allowed = false;
    DosPath path;
    Found found;
    // The Samba record of `found` as a get read it or a set wrote it, for the one call that
    // may take it (see samba_record).
    std::optional<Kept> record;
  } last;

  static constexpr std::size_t POSITIONS = 64;
  // walk()'s own working space, kept so that a walk allocates nothing for it.
  std::vector<std::uint64_t> keys;
  std::vector<Step> pending;

  void use(Frame& frame) {
    if (frame.cache == nullptr || !frame.fd.valid()) return;
    open.splice(open.begin(), open, frame.in_open);
  }
  void hold(Frame& frame, Descriptor fd) {
    frame.fd = std::move(fd);
    open.push_front(&frame);
    frame.in_open = open.begin();
    if (open.size() > HELD_DESCRIPTORS) {
      Frame* dropped = open.back();
      open.pop_back();
      dropped->fd = Descriptor();
    }
  }
  // The frame's descriptor, opened again from the frame below when it was dropped; -1 when the
  // directory there is no longer the one held.
  int fd_of(Frame& frame) {
    if (frame.fd.valid()) {
      use(frame);
      return frame.fd.get();
    }
    if (!frame.below) return -1;
    Descriptor fd;
    const std::shared_ptr<Frame> above = frame.above.lock();
    if (!frame.below->fd.valid() && above && above->fd.valid()) {
      // Climbing back out of a deep walk: one step up from the directory held above it, not a
      // walk down from the nearest one held below.
      fd = Descriptor(::openat(above->fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    } else {
      const int below = fd_of(*frame.below);
      if (below < 0) return -1;
      fd = Descriptor(::openat(below, frame.name.c_str(), frame.flags));
    }
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !same_file(st, frame.st)) return -1;
    hold(frame, std::move(fd));
    return frame.fd.get();
  }
  std::shared_ptr<Frame> push(const std::shared_ptr<Frame>& below, std::string name, int flags,
                              const struct stat& st, Descriptor fd) {
    auto frame = std::make_shared<Frame>();
    frame->cache = this;
    frame->below = below;
    frame->name = std::move(name);
    frame->flags = flags;
    frame->st = st;
    hold(*frame, std::move(fd));
    if (below) below->above = frame;
    return frame;
  }
  void remember(const std::shared_ptr<Position>& position) {
    if (!recent.empty() && recent.front() == position) return;  // a file beside the last one
    recent.remove(position);
    recent.push_front(position);
    if (recent.size() > POSITIONS) recent.pop_back();
  }
  // Forgets every position and the file found last: the tree is not what they say.
  void forget() {
    last.valid = false;
    last.found = Found{};
    recent.clear();
  }
};

HostDirectory::Cache::Position::~Position() {
  if (cache == nullptr) return;
  const auto [first, end] = cache->positions.equal_range(key);
  for (auto p = first; p != end; ++p)
    if (p->second == this) {
      cache->positions.erase(p);
      break;
    }
}

namespace {

using Cache = HostDirectory::Cache;

bool same_path(const DosPath& a, const DosPath& b) {
  return a.from_root == b.from_root && a.spelling == b.spelling &&
         a.links_refused_from == b.links_refused_from && a.components == b.components;
}

// The walk from a drive's start to the file `path` names, one frame per directory, the stack of
// them being the directories from the start to where the walk stands; it begins where the longest
// part of the path already walked left off. `confined` (a mapped drive, `letter`): every link is
// read and its target's components walked here, so that ".." can be refused where it would climb
// above the start; otherwise the kernel follows links. `root_allowed`: a path that ends at the
// drive's root is no failure (a listing of it).
Found walk(Cache& cache, const DosPath& path, char letter, int start_error,
           const std::optional<std::vector<std::string>>& canonical_root, bool root_allowed) {
  const bool confined = letter != 0;
  std::shared_ptr<Cache::Frame> start = cache.start;
  if (!confined && path.from_root) {
    if (!cache.slash) {
      Descriptor fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return failure(lookup_failure(errno, false));
      cache.slash = std::make_shared<Cache::Frame>();
      cache.slash->st = st;
      cache.slash->fd = std::move(fd);
    }
    start = cache.slash;
  }
  if (!start) return failure(lookup_failure(start_error, false));
  const std::size_t n = path.components.size();

  // The keys of the path's prefixes, and the longest one walked before.
  std::vector<std::uint64_t>& keys = cache.keys;  // the cache's, so that a walk allocates none
  keys.resize(n + 1);
  std::uint64_t names = mix(mix(0xCBF29CE484222325ull, path.from_root ? 1 : 2),
                            path.spelling == Spelling::FOLDED ? 3 : 4);
  keys[0] = names;
  for (std::size_t i = 0; i < n; ++i) {
    names = mix(mix(names, path.components[i]), i >= path.links_refused_from ? 5 : 6);
    keys[i + 1] = names;
  }
  std::shared_ptr<Cache::Position> at;
  std::size_t k = n;
  for (; k > 0; --k) {
    const auto [first, end] = cache.positions.equal_range(keys[k]);
    for (auto p = first; p != end && !at; ++p) {
      // The same components with the same rules, down to the start.
      const Cache::Position* q = p->second;
      std::size_t i = k;
      while (q != nullptr && i > 0 && q->component == path.components[i - 1] &&
             q->no_link == (i - 1 >= path.links_refused_from)) {
        q = q->prefix.get();
        --i;
      }
      // A position is in the table only while something holds it.
      if (q == nullptr && i == 0) at = p->second->shared_from_this();
    }
    if (at) break;
  }
  if (!at) k = 0;
  // On a mapped drive a held directory is taken only where it still lies inside the drive: one
  // moved out since is walked to again by its name.
  auto outside = [&](Cache::Frame& frame) {
    if (!confined || &frame == start.get()) return false;
    const int fd = cache.fd_of(frame);
    const auto now = fd >= 0 ? path_of_fd(fd) : std::nullopt;
    if (!now || !canonical_root) return true;
    const std::vector<std::string> parts = split_host_path(*now);
    return parts.size() <= canonical_root->size() ||
           !std::equal(canonical_root->begin(), canonical_root->end(), parts.begin());
  };
  if (at && outside(*at->top)) {
    cache.forget();
    at = nullptr;
    k = 0;
  }

  std::shared_ptr<Cache::Frame> top = at ? at->top : start;
  int links = at ? at->links : 0;
  std::string name = at ? at->name : std::string();
  if (at) cache.remember(at);
  bool own_name = n == 0;  // the directory's real name decides "hide dot files"
  const int follow = confined ? O_NOFOLLOW : 0;
  Descriptor file;
  struct stat file_st {};
  std::shared_ptr<Cache::Frame> by_name;  // the directory of a file taken by its name
  bool by_name_follows = false;
  // The steps still to take, the next one last.
  std::vector<Step>& pending = cache.pending;
  pending.clear();
  for (std::size_t i = k; i < n; ++i) {
    const bool last_component = i + 1 == n;
    const bool no_link = i >= path.links_refused_from;
    pending.push_back(Step{path.components[i], false, no_link});
    while (!pending.empty()) {
      Step step = std::move(pending.back());
      pending.pop_back();
      const bool last = pending.empty() && last_component;
      if (step.from_link && step.name == "..") {
        if (!top->below) return failure(leads_outside(letter));
        top = top->below;
        if (outside(*top)) {
          cache.forget();
          return failure(Status::fail(DOS_PATH_NOT_FOUND, CHANGED_REASON));
        }
        continue;
      }
      const int directory = cache.fd_of(*top);
      if (directory < 0) {
        cache.forget();
        return failure(Status::fail(DOS_PATH_NOT_FOUND, CHANGED_REASON));
      }
      std::string entry = step.name;
      // On the current drive "." and ".." are the host's steps, taken by the kernel.
      const bool host_step = !confined && (entry == "." || entry == "..");
      const int flags = O_PATH | O_CLOEXEC | (step.no_link && !host_step ? O_NOFOLLOW : follow);
      if (last && !step.from_link && !host_step) {
        // The file itself: its status tells whether it must be opened (a directory is held, a
        // link read where the walk follows links itself); anything else is taken by its name.
        struct stat st {};
        const bool follow_link = (flags & O_NOFOLLOW) == 0;
        Status matched = stat_match(cache.folded, directory, step.name, path.spelling, last,
                                    follow_link, entry, st);
        if (matched.failed()) return failure(std::move(matched));
        if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
          name = entry;
          own_name = false;
          by_name = top;
          by_name_follows = follow_link;
          file_st = st;
          continue;
        }
      }
      Descriptor fd;
      if (!step.from_link && !host_step) {
        Status matched =
            open_match(cache.folded, directory, step.name, path.spelling, last, flags, entry, fd);
        if (matched.failed()) return failure(std::move(matched));
      } else {
        fd = Descriptor(::openat(directory, entry.c_str(), flags));
        if (!fd.valid()) return failure(lookup_failure(errno, last));
      }
      if (!step.from_link) {
        name = entry;
        own_name = host_step;
      }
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
          top = start;
        }
        for (auto part = parts.rbegin(); part != parts.rend(); ++part)
          pending.push_back(Step{std::move(*part), true, false});
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        top = cache.push(top, entry, flags, st, std::move(fd));
        continue;
      }
      if (!last) return failure(Status::fail(DOS_PATH_NOT_FOUND, "not a directory"));
      file = std::move(fd);
      file_st = st;
    }
    if (file.valid() || by_name) break;
    // A directory: where the next path with these components begins.
    auto position = std::make_shared<Cache::Position>();
    position->prefix = at;
    position->component = path.components[i];
    position->key = keys[i + 1];
    position->no_link = no_link;
    position->top = top;
    position->links = links;
    position->name = name;
    position->cache = &cache;
    cache.positions.emplace(position->key, position.get());
    cache.remember(position);
    at = std::move(position);
  }

  Found found;
  const bool is_file = file.valid() || by_name;
  if (file.valid()) {
    found.fd = std::move(file);
  } else if (by_name) {
    found.parent = std::move(by_name);
    found.follow = by_name_follows;
  } else {
    const int held = cache.fd_of(*top);
    if (held < 0) {
      cache.forget();
      return failure(Status::fail(DOS_PATH_NOT_FOUND, CHANGED_REASON));
    }
    found.fd = Descriptor(::fcntl(held, F_DUPFD_CLOEXEC, 0));
    if (!found.fd.valid()) return failure(lookup_failure(errno, true));
  }
  if (own_name) {
    name.clear();
    if (const auto own = path_of(found.fd.get())) name = own->substr(own->rfind('/') + 1);
  }
  if (is_file) {
    found.st = file_st;
  } else if (::fstat(found.fd.get(), &found.st) != 0) {
    return failure(lookup_failure(errno, true));
  }
  // The drive's root has no attributes, however the path reached it; only a directory is one.
  const bool directory = S_ISDIR(found.st.st_mode);
  bool at_root = false;
  if (directory && confined) {
    at_root = same_file(found.st, cache.start->st);
  } else if (directory) {
    if (!cache.slash_known) cache.slash_known = ::stat("/", &cache.slash_st) == 0;
    at_root = cache.slash_known && same_file(found.st, cache.slash_st);
  }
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

// Whether `now` is the file `then` was, of the same kind.
bool same_kind(const struct stat& now, const struct stat& then) {
  return same_file(now, then) && (now.st_mode & S_IFMT) == (then.st_mode & S_IFMT);
}

// Whether `now` is the file `then` was, of the same kind, untouched since: its change time, which
// a rename or a link of the file moves, is the same. A file made on an inode number freed since
// is the same file by number alone.
bool untouched(const struct stat& now, const struct stat& then) {
  return same_kind(now, then) && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// The directory a file taken by its name lies in, or -1 (`status` why).
int parent_of(Cache& cache, const Found& found, Status& status) {
  const int directory = cache.fd_of(*static_cast<Cache::Frame*>(found.parent.get()));
  if (directory < 0) status = Status::fail(DOS_PATH_NOT_FOUND, CHANGED_REASON);
  return directory;
}

// The descriptor of the file `found` names: opened now for a file the walk took by its name, and
// then only if it is still the file found; -1 with the reason in `status` otherwise. `as_found`,
// when given, says whether the file is untouched since the walk saw it (always so for a file the
// walk opened). `for_records` (the file lies on a local disk, FileSystem::local): a regular
// file or a directory is opened for reading where it can be, so that its record is read and
// written through the descriptor itself, with no path looked up; never through a link (a link at
// the name is reached through O_PATH) and never waiting (O_NONBLOCK: a FIFO put in its place opens
// at once, a lease is not waited for). Opening a file for reading on a local disk leaves the file
// as it is; where it fails (no read permission, a socket put in its place, a write lease another
// process holds) the O_PATH descriptor serves. A failed open still tells the lease's holder to
// give it up, as any reader's open does, which a record written through O_PATH would not.
// Elsewhere (NFS, FUSE) an open costs the server or the daemon a request of its own, and the
// O_PATH descriptor serves always.
int descriptor_of(Cache& cache, Found& found, Status& status, bool* as_found = nullptr,
                  bool for_records = false) {
  if (as_found != nullptr) *as_found = true;
  if (found.fd.valid() || !found.parent) return found.fd.get();
  const int directory = parent_of(cache, found, status);
  if (directory < 0) return -1;
  Descriptor fd;
  if (for_records && (S_ISREG(found.st.st_mode) || S_ISDIR(found.st.st_mode)))
    fd = Descriptor(::openat(directory, found.name.c_str(),
                             O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC |
                                 (S_ISDIR(found.st.st_mode) ? O_DIRECTORY : 0)));
  const bool readable = fd.valid();
  if (!readable)
    fd = Descriptor(::openat(directory, found.name.c_str(),
                             O_PATH | O_CLOEXEC | (found.follow ? 0 : O_NOFOLLOW)));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    status = lookup_failure(errno, true);
    return -1;
  }
  if (!same_kind(st, found.st)) {
    status = Status::fail(DOS_FILE_NOT_FOUND, "changed during the run: the file was replaced");
    return -1;
  }
  if (as_found != nullptr) *as_found = untouched(st, found.st);
  found.fd = std::move(fd);
  found.readable = readable;
  return found.fd.get();
}

// Whether the entry of `directory` that the walk took by its name still holds the file found,
// untouched since.
bool untouched_at(int directory, const Found& found) {
  struct stat now {};
  const int flags = found.follow ? 0 : AT_SYMLINK_NOFOLLOW;
  return ::fstatat(directory, found.name.c_str(), &now, flags) == 0 && untouched(now, found.st);
}

Record read_record(Cache& cache, AttributeStore& store, Found& found, bool for_set) {
  AttributeStore::Read read{ENOSYS, {}};
  Status status;
  if (!found.fd.valid() && found.parent) {
    const int directory = parent_of(cache, found, status);
    if (directory < 0) return {std::move(status), {}};
    read = store.read_at(directory, found.name.c_str(), found.follow);
    // Gone since the walk saw it: as missing as if the walk had not found it.
    if (read.error == ENOENT) return {lookup_failure(ENOENT, true), {}};
    // No record is also the answer of a link, a FIFO or a device put at the name since (Linux
    // keeps no user attributes on them): it holds only for the file found, untouched; else that
    // file is asked through a descriptor, which must be it.
    if (read.error == ENODATA && !untouched_at(directory, found)) read.error = ENOSYS;
  }
  if (read.error == ENOSYS) {
    const int fd = descriptor_of(cache, found, status);
    if (fd < 0) return {std::move(status), {}};
    read = found.readable ? store.read_opened(fd) : store.read(fd);
  }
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

// The walk's result for `path`, kept for the calls that follow on the same path (a get, the set
// after it, the get that reads the set back).
Found& resolve(Cache& cache, const DosPath& path, char letter, int start_error,
               const std::optional<std::vector<std::string>>& canonical_root, bool root_allowed) {
  auto& last = cache.last;
  if (last.valid && last.root_allowed == root_allowed && same_path(last.path, path))
    return last.found;
  last.valid = false;
  last.record.reset();
  last.found = walk(cache, path, letter, start_error, canonical_root, root_allowed);
  if (!last.found.status.failed()) {
    last.path = path;
    last.root_allowed = root_allowed;
    last.valid = true;
  }
  return last.found;
}

// The Samba record of `found`, the file resolve() found last. A get's record serves the set that
// follows it (when the get read it through the descriptor the set writes through), and a set's
// the get that reads it back, once each: such a set costs no second read, and a get after a get
// reads the record again.
Record samba_record(Cache& cache, AttributeStore& store, Found& found, bool for_set) {
  auto& kept = cache.last.record;
  const bool ours = &found == &cache.last.found;
  if (ours && kept && kept->for_set == for_set) {
    Record record{Status::ok(), kept->attrib};
    kept.reset();
    return record;
  }
  kept.reset();
  Record record = read_record(cache, store, found, for_set);
  if (ours && !for_set && !record.status.failed()) kept.emplace(Cache::Kept{true, record.attrib});
  return record;
}

}  // namespace

namespace {

// The value `get(buffer, size)` reads (an xattr call's result and errno), asked again with a
// larger buffer while it does not fit, up to 64 KiB.
template <class Get>
AttributeStore::Read read_whole_value(Get get) {
  AttributeStore::Read r;
  r.blob.resize(256);
  for (;;) {
    const long n = get(r.blob.data(), r.blob.size());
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

}  // namespace

AttributeStore::Read XattrStore::read(int fd) {
  const std::string path = proc_fd_path(fd);
  return read_whole_value([&](void* buffer, std::size_t size) -> long {
    return ::getxattr(path.c_str(), DOSATTRIB_NAME, buffer, size);
  });
}

int XattrStore::write(int fd, std::span<const std::uint8_t> blob) {
  const std::string path = proc_fd_path(fd);
  return ::setxattr(path.c_str(), DOSATTRIB_NAME, blob.data(), blob.size(), 0) == 0 ? 0 : errno;
}

AttributeStore::Read XattrStore::read_opened(int fd) {
  return read_whole_value([&](void* buffer, std::size_t size) -> long {
    return ::fgetxattr(fd, DOSATTRIB_NAME, buffer, size);
  });
}

int XattrStore::write_opened(int fd, std::span<const std::uint8_t> blob) {
  return ::fsetxattr(fd, DOSATTRIB_NAME, blob.data(), blob.size(), 0) == 0 ? 0 : errno;
}

namespace {

// getxattrat, which the C library does not wrap yet; its number is the same on the architectures
// listed (the table shared since Linux 5.1), and a kernel before 6.13 answers ENOSYS.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
    defined(__riscv)
constexpr long GETXATTRAT = 464;
#else
constexpr long GETXATTRAT = -1;
#endif

struct XattrArgs {  // struct xattr_args
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};

long get_xattr_at(int directory, const char* name, bool follow, void* value, std::size_t size) {
  if (GETXATTRAT < 0) {
    errno = ENOSYS;
    return -1;
  }
  XattrArgs args{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
  return ::syscall(GETXATTRAT, directory, name, follow ? 0 : AT_SYMLINK_NOFOLLOW, DOSATTRIB_NAME,
                   &args, sizeof args);
}

}  // namespace

// A container's system-call filter may answer EPERM for calls it does not know rather than
// ENOSYS: asked once, for a record anyone may read (the root directory's), the call then says
// whether it is refused as such.
bool XattrStore::at_calls_refused() {
  if (!filter_asked_) {
    filter_asked_ = true;
    const long n = get_xattr_at(AT_FDCWD, "/", true, nullptr, 0);
    if (n < 0 && (errno == EPERM || errno == ENOSYS)) at_calls_ = false;
  }
  return !at_calls_;
}

AttributeStore::Read XattrStore::read_at(int directory, const char* name, bool follow) {
  Read r;
  if (!at_calls_) {
    r.error = ENOSYS;
    return r;
  }
  r = read_whole_value([&](void* buffer, std::size_t size) {
    return get_xattr_at(directory, name, follow, buffer, size);
  });
  if (r.error == ENOSYS) at_calls_ = false;
  if (r.error == EPERM && at_calls_refused()) r.error = ENOSYS;
  return r;
}

HostDirectory::HostDirectory(char letter, const std::string& root, const HostStores& stores)
    : letter_(letter), stores_(stores), cache_(std::make_unique<Cache>()) {
  // The start of every walk, held for the run beside the descriptor budget.
  Descriptor start(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!start.valid() || ::fstat(start.get(), &st) != 0) {
    root_error_ = errno;
    return;
  }
  cache_->start = std::make_shared<Cache::Frame>();
  cache_->start->st = st;
  cache_->start->fd = std::move(start);
  if (letter == 0) return;
  std::optional<std::string> canonical = path_of(cache_->start->fd.get());
  if (!canonical) {  // no /proc: the path, resolved once more
    if (char* resolved = ::realpath(root.c_str(), nullptr)) {
      canonical = resolved;
      std::free(resolved);
    }
  }
  if (canonical) canonical_root_ = split_host_path(*canonical);
}

HostDirectory::~HostDirectory() = default;

std::unique_ptr<HostDirectory> HostDirectory::mapped(char letter, const std::string& root,
                                                     const HostStores& stores) {
  return std::unique_ptr<HostDirectory>(new HostDirectory(letter, root, stores));
}

std::unique_ptr<HostDirectory> HostDirectory::current(const std::string& base,
                                                      const HostStores& stores) {
  return std::unique_ptr<HostDirectory>(new HostDirectory(0, base, stores));
}

HostDirectory::Chosen HostDirectory::choose(Found& found) {
  FileSystem fs;
  if (stores_.probe != nullptr) {
    const FileSystem* known = stores_.probe->known(found.st);
    // A file on its directory's device is on its directory's file system (a bind mount of the
    // file itself has a device of its own), which the directory held can tell.
    Cache::Frame* parent = static_cast<Cache::Frame*>(found.parent.get());
    if (known == nullptr && parent != nullptr && parent->st.st_dev == found.st.st_dev) {
      const int directory = cache_->fd_of(*parent);
      if (directory >= 0) known = stores_.probe->learn(directory, parent->st);
    }
    if (known != nullptr) {
      fs = *known;
    } else {
      Status lost;
      const int fd = descriptor_of(*cache_, found, lost);
      if (fd < 0) return {{FileSystem::Kind::UNREACHABLE, std::move(lost)}, nullptr};
      fs = stores_.probe->identify_file(fd, found.st);
    }
  }
  Chosen chosen{choose_store(fs, stores_.wanted), nullptr, fs.local};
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
  Found& found = resolve(*cache_, path, letter_, root_error_, canonical_root_, false);
  if (found.status.failed()) return "none: " + found.status.reason;
  const Chosen chosen = choose(found);
  if (chosen.choice.refused.failed()) return "none: " + chosen.choice.refused.reason;
  return store_name(chosen.choice.kind);
}

Status HostDirectory::list_each(const DosPath& path, const EntrySink& each, Identity& listed) {
  const Found found = walk(*cache_, path, letter_, root_error_, canonical_root_, true);
  if (found.status.failed()) return found.status;
  if (!S_ISDIR(found.st.st_mode)) return Status::fail(DOS_PATH_NOT_FOUND, "not a directory");
  listed = identity_of(found.st);
  // One entry made again for each name, so that its name keeps the room it has.
  DirectoryEntry entry;
  const int error = for_each_entry(found.fd.get(), [&](int listing, const dirent& d) {
    entry.name.assign(d.d_name);
    entry.alias.clear();
    entry.directory = entry.link = entry.unnamable = false;
    entry.identity = NO_IDENTITY;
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
    each(entry);
  });
  if (error != 0) return lookup_failure(error, true);
  return Status::ok();
}

AttributeResult HostDirectory::identify(const DosPath& path) {
  if (path.is_root()) return {Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON), 0};
  const Found& found = resolve(*cache_, path, letter_, root_error_, canonical_root_, false);
  if (found.status.failed()) return {found.status, 0};
  return {Status::ok(), static_cast<std::uint16_t>(S_ISDIR(found.st.st_mode) ? DIRECTORY : 0), 0, 0,
          identity_of(found.st)};
}

AttributeResult HostDirectory::get(const DosPath& path) {
  if (path.is_root()) return {Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON), 0};
  Found& found = resolve(*cache_, path, letter_, root_error_, canonical_root_, false);
  if (found.status.failed()) return {found.status, 0};
  const auto [choice, native, local] = choose(found);
  if (choice.refused.failed()) return {choice.refused, 0};
  const bool directory = S_ISDIR(found.st.st_mode);
  if (native != nullptr) {
    Status lost;
    const int fd = descriptor_of(*cache_, found, lost);
    if (fd < 0) return {lost, 0};
    std::uint32_t stored = 0;
    if (const int error = native->read(fd, stored); error != 0)
      return {native_failure(error, choice.kind, false, false), 0};
    return {Status::ok(),
            keeps_windows_attributes(choice.kind) ? ntfs_shown(stored, directory)
                                                  : fat_shown(stored, directory),
            0, 0, identity_of(found.st)};
  }
  const Record record = samba_record(*cache_, *stores_.samba, found, false);
  if (record.status.failed()) return {record.status, 0};
  std::uint32_t attributes = record.attrib ? record.attrib->attributes : 0;
  attributes &= SETTABLE_ATTRIBUTES;  // a stored 10h on a regular file is not a directory
  if (directory) attributes |= DIRECTORY;
  const std::uint16_t always_shown = is_dot_name(found.name) ? HIDDEN : 0;
  const std::uint32_t shown_only = always_shown & ~attributes;
  return {Status::ok(), static_cast<std::uint16_t>(attributes | shown_only),
          static_cast<std::uint16_t>(shown_only), always_shown, identity_of(found.st)};
}

Status HostDirectory::set(const DosPath& path, std::uint16_t attributes) {
  if ((attributes & ~SETTABLE_ATTRIBUTES) != 0)
    return Status::fail(DOS_ACCESS_DENIED, UNSETTABLE_REASON);
  if (path.is_root()) return Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON);
  Found& found = resolve(*cache_, path, letter_, root_error_, canonical_root_, false);
  if (found.status.failed()) return found.status;
  // Linux keeps user extended attributes only on these two kinds.
  if (!S_ISREG(found.st.st_mode) && !S_ISDIR(found.st.st_mode))
    return Status::fail(DOS_ACCESS_DENIED, "not a regular file or a directory");
  const auto [choice, native, local] = choose(found);
  if (choice.refused.failed()) return choice.refused;
  if (native != nullptr) {
    const bool directory = S_ISDIR(found.st.st_mode);
    Status lost;
    const int fd = descriptor_of(*cache_, found, lost);
    if (fd < 0) return lost;
    std::uint32_t stored = 0;
    if (const int error = native->read(fd, stored); error != 0)
      return native_failure(error, choice.kind, false, false);
    const std::uint32_t value = keeps_windows_attributes(choice.kind)
                                    ? ntfs_stored(stored, attributes, directory)
                                    : fat_stored(stored, attributes, directory);
    if (value == stored) return Status::ok();  // nothing to change: nothing written
    const int error = native->write(fd, value);
    return error == 0 ? Status::ok()
                      : native_failure(error, choice.kind, true, ((stored | value) & SYSTEM) != 0);
  }
  // The record is replaced on the file the walk found, and only there: by its name the set would
  // reach whatever has been renamed or linked into its place since, and replace a record it never
  // read. The descriptor must be that file, and the record is written through it. The get's
  // record, read by the name, is that file's while the file is untouched since the walk (nothing
  // else can have stood at the name and left it so); otherwise it is read again, through the
  // descriptor.
  // A dot file is shown hidden whatever its record holds: a set that clears 02h is stored, and
  // said once why the file still looks hidden.
  const auto stored_ok = [&] {
    if ((attributes & HIDDEN) == 0 && is_dot_name(found.name) && !dot_name_told_) {
      dot_name_told_ = true;
      warnings_.emplace_back(
          "a name beginning with \".\" is shown hidden whatever its byte, as a Samba share "
          "shows it (hide dot files): the byte is stored without 02h, and such files are still "
          "shown hidden");
    }
    return Status::ok();
  };
  // The byte stored for `attrib`'s record, with what a byte cannot carry kept.
  const auto stored_for = [&](const std::optional<DosAttrib>& attrib) {
    std::uint32_t stored = attributes;
    if (S_ISDIR(found.st.st_mode)) stored |= DIRECTORY;
    if (attrib) stored |= attrib->attributes & ~DOS_BYTE;
    return stored;
  };
  if (!found.fd.valid()) {
    // A set that writes nothing needs no descriptor: the record its get has just read already
    // holds the byte.
    auto& kept = cache_->last.record;
    if (&found == &cache_->last.found && kept && kept->for_set && kept->attrib &&
        kept->attrib->attributes == stored_for(kept->attrib)) {
      kept.reset();
      return stored_ok();
    }
    Status lost;
    bool as_found = false;
    if (descriptor_of(*cache_, found, lost, &as_found, local) < 0) return lost;
    if (!as_found) cache_->last.record.reset();
  }
  const Record record = samba_record(*cache_, *stores_.samba, found, true);
  if (record.status.failed()) return record.status;

  const std::uint32_t stored = stored_for(record.attrib);
  std::uint64_t create_time = create_time_from_stat(found.st);
  if (record.attrib && record.attrib->create_time) create_time = *record.attrib->create_time;
  // A record that already holds this byte keeps its form, whatever it is: nothing is written.
  if (record.attrib && record.attrib->attributes == stored) return stored_ok();
  const auto blob = encode_dosattrib_v5(stored, create_time);
  cache_->last.record.reset();
  const int error = found.readable ? stores_.samba->write_opened(found.fd.get(), blob)
                                   : stores_.samba->write(found.fd.get(), blob);
  if (error != 0) return Status::fail(DOS_ACCESS_DENIED, store_reason(error));
  cache_->last.record.emplace(Cache::Kept{false, DosAttrib{5, stored, create_time}});
  return stored_ok();
}

}  // namespace attrbyte::storage
