#include "program/host_dos.hpp"

#include "program/dos_path.hpp"

namespace attrbyte::program {

// A second mapping of the same letter destroys the volume that was there, so no pointer to it may
// still be in use.
void HostDos::map_drive(char letter, std::unique_ptr<storage::Volume> volume) {
  drives_[letter] = std::move(volume);
}

void HostDos::set_current_directory(char letter, CurrentDirectory directory) {
  current_directories_[letter] = std::move(directory);
}

// Returns the null pointer itself so that volume_of() can record the reason and fail in one
// expression.
storage::Volume* HostDos::unmapped(char letter) {
  last_reason_ = std::string("drive ") + letter + ": is not mapped (--drive " + letter + "=PATH)";
  return nullptr;
}

storage::Volume* HostDos::locate(const std::string& dos_path, const storage::DosPath*& on_volume,
                                 char& letter) {
  if (holding_ && storage::equal_ignoring_ascii_case(dos_path, held_.stand_in)) {
    if (held_.refused) {
      last_reason_ =
          "the command cannot be given this name as it is (longer than 63 characters, or with a "
          "tab or a backslash in a name), and every drive letter is mapped, which leaves none for "
          "the short name that would stand in for it";
      return nullptr;
    }
    on_volume = &held_.entry.path;
    letter = held_.entry.letter;
    return volume_of(letter);
  }
  const auto [drive, rest] = split_drive(dos_path);
  letter = drive;
  storage::Volume* volume = volume_of(letter);
  if (volume == nullptr) return nullptr;
  const auto current = current_directories_.find(letter);
  // The result goes into a member because on_volume points at it after the return; the next name
  // parsed here overwrites it.
  parsed_ = parse_dos_path(
      rest, current == current_directories_.end() ? CurrentDirectory{} : current->second,
      letter == 0, spelling_);
  // This follows the parse because the assignment above replaces the whole of parsed_, the link
  // limit included.
  if (walk_root_ && walk_root_->first == letter) parsed_.links_refused_from = walk_root_->second;
  on_volume = &parsed_;
  return volume;
}

// Copies the path, since the one locate() points at lasts only until the next call. On an unmapped
// drive on_volume stays null: the entry gets the letter but its path is left as it was, and later
// calls fail on that letter.
void HostDos::resolve(const std::string& dos_path, HeldEntry& entry) {
  const storage::DosPath* on_volume = nullptr;
  locate(dos_path, on_volume, entry.letter);
  if (on_volume != nullptr) entry.path = *on_volume;
}

namespace {

// The stand-in's name, as a DOS client of a file server sees a long name shortened: up to six
// letters and digits of the name, "~1", and up to three of its extension ("QUARTE~1.XLS"), in
// upper case; "HELD~1" where the name has none. Appended to `out`, whose room is kept from one
// entry to the next.
void append_shortened(std::string& out, std::string_view name) {
  char shortened[12];  // "QUARTE~1.XLS" at most
  std::size_t size = 0;
  // Takes up to `most` letters and digits, skips everything else, and returns how many it took, so
  // that a caller can tell when nothing was usable.
  auto kept = [&](std::string_view from, std::size_t most) {
    std::size_t taken = 0;
    for (const char c : from) {
      if (taken == most) break;
      if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        shortened[size++] = c;
        ++taken;
      } else if (c >= 'a' && c <= 'z') {
        shortened[size++] = static_cast<char>(c - 'a' + 'A');
        ++taken;
      }
    }
    return taken;
  };
  auto put = [&](std::string_view text) {
    for (const char c : text)
      shortened[size++] = c;
  };
  // Only the last dot starts an extension, and a leading dot does not: "archive.tar.gz" becomes
  // "ARCHIV~1.GZ" and ".profile" becomes "PROFIL~1".
  const std::size_t dot = name.rfind('.');
  const bool no_extension = dot == 0 || dot == std::string_view::npos;
  if (kept(no_extension ? name : name.substr(0, dot), 6) == 0) put("HELD");
  put("~1");
  if (!no_extension) {
    put(".");
    // An extension without a letter or digit takes its dot back: "notes.--" ends as "NOTES~1".
    if (kept(name.substr(dot + 1), 3) == 0) --size;
  }
  out.append(shortened, size);
}

}  // namespace

