// The command tail that a DOS shell would pass for the program's arguments.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string>

namespace attrbyte::program {

inline constexpr std::size_t NO_FILE_ARG = std::numeric_limits<std::size_t>::max();

// A blank, then the arguments joined by single blanks, each of which comes back from the parser as
// one parameter with the text of its argument. An argument that is exactly one well-formed DOS
// quoted text ('it''s', apostrophes doubled inside) is passed as it is: the user quoted it the DOS
// way. Any other argument is written as one quoted text when the parser would not read it as one
// token of its own bytes: when it is empty, holds a blank, ',', '=', ';', '(' or ')', begins with
// an apostrophe, or is the continuation mark "++". The argument at `file_arg` is quoted also
// when it holds a lower-case letter or begins with '/', so that the file name reaches the command
// with the spelling the user typed rather than upper-cased, and is never read as a switch. No
// arguments give the empty tail.
std::string build_command_tail(std::span<const std::string> arguments,
                               std::size_t file_arg = NO_FILE_ARG);
// The same, written over `tail`, whose room is kept from one file to the next.
void build_command_tail(std::string& tail, std::span<const std::string> arguments,
                        std::size_t file_arg = NO_FILE_ARG);

// True for an argument that is one well-formed DOS quoted text and nothing else.
bool is_dos_quoted(const std::string& argument);

// False for an argument that no command tail can carry faithfully: the parser reads a tab, even
// inside a quoted text, as a blank, so a name with a tab would name another file.
bool tail_can_carry(const std::string& argument);

}  // namespace attrbyte::program
