#include "storage/volume.hpp"

#include <cstring>

namespace attrbyte::storage {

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

Status Volume::list(const DosPath& /*path*/, std::vector<DirectoryEntry>& /*entries*/) {
  return Status::fail(DOS_PATH_NOT_FOUND, "this drive's directories cannot be listed");
}

}  // namespace attrbyte::storage
