// The DOS services of the attribute command on a POSIX host: each drive letter is a volume (a
// host directory or a file system in a disk image), a path without a drive is on the host's
// current drive, and the console is the program's standard output.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine/dos_services.hpp"
#include "program/console.hpp"
#include "program/dos_path.hpp"
#include "storage/volume.hpp"

namespace attrbyte::program {

class HostDos : public DosServices {
 public:
  HostDos(std::unique_ptr<storage::Volume> current_drive, Console& console)
      : current_drive_(std::move(current_drive)), console_(&console) {}

  // Maps drive `letter` (upper case) to `volume`.
  void map_drive(char letter, std::unique_ptr<storage::Volume> volume);
  bool mapped(char letter) const { return drives_.count(letter) != 0; }
  // The drive's current directory (its root, or the host's current directory, when never set);
  // letter 0 is the host's current drive.
  void set_current_directory(char letter, CurrentDirectory directory);
  // Every drive back at its root, the current drive at the host's current directory.
  void clear_current_directories() {
    current_directories_.clear();
    rehearsed_.reset();
  }
  // A dry run: a volume that rehearses (see storage::Volume::rehearses) makes its sets in memory;
  // on any other a set is checked as far as a read can check it and not made, and a get of the
  // same path until the next file reads the byte it would have made.
  void set_dry_run(bool dry_run) { dry_run_ = dry_run; }
  // While a tree is walked: on drive `letter` (0 for the current one), the components of a path
  // from `depth` on may not be symbolic links (see storage::DosPath); nullopt ends it.
  void refuse_links_below(std::optional<std::pair<char, std::size_t>> walk_root) {
    walk_root_ = walk_root;
  }
  // Where a drive's warnings go (see storage::Volume::take_warnings), each as soon as a service
  // call has found it: the drive's letter (0 for the current drive) and the text.
  void on_warning(std::function<void(char, const std::string&)> warn) { warn_ = std::move(warn); }
  // How the names that reach the services were spelt (see storage::Spelling).
  void set_spelling(storage::Spelling spelling) { spelling_ = spelling; }

  AttributeReply get_attributes(const Memory& memory, Far path) override;
  Outcome set_attributes(const Memory& memory, Far path, std::uint16_t attributes) override;
  void display_character(std::uint8_t character) override { console_->put(character); }

  // Where the attributes of the file `dos_path` names are kept (see storage::Volume), or empty.
  std::string attributes_in(const std::string& dos_path);
  // The service calls by name, for the program itself: the byte before a relative change and
  // after a set, and the entries of a directory for a walk.
  storage::AttributeResult get(const std::string& dos_path);
  storage::Status list(const std::string& dos_path, std::vector<storage::DirectoryEntry>& entries,
                       storage::Identity& listed);
  // The drive of `dos_path` and the number of components its path has there.
  std::pair<char, std::size_t> depth_of(const std::string& dos_path);

  // Makes the sets of the run durable on every drive; the drives that failed, with their reasons.
  std::vector<std::pair<char, storage::Status>> flush();

  // Why the last service call failed, for a person; empty after a success.
  const std::string& last_reason() const { return last_reason_; }
  // The bits the last get found shown but not stored (see storage::AttributeResult).
  std::uint16_t last_shown_only() const { return last_shown_only_; }

 private:
  // The volume that `dos_path` lies on and the path on it; nullptr with the reason in
  // last_reason_ when its drive is not mapped.
  storage::Volume* locate(const std::string& dos_path, storage::DosPath& on_volume);
  Outcome finish(const storage::Status& status);
  // A set of a dry run on a volume that does not rehearse.
  Outcome rehearse_set(const std::string& dos_path, std::uint16_t attributes);
  void pass_on_warnings(const std::string& dos_path, storage::Volume& volume);

  std::unique_ptr<storage::Volume> current_drive_;
  std::map<char, std::unique_ptr<storage::Volume>> drives_;
  std::map<char, CurrentDirectory> current_directories_;
  storage::Spelling spelling_ = storage::Spelling::AS_TYPED;
  std::optional<std::pair<char, std::size_t>> walk_root_;
  std::function<void(char, const std::string&)> warn_;
  bool dry_run_ = false;
  std::optional<std::pair<std::string, storage::AttributeResult>> rehearsed_;
  Console* console_;
  std::string last_reason_;
  std::uint16_t last_shown_only_ = 0;
};

// The longest path the services read: a DOS path is at most 63 characters and its NUL.
inline constexpr std::uint16_t DOS_PATH_LIMIT = 128;

}  // namespace attrbyte::program
