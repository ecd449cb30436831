/*
 * Reads and writes DOS attributes as a blob in an extended attribute, and combines them with what
 * the file system itself says. Both directions stat the file first, since the directory bit comes
 * from its type. A set reads the old blob before it writes, so that what the caller cannot express
 * survives.
 */
#include "host/host_files.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>

#include "host/dosattrib.hpp"

namespace attrbyte::host {

namespace {

constexpr std::uint32_t DIRECTORY = 0x10;
constexpr std::uint32_t HIDDEN = 0x02;

// Seconds are compared first, and nanoseconds only break a tie.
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

}  // namespace

// The buffer grows from 256 to 1024, 4096, 16384 and 65536 bytes while the call reports ERANGE; a
// blob that does not fit the last size is given up as unreadable.
std::optional<std::vector<std::uint8_t>> XattrStore::read(const std::string& path) {
  std::vector<std::uint8_t> blob(256);
  for (;;) {
    const ssize_t n = ::getxattr(path.c_str(), DOSATTRIB_NAME, blob.data(), blob.size());
    if (n >= 0) {
      blob.resize(static_cast<std::size_t>(n));
      return blob;
    }
    if (errno != ERANGE || blob.size() >= 65536) return std::nullopt;
    blob.resize(blob.size() * 4);  // a larger blob than expected: ask again
  }
}

int XattrStore::write(const std::string& path, std::span<const std::uint8_t> blob) {
  // Flags of 0 let the call create the attribute or replace it.
  return ::setxattr(path.c_str(), DOSATTRIB_NAME, blob.data(), blob.size(), 0) == 0 ? 0 : errno;
}

AttributeReply get_host_attributes(AttributeStore& store, const std::string& path,
                                   const std::string& name) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {Outcome{DOS_FILE_NOT_FOUND}, 0};
  std::uint32_t attributes = 0;
  if (const auto blob = store.read(path)) {
    // A blob that cannot be decoded counts like a missing one: no stored bits.
    if (const auto decoded = decode_dosattrib(*blob)) attributes = decoded->attributes;
  }
  // A stored 31h on a regular file is thus reported as 21h.
  attributes &= SETTABLE_ATTRIBUTES;  // a stored 10h on a regular file is not a directory
  if (S_ISDIR(st.st_mode)) attributes |= DIRECTORY;
  if (is_dot_name(name)) attributes |= HIDDEN;
  return {Outcome{}, static_cast<std::uint16_t>(attributes)};
}

Outcome set_host_attributes(AttributeStore& store, const std::string& path,
                            std::uint16_t attributes) {
  // Tested before the file is looked at, so 30h is refused for its 10h even on a directory.
  if ((attributes & ~SETTABLE_ATTRIBUTES) != 0) return Outcome{DOS_ACCESS_DENIED};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Outcome{DOS_FILE_NOT_FOUND};

  std::uint32_t stored = attributes;
  if (S_ISDIR(st.st_mode)) stored |= DIRECTORY;
  std::uint64_t create_time = create_time_from_stat(st);
  if (const auto blob = store.read(path)) {
    if (const auto old = decode_dosattrib(*blob)) {
      // The time from stat serves only when the old blob holds none.
      if (old->create_time) create_time = *old->create_time;
      // With 2021h stored, setting 02h writes 2002h.
      stored |= old->attributes & ~0xFFu;  // bits a DOS attribute byte cannot carry
    }
  }
  const auto blob = encode_dosattrib_v5(stored, create_time);
  // Whatever errno the store returns, the caller sees access denied.
  return store.write(path, blob) == 0 ? Outcome{} : Outcome{DOS_ACCESS_DENIED};
}

}  // namespace attrbyte::host