// The returned reference is to held_.stand_in, so its text changes with the next hold().
const std::string& HostDos::hold(const HeldEntry& entry) {
  release();
  char free = 0;
  for (char letter = 'Z'; letter >= 'A' && free == 0; --letter)
    if (!mapped(letter)) free = letter;
  // Written over the last one's, whose room it keeps.
  held_.refused = free == 0;
  held_.entry = entry;
  held_.stand_in.clear();
  if (free != 0) held_.stand_in = {free, ':', '\\'};
  // A drive's root has no components; the empty name then gives "HELD~1".
  append_shortened(held_.stand_in, entry.path.components.empty()
                                       ? std::string_view()
                                       : std::string_view(entry.path.components.back()));
  holding_ = true;
  return held_.stand_in;
}

// `call` picks the Volume method, so get and identify share the drive check and the passing on of
// warnings, which happens whether or not the call succeeded.
storage::AttributeResult HostDos::ask(const HeldEntry& entry, Ask call) {
  storage::Volume* volume = volume_of(entry.letter);
  if (volume == nullptr) return {storage::Status::fail(DOS_PATH_NOT_FOUND, last_reason_), 0};
  storage::AttributeResult result = (volume->*call)(entry.path);
  pass_on_warnings(entry.letter, *volume);
  return result;
}

storage::AttributeResult HostDos::ask(const std::string& dos_path, Ask call) {
  const storage::DosPath* on_volume = nullptr;
  char letter = 0;
  storage::Volume* volume = locate(dos_path, on_volume, letter);
  if (volume == nullptr) return {storage::Status::fail(DOS_PATH_NOT_FOUND, last_reason_), 0};
  storage::AttributeResult result = (volume->*call)(*on_volume);
  pass_on_warnings(letter, *volume);
  return result;
}

// Does not look at rehearsed_, so a caller that must see a rehearsed byte has to go through the
// overload that takes a name.
storage::AttributeResult HostDos::get(const HeldEntry& entry) {
  storage::AttributeResult result = ask(entry, &storage::Volume::get);
  last_shown_only_ = result.shown_only;
  return result;
}

storage::Status HostDos::list_each(const HeldEntry& entry, const storage::EntrySink& each,
                                   storage::Identity& listed) {
  storage::Volume* volume = volume_of(entry.letter);
  if (volume == nullptr) return storage::Status::fail(DOS_PATH_NOT_FOUND, last_reason_);
  storage::Status status = volume->list_each(entry.path, each, listed);
  pass_on_warnings(entry.letter, *volume);
  return status;
}

storage::AttributeResult HostDos::get(const std::string& dos_path) {
  // The comparison is exact, case included. On a match last_shown_only_ keeps what the read inside
  // rehearse_set() stored.
  if (rehearsed_ && rehearsed_->first == dos_path) return rehearsed_->second;
  storage::AttributeResult result = ask(dos_path, &storage::Volume::get);
  last_shown_only_ = result.shown_only;
  return result;
}

storage::AttributeResult HostDos::identify(const std::string& dos_path) {
  return ask(dos_path, &storage::Volume::identify);
}

storage::AttributeResult HostDos::identify(const HeldEntry& entry) {
  return ask(entry, &storage::Volume::identify);
}

storage::Status HostDos::list_each(const std::string& dos_path, const storage::EntrySink& each,
                                   storage::Identity& listed) {
  const storage::DosPath* on_volume = nullptr;
  char letter = 0;
  storage::Volume* volume = locate(dos_path, on_volume, letter);
  if (volume == nullptr) return storage::Status::fail(DOS_PATH_NOT_FOUND, last_reason_);
  storage::Status status = volume->list_each(*on_volume, each, listed);
  pass_on_warnings(letter, *volume);
  return status;
}

void HostDos::pass_on_warnings(char letter, storage::Volume& volume) {
  for (const std::string& warning : volume.take_warnings())
    if (warn_) warn_(letter, warning);
}

// A failure is returned as text as well: for an unmapped Q it is "none: drive Q: is not mapped
// (--drive Q=PATH)".
std::string HostDos::attributes_in(const std::string& dos_path) {
  const storage::DosPath* on_volume = nullptr;
  char letter = 0;
  storage::Volume* volume = locate(dos_path, on_volume, letter);
  return volume == nullptr ? "none: " + last_reason_ : volume->attributes_in(*on_volume);
}

