// The command tail that a DOS shell would pass for the program's arguments.
#pragma once

#include <span>
#include <string>

namespace attrbyte::host {

// A blank, then the arguments joined by single blanks. An argument that holds a blank, a tab, ',',
// '=', ';', '(' or ')', or is empty, and does not begin with an apostrophe, is written as one
// quoted text (inner apostrophes doubled), so that what the user's shell kept together stays one
// parameter with its case. An argument that begins with an apostrophe was quoted the DOS way and is
// passed as it is. No arguments give the empty tail.
std::string build_command_tail(std::span<const std::string> arguments);

// False for an argument that no command tail can carry faithfully: the parser reads a tab, even
// inside a quoted text, as a blank, so a name with a tab would name another file.
bool tail_can_carry(const std::string& argument);

}  // namespace attrbyte::host
