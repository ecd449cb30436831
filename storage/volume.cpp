#include "storage/volume.hpp"

namespace attrbyte::storage {

std::string ambiguous_reason(const std::vector<std::string>& names) {
  std::string reason = std::to_string(names.size()) + " names match: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) reason += ", ";
    reason += names[i];
  }
  return reason;
}

}  // namespace attrbyte::storage