// One failure does not stop the loop, so the other drives are still flushed. The current drive
// goes first and is reported under letter 0.
std::vector<std::pair<char, storage::Status>> HostDos::flush() {
  std::vector<std::pair<char, storage::Status>> failed;
  if (storage::Status s = current_drive_->flush(); s.failed()) failed.emplace_back(0, std::move(s));
  for (const auto& [letter, volume] : drives_)
    if (storage::Status s = volume->flush(); s.failed()) failed.emplace_back(letter, std::move(s));
  return failed;
}

Outcome HostDos::rehearse_set(const std::string& dos_path, std::uint16_t attributes) {
  // Dropped first so that get() below reads the volume and not an earlier rehearsal, and so that a
  // refused set leaves nothing rehearsed.
  rehearsed_.reset();
  if ((attributes & ~storage::SETTABLE_ATTRIBUTES) != 0)
    return finish(storage::Status::fail(DOS_ACCESS_DENIED, storage::UNSETTABLE_REASON));
  storage::AttributeResult now = get(dos_path);
  // With 01h and 20h settable and 10h not, a directory at 11h that is set to 20h is rehearsed as
  // 30h: 10h stays, 01h goes and 20h comes in.
  if (now.status.failed()) return finish(now.status);
  // What the volume keeps beside the settable bits (a directory's 10h) and shows of its own.
  now.attributes = static_cast<std::uint16_t>((now.attributes & ~storage::SETTABLE_ATTRIBUTES) |
                                              attributes | now.always_shown);
  rehearsed_.emplace(dos_path, std::move(now));
  return finish(storage::Status::ok());
}

Outcome HostDos::finish(const storage::Status& status) {
  last_reason_ = status.reason;
  return Outcome{status.code};
}

// The shortcut is closed while a set is rehearsed, because only the lookup by name returns the
// rehearsed byte.
AttributeReply HostDos::get_attributes(const Memory& memory, Far path) {
  // As set_attributes(): the held entry's stand-in without a copy of its name.
  const storage::AttributeResult result =
      holds_entry() && !rehearsed_ && names_stand_in(memory, path)
          ? get(held_.entry)
          : get(read_asciiz(memory, path, DOS_PATH_LIMIT));
  return {finish(result.status), result.attributes};
}

bool HostDos::names_stand_in(const Memory& memory, Far path) const {
  const std::string& stand_in = held_.stand_in;
  const auto name = memory.run(path, static_cast<std::uint32_t>(stand_in.size() + 1));
  return !name.empty() && name.back() == 0 &&
         storage::equal_ignoring_ascii_case(
             std::string_view(reinterpret_cast<const char*>(name.data()), stand_in.size()),
             stand_in);
}

Outcome HostDos::set_attributes(const Memory& memory, Far path, std::uint16_t attributes) {
  const storage::DosPath* on_volume = nullptr;
  char letter = 0;
  storage::Volume* volume = nullptr;
  // A dry run takes the other branch, since rehearse_set() files its result under the name's text.
  if (holds_entry() && !dry_run_ && names_stand_in(memory, path)) {
    // The held entry's stand-in, the common case of a walk: reached without a copy of its name.
    letter = held_.entry.letter;
    on_volume = &held_.entry.path;
    volume = volume_of(letter);
    // Returns without finish(), which would replace the reason that volume_of() has just put in
    // last_reason_.
    if (volume == nullptr) return Outcome{DOS_PATH_NOT_FOUND};
  } else {
    const std::string dos_path = read_asciiz(memory, path, DOS_PATH_LIMIT);
    volume = locate(dos_path, on_volume, letter);
    if (volume == nullptr) return Outcome{DOS_PATH_NOT_FOUND};
    // A volume that rehearses falls through to the ordinary set below, which it makes in memory.
    if (dry_run_ && !volume->rehearses()) return rehearse_set(dos_path, attributes);
  }
  const storage::Status status = volume->set(*on_volume, attributes);
  pass_on_warnings(letter, *volume);
  return finish(status);
}

}  // namespace attrbyte::program
