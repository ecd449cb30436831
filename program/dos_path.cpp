#include "program/dos_path.hpp"

#include <algorithm>

namespace attrbyte::program {

namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

}  // namespace

std::pair<char, std::string_view> split_drive(std::string_view dos_path) {
  if (dos_path.size() >= 2 && dos_path[1] == ':') {
    char letter = dos_path[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter >= 'A' && letter <= 'Z') return {letter, dos_path.substr(2)};
  }
  return {0, dos_path};
}

storage::DosPath parse_dos_path(std::string_view rest, const CurrentDirectory& current,
                                bool host_current, storage::Spelling spelling) {
  storage::DosPath path;
  path.spelling = spelling;
  // Room for every component at once: a path of a walk is looked up once per entry.
  path.components.reserve(
      current.components.size() + 1 +
      static_cast<std::size_t>(std::count_if(rest.begin(), rest.end(), is_separator)));
  if (rest.empty() || !is_separator(rest[0])) {
    path.components = current.components;
    path.from_root = !host_current || current.from_root;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && !is_separator(rest[i])) continue;
    const std::string_view part = rest.substr(start, i - start);
    start = i + 1;
    if (host_current) {
      // The host's own steps; a separator at the end asks for a directory.
      if (!part.empty())
        path.components.emplace_back(part);
      else if (i == rest.size() && !path.components.empty())
        path.components.emplace_back(".");
      continue;
    }
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!path.components.empty()) path.components.pop_back();
      continue;  // never above a drive's root
    }
    path.components.emplace_back(part);
  }
  return path;
}

}  // namespace attrbyte::program
