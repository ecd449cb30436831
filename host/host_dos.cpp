/*
 * Answers the attribute calls by reading the path from machine memory and sending it to one of two
 * stores. A drive letter mapped to an image goes to the image functions with the path after the
 * letter; any other path is resolved on the host and goes to the attribute store.
 */
#include "host/host_dos.hpp"

#include "host/fat_image.hpp"

namespace attrbyte::host {

// `rest` is a view into `dos_path`, so the caller's string must outlive it. It is left unset when
// the result is nullptr.
const ImageDrive* HostDos::image_drive(const std::string& dos_path, std::string_view& rest) const {
  const auto [letter, after] = split_drive(dos_path);
  const auto image = drives_.images.find(letter);
  if (image == drives_.images.end()) return nullptr;
  rest = after;
  return &image->second;
}

AttributeReply HostDos::get_attributes(const Memory& memory, Far path) {
  const std::string dos_path = read_asciiz(memory, path, DOS_PATH_LIMIT);
  std::string_view rest;
  if (const ImageDrive* image = image_drive(dos_path, rest))
    return get_image_file_attributes(image->file, image->partition, rest);
  const ResolvedPath resolved = resolve_host_path(dos_path, drives_);
  if (resolved.outcome.failed()) return {resolved.outcome, 0};
  // The name goes along because a leading dot makes the file hidden.
  return get_host_attributes(*store_, resolved.host_path, resolved.name);
}

Outcome HostDos::set_attributes(const Memory& memory, Far path, std::uint16_t attributes) {
  // A bit that cannot be set is refused by each store below, before it changes anything.
  const std::string dos_path = read_asciiz(memory, path, DOS_PATH_LIMIT);
  std::string_view rest;
  if (const ImageDrive* image = image_drive(dos_path, rest))
    return set_image_file_attributes(image->file, image->partition, rest, attributes);
  const ResolvedPath resolved = resolve_host_path(dos_path, drives_);
  if (resolved.outcome.failed()) return resolved.outcome;
  return set_host_attributes(*store_, resolved.host_path, attributes);
}

}  // namespace attrbyte::host
