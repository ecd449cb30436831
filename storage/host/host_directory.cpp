#include "storage/host/host_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/host/dosattrib.hpp"

namespace attrbyte::storage {

namespace {

constexpr std::uint32_t DIRECTORY = 0x10;
constexpr std::uint32_t HIDDEN = 0x02;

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

char fold(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::string proc_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The name of the entry of `directory` that `wanted` names: itself when it exists, else the one
// entry equal to it ignoring case; empty when there is none or more than one.
std::string find_entry(const std::string& directory, const std::string& wanted) {
  struct stat st {};
  if (::lstat((directory + "/" + wanted).c_str(), &st) == 0) return wanted;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return {};
  std::string found;
  int matches = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (equal_ignoring_ascii_case(entry->d_name, wanted)) {
      found = entry->d_name;
      ++matches;
    }
  }
  ::closedir(dir);
  return matches == 1 ? found : std::string{};
}

}  // namespace

AttributeStore::Read XattrStore::read(int fd) {
  const std::string path = proc_path(fd);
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
  const std::string path = proc_path(fd);
  return ::setxattr(path.c_str(), DOSATTRIB_NAME, blob.data(), blob.size(), 0) == 0 ? 0 : errno;
}

std::unique_ptr<HostDirectory> HostDirectory::mapped(char letter, std::string root,
                                                     AttributeStore& store) {
  return std::unique_ptr<HostDirectory>(new HostDirectory(letter, std::move(root), store));
}

std::unique_ptr<HostDirectory> HostDirectory::current(std::string base, AttributeStore& store) {
  return std::unique_ptr<HostDirectory>(new HostDirectory(0, std::move(base), store));
}

// A first, string-based walk; the descriptor-based one replaces it.
AttributeResult HostDirectory::get(const DosPath& path) {
  if (path.is_root()) return {Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON), 0};
  std::string host = path.from_root ? (letter_ ? root_ : std::string()) : root_;
  for (std::size_t i = 0; i < path.up; ++i)
    host += "/..";
  std::string name;
  for (std::size_t i = 0; i < path.components.size(); ++i) {
    const std::string entry = find_entry(host.empty() ? "/" : host, path.components[i]);
    const bool last = i + 1 == path.components.size();
    if (entry.empty())
      return {Status::fail(last ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND,
                           last ? "no such file" : "no such directory"),
              0};
    host += "/" + entry;
    name = entry;
  }
  if (host.empty()) host = ".";
  const int fd = ::open(host.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return {Status::fail(DOS_FILE_NOT_FOUND, std::strerror(errno)), 0};
  struct stat st {};
  ::fstat(fd, &st);
  std::uint32_t attributes = 0;
  const AttributeStore::Read r = store_->read(fd);
  ::close(fd);
  if (r.error == 0) {
    if (const auto decoded = decode_dosattrib(r.blob)) attributes = decoded->attributes;
  }
  attributes &= SETTABLE_ATTRIBUTES;  // a stored 10h on a regular file is not a directory
  if (S_ISDIR(st.st_mode)) attributes |= DIRECTORY;
  if (is_dot_name(name)) attributes |= HIDDEN;
  return {Status::ok(), static_cast<std::uint16_t>(attributes)};
}

Status HostDirectory::set(const DosPath& path, std::uint16_t attributes) {
  if ((attributes & ~SETTABLE_ATTRIBUTES) != 0)
    return Status::fail(DOS_ACCESS_DENIED, UNSETTABLE_REASON);
  if (path.is_root()) return Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON);
  std::string host = path.from_root ? (letter_ ? root_ : std::string()) : root_;
  for (std::size_t i = 0; i < path.up; ++i)
    host += "/..";
  for (std::size_t i = 0; i < path.components.size(); ++i) {
    const std::string entry = find_entry(host.empty() ? "/" : host, path.components[i]);
    const bool last = i + 1 == path.components.size();
    if (entry.empty())
      return Status::fail(last ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND,
                          last ? "no such file" : "no such directory");
    host += "/" + entry;
  }
  if (host.empty()) host = ".";
  const int fd = ::open(host.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Status::fail(DOS_FILE_NOT_FOUND, std::strerror(errno));
  struct stat st {};
  ::fstat(fd, &st);
  std::uint32_t stored = attributes;
  if (S_ISDIR(st.st_mode)) stored |= DIRECTORY;
  std::uint64_t create_time = create_time_from_stat(st);
  const AttributeStore::Read r = store_->read(fd);
  if (r.error == 0) {
    if (const auto old = decode_dosattrib(r.blob)) {
      if (old->create_time) create_time = *old->create_time;
      stored |= old->attributes & ~0xFFu;  // bits a DOS attribute byte cannot carry
    }
  }
  const auto blob = encode_dosattrib_v5(stored, create_time);
  const int error = store_->write(fd, blob);
  ::close(fd);
  return error == 0 ? Status::ok() : Status::fail(DOS_ACCESS_DENIED, std::strerror(error));
}

}  // namespace attrbyte::storage
