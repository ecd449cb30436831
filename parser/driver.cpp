// The parse driver: parse_parameters and the table preparation.
#include "parser/parser.hpp"

namespace attrbyte::parser {

// >> 22 << address normalisation: the offset reduced to 0..15, the segment raised to match
Far normalize_address(std::uint16_t segment, std::uint16_t offset) {
  return Far{static_cast<std::uint16_t>(segment + offset / 16),
             static_cast<std::uint16_t>(offset % 16)};
}

}  // namespace attrbyte::parser
