// Parameter groups: entering a group row and closing the groups that a token completed.
//
// While a group is open the search looks only at its members and positional ordinals count afresh
// inside it. A group given with '(' closes at the matching ')'; one given without closes after its
// one value. The frames of the enclosing levels are kept on a stack of GROUP_DEPTH frames.
#include "parser/parser.hpp"

namespace attrbyte::parser {

// >> 7 << group entry: push the enclosing level and search the group's members
Outcome Parser::enter_group(std::uint16_t group_row) {
  ParseState& s = state_;
  if (s.group_level >= GROUP_DEPTH || s.group_top >= GROUP_DEPTH) return Outcome{PR_BAD_GROUP};
  s.group_stack[s.group_top] =
      GroupFrame{s.table_first, s.table_last, s.group_flags, s.position, s.token_paren_depth};
  ++s.group_top;
  ++s.group_level;
  s.group_flags = GF_IN_GROUP;
  s.position = 0;
  s.table_first = static_cast<std::uint16_t>(group_row + ParamDescriptor::size);
  s.table_last = descriptor_at(group_row).output();

  if (s.pending == PENDING_KEYWORD) {
    // A keyword group is parenthesised when the keyword's value begins with '('.
    if (s.next_nonblank != '(') s.group_flags |= GF_SINGLE;
  } else {
    // A positional group is parenthesised when '(' opened directly before its token, which is
    // then classified again inside the group, no longer as a token after '('.
    if (s.previous_delimiter != '(') s.group_flags |= GF_SINGLE;
    s.previous_delimiter = ' ';
  }
  s.pending = PENDING_NONE;
  return Outcome{PR_OK};
}

// Closes, innermost first, every group that the token just handled completed.
Outcome Parser::close_groups() {
  ParseState& s = state_;
  while ((s.group_flags & GF_IN_GROUP) != 0) {
    if (s.group_level == 0 || s.group_top == 0) return Outcome{PR_BAD_GROUP};
    const GroupFrame& frame = s.group_stack[s.group_top - 1];
    // A parenthesised group closes only at the ')' that matches the '(' it was opened with.
    if ((s.group_flags & GF_SINGLE) == 0 &&
        !(s.delimiter == ')' && s.paren_depth == frame.token_paren_depth))
      break;
    --s.group_level;
    --s.group_top;
    s.pending = PENDING_NONE;
    s.table_first = frame.table_first;
    s.table_last = frame.table_last;
    s.position = frame.position;
    s.group_flags = frame.group_flags;
  }
  return Outcome{PR_OK};
}

}  // namespace attrbyte::parser
