// Descriptor matching: the row of the current search range that takes the token.
//
// The order of the rows is the only tie-break: there is no test for an ambiguous abbreviation or
// for overlapping positional ranges; the first row that accepts the token wins.
#include <algorithm>

#include "parser/parser.hpp"

namespace attrbyte::parser {

// >> 20 << descriptor matching: the name to compare and the switch value
Outcome Parser::match_descriptor(std::uint16_t& matched_row) {
  ParseState& s = state_;
  s.switch_value = 0;
  if (s.pending == PENDING_KEYWORD) {
    if ((s.token_flags & TF_QUOTED) != 0) return Outcome{PR_NO_MATCH};
    s.name_start = 0;
    s.name_length = s.token_length;
  } else if (s.pending == PENDING_SWITCH) {
    s.switch_value = 1;
    s.name_start = 1;  // behind the '/'
    s.name_length = static_cast<std::uint16_t>(s.token_length - 1);
    // "/NO" alone keeps the name NO; keyword names never get the negated form.
    if (s.token_length > 3 && s.token[1] == 'N' && s.token[2] == 'O') {
      s.switch_value = 0;
      s.name_start = 3;
      s.name_length = static_cast<std::uint16_t>(s.token_length - 3);
    }
  }

  // >> 21 << descriptor matching: the search, stepping over a group's whole span
  // Row addresses are compared in 32 bits and the search never steps backwards, so that a group
  // row whose span is wrong cannot make it wrap or loop.
  std::uint32_t candidate = s.table_first;
  while (candidate <= s.table_last) {
    const ParamDescriptor row = descriptor_at(static_cast<std::uint16_t>(candidate));
    const std::uint16_t options = row.options();
    s.search_skip =
        (options & OPT_GROUP) != 0 ? row.output() : static_cast<std::uint16_t>(candidate);
    if (takes_token(row)) {
      matched_row = static_cast<std::uint16_t>(candidate);
      return Outcome{PR_OK};
    }
    candidate = std::max<std::uint32_t>(s.search_skip, candidate) + ParamDescriptor::size;
  }
  return Outcome{PR_NO_MATCH};
}

bool Parser::takes_token(const ParamDescriptor& row) const {
  const ParseState& s = state_;
  const std::uint8_t first = row.first_position();
  if (s.pending == PENDING_POSITIONAL)
    return first != 0 && first <= s.position && s.position <= row.last_position();
  if (first != 0) return false;
  const bool is_switch_row = (row.options() & OPT_SWITCH) != 0;
  if (is_switch_row != (s.pending == PENDING_SWITCH)) return false;

  const KeywordName name(*memory_, data(row.name()));
  const std::uint8_t full = name.full_length();
  const std::uint8_t shortest =
      name.shortest_abbreviation() == 0 ? full : name.shortest_abbreviation();
  if (s.name_length < shortest || s.name_length > full) return false;
  for (std::uint16_t i = 0; i < s.name_length; ++i)
    if (s.token[s.name_start + i] != name.character(static_cast<std::uint8_t>(i))) return false;
  return true;
}

}  // namespace attrbyte::parser
