#include "machine/dos_services.hpp"

namespace attrbyte {

std::string read_asciiz(const Memory& memory, Far at, std::uint16_t limit) {
  std::uint16_t length = 0;
  while (length < limit && memory.byte(at + length) != 0)
    ++length;
  std::string text(length, '\0');
  for (std::uint16_t i = 0; i < length; ++i)
    text[i] = static_cast<char>(memory.byte(at + i));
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
