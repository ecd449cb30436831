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

// An entry the program finds itself, for the command to reach through a stand-in: its drive (0
// for the current one) and its path there, whose components may be of any length and hold any
// byte but NUL and "/" (a host name's backslash or tab among them), since no text is parsed again.
struct HeldEntry {
  char letter = 0;
  storage::DosPath path;
};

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
  void display_characters(std::span<const std::uint8_t> characters) override {
    console_->put(characters);
  }

  // Where the attributes of the file `dos_path` names are kept (see storage::Volume), or empty.
  std::string attributes_in(const std::string& dos_path);
  // The service calls by name, for the program itself: the byte before a relative change and
  // after a set, and the entries of a directory for a walk.
  storage::AttributeResult get(const std::string& dos_path);
  // The entry a path finds, for a check that needs no attributes (see storage::Volume).
  storage::AttributeResult identify(const std::string& dos_path);
  storage::AttributeResult identify(const HeldEntry& entry);
  // Whether names on drive `letter` may hold a backslash (see storage::Volume).
  bool names_hold_backslashes(char letter) {
    storage::Volume* volume = volume_of(letter);
    return volume != nullptr && volume->names_hold_backslashes();
  }

  // `dos_path` as the services would find it: the drive's current directory applied, the run's
  // rule on links. On a drive that is not mapped the entry fails every call as the drive does.
  void resolve(const std::string& dos_path, HeldEntry& entry);
  // A short name that stands for `entry` until the next hold or release(), for a name that the
  // command's 63-character file name or its tail cannot carry: it lies on a letter the run leaves
  // unmapped (the highest), so it can be no real name of any drive, and the services take it to
  // the entry. When every letter is mapped it has no drive, and the services refuse it with
  // that reason.
  const std::string& hold(const HeldEntry& entry);
  // Whether the run leaves a letter for a stand-in.
  bool can_hold() const {
    for (char letter = 'A'; letter <= 'Z'; ++letter)
      if (!mapped(letter)) return true;
    return false;
  }
  // A dry run's rehearsed set belongs to the entry it was made for: it goes with the stand-in.
  void release() {
    holding_ = false;
    rehearsed_.reset();
  }
  // The service calls on an entry already held, for a walk.
  storage::AttributeResult get(const HeldEntry& entry);
  // get() of the stand-in of the last hold(), without its lookup by name.
  storage::AttributeResult get_held() {
    return holds_entry() ? get(held_.entry) : get(held_.stand_in);
  }
  // The entries one at a time, as they are read (see storage::Volume::list_each).
  storage::Status list_each(const std::string& dos_path, const storage::EntrySink& each,
                            storage::Identity& listed);
  storage::Status list_each(const HeldEntry& entry, const storage::EntrySink& each,
                            storage::Identity& listed);

  // Makes the sets of the run durable on every drive; the drives that failed, with their reasons.
  std::vector<std::pair<char, storage::Status>> flush();

  // Why the last service call failed, for a person; empty after a success.
  const std::string& last_reason() const { return last_reason_; }
  // The bits the last get found shown but not stored (see storage::AttributeResult).
  std::uint16_t last_shown_only() const { return last_shown_only_; }

 private:
  // The volume that `dos_path` lies on and the path on it; nullptr with the reason in
  // last_reason_ when its drive is not mapped.
  // `letter` becomes the drive the path lies on, the held entry's for its stand-in.
  // `on_volume` points at the path, until the next call or hold().
  storage::Volume* locate(const std::string& dos_path, const storage::DosPath*& on_volume,
                          char& letter);
  // The volume of drive `letter`, or nullptr with the reason in last_reason_.
  storage::Volume* volume_of(char letter) {
    if (letter == 0) return current_drive_.get();
    const auto drive = drives_.find(letter);
    return drive != drives_.end() ? drive->second.get() : unmapped(letter);
  }
  storage::Volume* unmapped(char letter);
  // Whether an entry is held, and may be reached through its stand-in without a lookup.
  bool holds_entry() const { return holding_ && !held_.refused; }
  // Whether the NUL-terminated name at `path` is the stand-in, letters in either case.
  bool names_stand_in(const Memory& memory, Far path) const;
  // A get or an identify of the volume the path or the held entry lies on, its warnings passed
  // on; a drive that is not mapped fails it with the reason.
  using Ask = storage::AttributeResult (storage::Volume::*)(const storage::DosPath&);
  storage::AttributeResult ask(const std::string& dos_path, Ask call);
  storage::AttributeResult ask(const HeldEntry& entry, Ask call);
  Outcome finish(const storage::Status& status);
  // A set of a dry run on a volume that does not rehearse.
  Outcome rehearse_set(const std::string& dos_path, std::uint16_t attributes);
  void pass_on_warnings(char letter, storage::Volume& volume);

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
  struct Held {
    bool refused = false;  // no letter was left for it
    std::string stand_in;  // Z:\QUARTE~1.XLS for "Quarterly budget.xlsx"
    HeldEntry entry;
  };
  Held held_;
  bool holding_ = false;     // held_ stands for an entry
  storage::DosPath parsed_;  // the path the last locate() parsed
  std::uint16_t last_shown_only_ = 0;
};

// The longest path the services read: a DOS path is at most 63 characters and its NUL.
inline constexpr std::uint16_t DOS_PATH_LIMIT = 128;

}  // namespace attrbyte::program
