// The attrbyte program: host options, the command tail, and the attribute command.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace attrbyte::host {

// Runs the program on its arguments (without the program name); returns the exit status.
int run_program(std::span<const std::string> arguments, std::FILE* out, std::FILE* err);

// The name of a parser result code ("PR_NO_MATCH"), or "?" for a code that is none.
const char* result_name(std::uint16_t code);

}  // namespace attrbyte::host
