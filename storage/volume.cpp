/*
 * Words the failures that the kinds of volume share, and gives Volume its default listing. list()
 * is built on list_each(), so a volume that overrides list_each() alone supports both.
 */
#include "storage/volume.hpp"

#include <algorithm>
#include <cstring>

namespace attrbyte::storage {

// Lowers just the first letter, by the 32 that separates the ASCII cases: 'N' (78) becomes 'n'
// (110).
std::string errno_text(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string ambiguous_reason(const std::vector<std::string>& names) {
  std::string reason = std::to_string(names.size()) + " names match: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) reason += ", ";
    reason += names[i];
  }
  return reason;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Folds by hand so that the result does not depend on the locale and bytes of UTF-8 letters stay
  // as they are.
  auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // the common case, a name looked up as it is spelt
  return std::equal(a.begin(), a.end(), b.begin(),
                    [&](char x, char y) { return fold(x) == fold(y); });
}

std::string damaged_reason(const std::string& check) {
  return "damaged volume: " + check;
}

Status damaged_volume(const std::string& check) {
  return Status::fail(DOS_GENERAL_FAILURE, damaged_reason(check));
}

Status unreadable_image(const std::string& why) {
  return Status::fail(DOS_GENERAL_FAILURE, "cannot read the image: " + why);
}

Status Volume::list_each(const DosPath& /*path*/, const EntrySink& /*each*/, Identity& /*listed*/) {
  return Status::fail(DOS_PATH_NOT_FOUND, "this drive's directories cannot be listed");
}

// When list_each() fails part way, `entries` keeps what came before the failure, so the status has
// to be checked first.
Status Volume::list(const DosPath& path, std::vector<DirectoryEntry>& entries, Identity& listed) {
  entries.clear();
  return list_each(
      path, [&](DirectoryEntry& entry) { entries.push_back(std::move(entry)); }, listed);
}

}  // namespace attrbyte::storage
