#include "program/host_dos.hpp"

#include "program/dos_path.hpp"

namespace attrbyte::program {

void HostDos::map_drive(char letter, std::unique_ptr<storage::Volume> volume) {
  drives_[letter] = std::move(volume);
}

void HostDos::set_current_directory(char letter, CurrentDirectory directory) {
  current_directories_[letter] = std::move(directory);
}

storage::Volume* HostDos::locate(const std::string& dos_path, storage::DosPath& on_volume) {
  const auto [letter, rest] = split_drive(dos_path);
  storage::Volume* volume = current_drive_.get();
  if (letter != 0) {
    const auto drive = drives_.find(letter);
    if (drive == drives_.end()) {
      last_reason_ =
          std::string("drive ") + letter + ": is not mapped (--drive " + letter + "=PATH)";
      return nullptr;
    }
    volume = drive->second.get();
  }
  const auto current = current_directories_.find(letter);
  on_volume = parse_dos_path(
      rest, current == current_directories_.end() ? CurrentDirectory{} : current->second,
      letter == 0, spelling_);
  if (walk_root_ && walk_root_->first == letter) on_volume.links_refused_from = walk_root_->second;
  return volume;
}

storage::AttributeResult HostDos::get(const std::string& dos_path) {
  if (rehearsed_ && rehearsed_->first == dos_path) return rehearsed_->second;
  storage::DosPath on_volume;
  storage::Volume* volume = locate(dos_path, on_volume);
  if (volume == nullptr) return {storage::Status::fail(DOS_PATH_NOT_FOUND, last_reason_), 0};
  storage::AttributeResult result = volume->get(on_volume);
  pass_on_warnings(dos_path, *volume);
  last_shown_only_ = result.shown_only;
  return result;
}

storage::Status HostDos::list(const std::string& dos_path,
                              std::vector<storage::DirectoryEntry>& entries,
                              storage::Identity& listed) {
  storage::DosPath on_volume;
  storage::Volume* volume = locate(dos_path, on_volume);
  if (volume == nullptr) return storage::Status::fail(DOS_PATH_NOT_FOUND, last_reason_);
  storage::Status status = volume->list(on_volume, entries, listed);
  pass_on_warnings(dos_path, *volume);
  return status;
}

void HostDos::pass_on_warnings(const std::string& dos_path, storage::Volume& volume) {
  for (const std::string& warning : volume.take_warnings())
    if (warn_) warn_(split_drive(dos_path).first, warning);
}

std::pair<char, std::size_t> HostDos::depth_of(const std::string& dos_path) {
  storage::DosPath on_volume;
  locate(dos_path, on_volume);
  return {split_drive(dos_path).first, on_volume.components.size()};
}

std::string HostDos::attributes_in(const std::string& dos_path) {
  storage::DosPath on_volume;
  storage::Volume* volume = locate(dos_path, on_volume);
  return volume == nullptr ? "none: " + last_reason_ : volume->attributes_in(on_volume);
}

std::vector<std::pair<char, storage::Status>> HostDos::flush() {
  std::vector<std::pair<char, storage::Status>> failed;
  if (storage::Status s = current_drive_->flush(); s.failed()) failed.emplace_back(0, std::move(s));
  for (const auto& [letter, volume] : drives_)
    if (storage::Status s = volume->flush(); s.failed()) failed.emplace_back(letter, std::move(s));
  return failed;
}

Outcome HostDos::rehearse_set(const std::string& dos_path, std::uint16_t attributes) {
  rehearsed_.reset();
  if ((attributes & ~storage::SETTABLE_ATTRIBUTES) != 0)
    return finish(storage::Status::fail(DOS_ACCESS_DENIED, storage::UNSETTABLE_REASON));
  storage::AttributeResult now = get(dos_path);
  if (now.status.failed()) return finish(now.status);
  // What the volume keeps beside the settable bits (a directory's 10h) and shows of its own.
  now.attributes = static_cast<std::uint16_t>((now.attributes & ~storage::SETTABLE_ATTRIBUTES) |
                                              attributes | now.shown_only);
  rehearsed_.emplace(dos_path, std::move(now));
  return finish(storage::Status::ok());
}

Outcome HostDos::finish(const storage::Status& status) {
  last_reason_ = status.reason;
  return Outcome{status.code};
}

AttributeReply HostDos::get_attributes(const Memory& memory, Far path) {
  const storage::AttributeResult result = get(read_asciiz(memory, path, DOS_PATH_LIMIT));
  return {finish(result.status), result.attributes};
}

Outcome HostDos::set_attributes(const Memory& memory, Far path, std::uint16_t attributes) {
  storage::DosPath on_volume;
  const std::string dos_path = read_asciiz(memory, path, DOS_PATH_LIMIT);
  storage::Volume* volume = locate(dos_path, on_volume);
  if (volume == nullptr) return Outcome{DOS_PATH_NOT_FOUND};
  if (dry_run_ && !volume->rehearses()) return rehearse_set(dos_path, attributes);
  const storage::Status status = volume->set(on_volume, attributes);
  pass_on_warnings(dos_path, *volume);
  return finish(status);
}

}  // namespace attrbyte::program
