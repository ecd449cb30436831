// --explain: how the command tail is parsed and which store the file uses, reading and writing
// nothing of the file.
#pragma once

#include <cstdio>
#include <string>

#include "command/attribute_command.hpp"
#include "machine/memory.hpp"
#include "program/host_dos.hpp"
#include "program/placement.hpp"

namespace attrbyte::program {

// Parses the tail already in the command's prefix and prints the parse's result, the command's
// output areas and the file's store on `out`; the command's exit status for the parse.
int explain(command::AttributeCommand& command, const Memory& m, const std::string& tail,
            const Placement& placement, HostDos& dos, std::FILE* out);

}  // namespace attrbyte::program
