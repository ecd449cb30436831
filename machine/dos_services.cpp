/*
 * Copies text between host strings and the emulated memory, where offsets wrap inside the segment.
 */
#include "machine/dos_services.hpp"

namespace attrbyte {

std::string read_asciiz(const Memory& memory, Far at, std::uint16_t limit) {
  // With no NUL in range, find returns limit, so the text is cut there without any failure.
  const std::uint32_t length = memory.find(at, limit, 0);
  std::string text(length, '\0');
  memory.read_bytes(at,
                    std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), length));
  return text;
}

bool set_command_tail(Memory& memory, std::uint16_t psp, std::string_view tail) {
  if (tail.size() > PSP_TAIL_MAX) return false;
  memory.set_byte(Far{psp, PSP_TAIL_LENGTH}, static_cast<std::uint8_t>(tail.size()));
  memory.write_bytes(Far{psp, PSP_TAIL}, tail);
  // The length byte leaves out this CR; an empty tail puts it at 81h.
  memory.set_byte(Far{psp, static_cast<std::uint16_t>(PSP_TAIL + tail.size())}, 0x0D);
  return true;
}

}  // namespace attrbyte
