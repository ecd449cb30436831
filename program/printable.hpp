// Text from outside the program (file names, a volume's names, a server's reasons) made safe to
// show: a planted name may hold escape sequences that a terminal would act on.
#pragma once

#include <string>
#include <string_view>

namespace attrbyte::program {

// Control characters, C0 and C1, and bytes that are no well-formed UTF-8 are shown as \xNN rather
// than sent to the terminal; everything else as it is.
void append_printable(std::string& out, std::string_view text);
std::string printable(std::string_view text);

}  // namespace attrbyte::program
