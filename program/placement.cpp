#include "program/placement.hpp"

#include <string_view>

#include "command/attribute_command.hpp"
#include "program/command_tail.hpp"
#include "storage/volume.hpp"

namespace attrbyte::program {

Placement place_file_name(std::string& name) {
  Placement p;
  const bool host_path = !name.empty() && name[0] == '/';
  if (is_dos_quoted(name) || (!host_path && name.size() <= command::Layout::file_name_length))
    return p;
  const auto [letter, after] = split_drive(name);
  std::string last;
  if (letter != 0 && !host_path) {
    // On a drive the DOS way: its current directory, and the name relative to it.
    const std::size_t cut = after.find_last_of("\\/");
    const std::string_view directory =
        cut == std::string_view::npos ? std::string_view() : after.substr(0, cut + 1);
    p.drive = letter;
    p.directory.components =
        parse_dos_path(directory, {}, false, storage::Spelling::AS_TYPED).components;
    last = std::string(cut == std::string_view::npos ? after : after.substr(cut + 1));
    name = std::string{letter, ':'} + last;
  } else {
    // The host's current drive, from the directory of the path: its components are walked as the
    // rest of a host path is (each looked up as typed first, links and ".." as the kernel takes
    // them), and a separator at the end still asks for a directory.
    std::string path = name;
    bool trailing = false;
    while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
      trailing = true;
    }
    if (path == "/") {
      name = "\\";  // the root, which has no attributes
      return p;
    }
    const std::size_t cut = path.rfind('/');
    p.work_from = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
    const storage::DosPath directory =
        parse_dos_path(cut == std::string::npos ? "" : path.substr(0, cut + 1), {}, true,
                       storage::Spelling::AS_TYPED);
    p.directory = CurrentDirectory{directory.components, directory.from_root};
    last = cut == std::string::npos ? path : path.substr(cut + 1);
    name = trailing ? last + "/" : last;
  }
  if (last.size() > command::Layout::file_name_length)
    p.refused = "its last component is longer than " +
                std::to_string(command::Layout::file_name_length) + " characters";
  return p;
}

}  // namespace attrbyte::program
