/*
 * Converts between stored Windows attributes and the DOS attribute byte.
 */
#include "storage/windows_attributes.hpp"

namespace attrbyte::storage {

namespace {

constexpr std::uint32_t DIRECTORY = 0x10;
constexpr std::uint32_t NORMAL = 0x80;
constexpr std::uint32_t SHOWN = 0x27;  // 10h comes from the directory itself

}  // namespace

std::uint16_t ntfs_shown(std::uint32_t stored, bool directory) {
  return static_cast<std::uint16_t>((stored & SHOWN) | (directory ? DIRECTORY : 0));
}

// For a file, stored 2021h with attributes 02h keeps 2000h and gives 2002h; stored 20h with
// attributes 0 gives 80h.
std::uint32_t ntfs_stored(std::uint32_t stored, std::uint16_t attributes, bool directory) {
  std::uint32_t value = (stored & ~(SHOWN | DIRECTORY | NORMAL)) | attributes;
  if (directory) value |= DIRECTORY;
  return value == 0 ? NORMAL : value;
}

}  // namespace attrbyte::storage
