// The attrbyte program: host options, the command tail, and the attribute command.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace attrbyte::program {

// Runs the program on its arguments (without the program name); returns the exit status.
int run_program(std::span<const std::string> arguments, std::FILE* out, std::FILE* err);

}  // namespace attrbyte::program
