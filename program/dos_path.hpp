// DOS paths as the host's DOS services read them.
//
// A path may begin with a drive letter and ':'. '\' and '/' both separate components. After a
// leading separator the path starts at the drive's root; otherwise at the drive's current
// directory (its root, unless the program works from a directory of it). "." and ".." are steps,
// never names: "SUB\." is SUB, "SUB\.." is SUB's parent, and ".." never climbs above a drive's
// root. On the host's current drive they are left to the host, which takes them as the kernel
// does, above the current directory too.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/volume.hpp"

namespace attrbyte::program {

// Splits "X:rest" into its upper-case drive letter (0 when there is none) and the rest.
std::pair<char, std::string_view> split_drive(std::string_view dos_path);

// Where a drive's relative paths start: components from its root. On the host's current drive
// they are host steps from the host's current directory, or from "/" when `from_root`.
struct CurrentDirectory {
  std::vector<std::string> components;
  bool from_root = false;  // only on the host's current drive; a mapped drive's start is its root
};

// The steps of `rest` (the path after its drive), relative ones after `current`.
storage::DosPath parse_dos_path(std::string_view rest, const CurrentDirectory& current,
                                bool host_current, storage::Spelling spelling);

}  // namespace attrbyte::program
