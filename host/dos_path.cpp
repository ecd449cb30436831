/*
 * Turns a DOS path into the host path of an existing entry, matching names without regard to ASCII
 * case. The drive letter is split off first and picks the base directory; the rest is cut into
 * components, and each name is looked up in the directory reached so far. The list of names as
 * found on the disk is the only state, and the host path is rebuilt from it whenever a lookup
 * needs one.
 */
#include "host/dos_path.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "machine/dos_services.hpp"

namespace attrbyte::host {

namespace {

char fold(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!part.empty()) parts.push_back(std::move(part));
      // The string was moved from, and its content is unspecified until it is cleared.
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

// The name of the entry of `directory` that `wanted` names: itself when it exists, else the one
// entry equal to it ignoring case; empty when there is none or more than one.
std::string find_entry(const std::string& directory, const std::string& wanted) {
  struct stat st {};
  // An exact spelling wins even when other spellings exist beside it. lstat lets a symbolic link
  // count as an entry even if its target is missing.
  if (::lstat((directory + "/" + wanted).c_str(), &st) == 0) return wanted;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) return {};
  std::string found;
  int matches = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (equal_ignoring_ascii_case(entry->d_name, wanted)) {
      found = entry->d_name;
      ++matches;
    }
  }
  return matches == 1 ? found : std::string{};
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::pair<char, std::string_view> split_drive(std::string_view dos_path) {
  if (dos_path.size() >= 2 && dos_path[1] == ':') {
    const char letter = fold(dos_path[0]);
    if (letter >= 'A' && letter <= 'Z') return {letter, dos_path.substr(2)};
  }
  return {0, dos_path};
}

ResolvedPath resolve_host_path(std::string_view dos_path, const DriveMap& drives) {
  const auto [letter, rest] = split_drive(dos_path);
  std::string base;
  const bool mapped = letter != 0;
  if (mapped) {
    const auto drive = drives.directories.find(letter);
    if (drive == drives.directories.end()) return {Outcome{DOS_PATH_NOT_FOUND}, {}, {}};
    base = drive->second;
  } else {
    // An empty base makes path_of start at "/", the host's root.
    base = (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) ? "" : ".";
  }

  const std::vector<std::string> parts = components(rest);
  std::vector<std::string> found;  // the components below base, as found on the disk
  auto path_of = [&](std::size_t count) {
    std::string path = base;
    for (std::size_t i = 0; i < count; ++i)
      path += "/" + found[i];
    return path.empty() ? std::string("/") : path;
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const bool last = i + 1 == parts.size();
    const std::uint16_t missing = last ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND;
    if (part == "." && !last) continue;
    // On a mapped drive ".." removes the last name found; elsewhere it stays in the path for the
    // host to follow.
    if (part == ".." && mapped) {
      if (!found.empty()) found.pop_back();  // never above the drive's root
      continue;
    }
    if (part == "." || part == "..") {
      found.push_back(part);
      continue;
    }
    const std::string entry = find_entry(path_of(found.size()), part);
    if (entry.empty()) return {Outcome{missing}, {}, {}};
    found.push_back(entry);
    // Checked before the next step, so FILE.TXT\..\A fails instead of having ".." cancel the file.
    if (!last && !is_directory(path_of(found.size()))) return {Outcome{DOS_PATH_NOT_FOUND}, {}, {}};
  }
  // A drive's root, or the host's, has no directory entry of its own.
  if (found.empty()) return {Outcome{DOS_PATH_NOT_FOUND}, {}, {}};
  return {Outcome{}, path_of(found.size()), found.back()};
}

}  // namespace attrbyte::host
