// Drives one SMB volume through many calls in one process, for the end-to-end test that counts
// the server's connections: lists the drive's root, then gets the attributes of each entry.
//
//   smb_many_files smb://USER@HOST:PORT/SHARE AUTHENTICATION_FILE
//
// Prints one line per entry, "NAME XX" (XX the attribute byte) or "NAME ! REASON"; exit 1 on a
// failure.
#include <cstdio>
#include <string>
#include <vector>

#include "program/smb_drive.hpp"

int main(int argc, char** argv) {
  using namespace attrbyte;
  if (argc != 3) {
    std::fprintf(stderr, "usage: smb_many_files URL AUTHENTICATION_FILE\n");
    return 2;
  }
  program::SmbOptions options;
  options.authentication_file = argv[2];
  if (const auto error = program::check_smb_drive(argv[1])) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 2;
  }
  if (const auto error = program::prepare_smb_drives(options, {})) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 2;
  }
  const auto volume = program::open_smb_drive(argv[1], options);
  std::vector<storage::DirectoryEntry> entries;
  storage::Identity root{};
  if (const storage::Status s = volume->list(storage::DosPath{}, entries, root); s.failed()) {
    std::fprintf(stderr, "list: %s\n", s.reason.c_str());
    return 1;
  }
  int status = 0;
  for (const storage::DirectoryEntry& entry : entries) {
    storage::DosPath path;
    path.components = {entry.name};
    const storage::AttributeResult r = volume->get(path);
    if (r.status.failed()) {
      std::printf("%s ! %s\n", entry.name.c_str(), r.status.reason.c_str());
      status = 1;
    } else {
      std::printf("%s %02X\n", entry.name.c_str(), r.attributes);
    }
  }
  return status;
}
