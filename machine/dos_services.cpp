#include "machine/dos_services.hpp"

namespace attrbyte {

std::string read_asciiz(const Memory& memory, Far at, std::uint16_t limit) {
  std::string text;
  for (std::uint16_t i = 0; i < limit; ++i) {
    const std::uint8_t c = memory.byte(at + i);
    if (c == 0) break;
    text.push_back(static_cast<char>(c));
  }
  return text;
}

bool set_command_tail(Memory& memory, std::uint16_t psp, std::string_view tail) {
  if (tail.size() > PSP_TAIL_MAX) return false;
  memory.set_byte(Far{psp, PSP_TAIL_LENGTH}, static_cast<std::uint8_t>(tail.size()));
  memory.write_bytes(Far{psp, PSP_TAIL}, tail);
  memory.set_byte(Far{psp, static_cast<std::uint16_t>(PSP_TAIL + tail.size())}, 0x0D);
  return true;
}

}  // namespace attrbyte
