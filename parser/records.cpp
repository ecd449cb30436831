/*
 * Turns a result code into the text of its constant's name; the returned pointers refer to string
 * literals, so they stay valid for the whole run.
 */
#include "parser/records.hpp"

namespace attrbyte::parser {

const char* result_name(std::uint16_t code) {
  switch (code) {
    case PR_OK: return "PR_OK";
    case PR_CONTINUE: return "PR_CONTINUE";
    case PR_SYNTAX: return "PR_SYNTAX";
    case PR_BAD_VALUE: return "PR_BAD_VALUE";
    case PR_NO_MATCH: return "PR_NO_MATCH";
    case PR_NO_ROOM: return "PR_NO_ROOM";
    case PR_BAD_GROUP: return "PR_BAD_GROUP";
    case PR_TABLE_TOO_LARGE: return "PR_TABLE_TOO_LARGE";
    case PR_PARENTHESES: return "PR_PARENTHESES";
    default: return "?";
  }
}

}  // namespace attrbyte::parser
