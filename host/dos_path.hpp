// DOS paths as the host's DOS services read them.
//
// A path may begin with a drive letter and ':'. '\' and '/' both separate components. After a
// leading separator the path starts at the drive's root; otherwise at the drive's current
// directory (its root, unless the program works from a directory of it). "." and ".." are steps,
// never names: "SUB\." is SUB, "SUB\.." is SUB's parent, and ".." never climbs above a drive's
// root. On the host's current drive a relative path may climb above the current directory.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/volume.hpp"

namespace attrbyte::host {

// Splits "X:rest" into its upper-case drive letter (0 when there is none) and the rest.
std::pair<char, std::string_view> split_drive(std::string_view dos_path);

// The steps of `rest` (the path after its drive). `current` is the drive's current directory,
// components from its root; on the host's current drive (`host_current`) a relative path starts at
// the host's current directory instead and keeps the ".." steps that climb above it.
storage::DosPath parse_dos_path(std::string_view rest, const std::vector<std::string>& current,
                                bool host_current, storage::Spelling spelling);

}  // namespace attrbyte::host
