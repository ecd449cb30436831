// DOS paths on a POSIX host.
//
// A path may begin with a drive letter and ':'. A mapped drive is a host directory: the path is
// taken from its root ("X:\A" and "X:A" alike), and ".." never climbs above that root. A path
// without a drive is on the current drive, the host's file system: relative to the current
// directory, or from the host's root after a leading separator. '\' and '/' both separate.
//
// Each component is looked up as written; when no entry has that exact name, the one entry whose
// name is equal ignoring the case of ASCII letters is taken. Two or more such entries fail the
// lookup: the user's file is never guessed.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "machine/outcome.hpp"

namespace attrbyte::host {

struct ImageDrive {
  std::string file;   // an image file or a block device
  int partition = 0;  // 0: the bare volume or the first FAT partition; 1 to 4: that one
};

struct DriveMap {
  std::map<char, std::string> directories;  // upper-case letter to host directory
  std::map<char, ImageDrive> images;        // upper-case letter to FAT image
  bool mapped(char letter) const {
    return directories.count(letter) != 0 || images.count(letter) != 0;
  }
};

struct ResolvedPath {
  Outcome outcome;  // DOS_FILE_NOT_FOUND or DOS_PATH_NOT_FOUND on failure
  std::string host_path;
  std::string name;  // the last component as found on the disk
};

// Splits "X:rest" into its upper-case drive letter (0 when there is none) and the rest.
std::pair<char, std::string_view> split_drive(std::string_view dos_path);

ResolvedPath resolve_host_path(std::string_view dos_path, const DriveMap& drives);

}  // namespace attrbyte::host
