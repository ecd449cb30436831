// The operating system's services that the attribute command uses, and the program segment prefix
// through which it receives its command tail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "machine/memory.hpp"
#include "machine/outcome.hpp"

namespace attrbyte {

// Error codes of the DOS services, as the services report them beside a set failure flag.
inline constexpr std::uint16_t DOS_FILE_NOT_FOUND = 2;
inline constexpr std::uint16_t DOS_PATH_NOT_FOUND = 3;
inline constexpr std::uint16_t DOS_ACCESS_DENIED = 5;
inline constexpr std::uint16_t DOS_GENERAL_FAILURE = 0x1F;  // a damaged disk, among others

// The attribute byte in the low byte of `attributes`; `outcome` fails with a DOS error code.
struct [[nodiscard]] AttributeReply {
  Outcome outcome;
  std::uint16_t attributes = 0;
};

class DosServices {
 public:
  virtual ~DosServices() = default;

  // Function 43h, subfunction 00h: the attributes of the file or directory whose NUL-terminated
  // path lies at `path` in `memory`.
  virtual AttributeReply get_attributes(const Memory& memory, Far path) = 0;
  // Function 43h, subfunction 01h: sets them (the attribute byte in the low byte, high byte 0).
  virtual Outcome set_attributes(const Memory& memory, Far path, std::uint16_t attributes) = 0;
  // Function 02h: writes one character to the console.
  virtual void display_character(std::uint8_t character) = 0;
  // Function 02h for each character in turn, as one call: a console that takes a run at once
  // says so here.
  virtual void display_characters(std::span<const std::uint8_t> characters) {
    for (const std::uint8_t c : characters)
      display_character(c);
  }
};

// The NUL-terminated text at `at`, without its NUL, read up to `limit` bytes.
std::string read_asciiz(const Memory& memory, Far at, std::uint16_t limit);

// The program segment prefix: the command-tail length at 80h, the tail at 81h, ended by CR.
inline constexpr std::uint16_t PSP_TAIL_LENGTH = 0x80;
inline constexpr std::uint16_t PSP_TAIL = 0x81;
inline constexpr std::size_t PSP_TAIL_MAX = 126;  // 81h to FEh, the CR at FFh at the latest

// Writes `tail` into the prefix at segment `psp`. A tail longer than PSP_TAIL_MAX does not fit and
// is not written (never truncated: a cut path names another file); returns false then.
bool set_command_tail(Memory& memory, std::uint16_t psp, std::string_view tail);

}  // namespace attrbyte
