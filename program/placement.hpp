// Where the command works from when the file name argument cannot be passed to it as it stands:
// a host path, or a path longer than the command's 63-character file name.
#pragma once

#include <optional>
#include <string>

#include "program/dos_path.hpp"

namespace attrbyte::program {

// Where the command works from when the file name argument cannot be passed as it is.
struct Placement {
  std::string work_from;  // the host directory worked from, as given, or empty
  char drive = 0;         // a mapped drive whose current directory is set, or 0
  CurrentDirectory directory;
  std::optional<std::string> refused;  // why the file name cannot be passed at all
  // A name passed as a stand-in for a held entry (see HostDos::hold), and the name it stands for.
  std::string stand_in, stands_for;
};

// A host path (one that begins with "/") or a path longer than the command can carry is split:
// its directory becomes the directory the command works from, and its last component the file
// name passed. Relative paths that fit are passed as they are.
Placement place_file_name(std::string& name);

}  // namespace attrbyte::program
