// Why the command did not understand its tail, in plain words: what was wrong and how to write
// it, with the parser's result and column kept at the end for those who want them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace attrbyte::program {

struct InputError {
  std::uint16_t result;  // the parser's PR_ code
  std::uint16_t column;  // its 1-based column in the tail, the leading blank left out
  bool file_given;       // the command received a file name
  const std::string& tail;
  // The arguments the tail was built from, the file at `file_arg` typed as `typed_file`; none
  // when the tail was given whole (--tail).
  std::span<const std::string> arguments;
  std::size_t file_arg;
  const std::string& typed_file;
};

std::string input_error_reason(const InputError& e);

// The 1-based column in the arguments as typed (joined by blanks, `typed_file` at `file_arg`) of
// the tail's column `column`; the quotes the tail adds are not counted. Sets `argument` to the
// index of the argument there, or to arguments.size() when the column lies past them.
std::size_t typed_column(std::span<const std::string> arguments, std::size_t file_arg,
                         const std::string& typed_file, std::size_t column, std::size_t& argument);

}  // namespace attrbyte::program
