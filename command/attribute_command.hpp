// The attribute command: shows or sets the attribute byte of one file.
//
//   file [attribute] [/MSG | /NOMSG]
//
// Its data area (the parse request, the three-row parameter table, the output areas, the attribute
// name table, the digit table and the messages) lies in machine memory as initialised data, laid
// out by load() as a loader would. It reaches the operating system only through DosServices, and
// takes its command tail from the program segment prefix.
#pragma once

#include <array>
#include <cstdint>

#include "machine/dos_services.hpp"
#include "machine/memory.hpp"
#include "parser/parser.hpp"

namespace attrbyte::command {

// Exit statuses: the job was done; the operating system refused; the input was not understood.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_REFUSED = 1;
inline constexpr int EXIT_INPUT_ERROR = 2;

// Offsets of the command's data in its data segment.
struct Layout {
  static constexpr std::uint16_t request = 0x0000;          // ParseRequest, 20 bytes
  static constexpr std::uint16_t table = 0x0014;            // 3 rows and the FFFFh end
  static constexpr std::uint16_t msg_name = 0x0060;         // KeywordName 03h 01h "MSG"
  static constexpr std::uint16_t file_name = 0x0068;        // 63 bytes and a 00h
  static constexpr std::uint16_t attribute_value = 0x00A8;  // ValueHeader and one byte
  static constexpr std::uint16_t message_switch = 0x00AD;   // 1 at load
  static constexpr std::uint16_t attribute_names = 0x00B0;  // 6 rows of 20 bytes
  static constexpr std::uint16_t hex_digits = 0x0128;       // "0123456789ABCDEF"
  static constexpr std::uint16_t input_error = 0x0138;      // the five messages
  static constexpr std::uint16_t display_error = 0x0150;
  static constexpr std::uint16_t update_error = 0x0178;
  static constexpr std::uint16_t current_attribute = 0x0198;
  static constexpr std::uint16_t new_attribute = 0x01B8;
  static constexpr std::uint16_t end = 0x01D8;

  static constexpr std::uint16_t file_name_length = 63;
  static constexpr std::uint16_t attribute_byte = attribute_value + 4;  // behind the header
};

// A parse of the command's tail kept for the next command given the same tail. The parse is a
// function of the bytes it reads, and over the data area as load() lays it out those are the
// data area's and the prefix's 256 from the tail's length byte on (the length and the longest
// text it can give); it writes none but the data area's. So a command whose data area is the
// one laid out and whose prefix holds the same 256 bytes takes the data area that parse left
// and its result, and the memory ends as a parse would leave it. Anything else is parsed.
class ParseMemo {
 public:
  static constexpr std::uint16_t TAIL_BYTES = 256;

 private:
  friend class AttributeCommand;
  bool kept_ = false;
  std::uint16_t code_ = 0;
  std::array<std::uint8_t, TAIL_BYTES> tail_{};    // from PSP_TAIL_LENGTH on, before the parse
  std::array<std::uint8_t, Layout::end> after_{};  // the data area after it
};

class AttributeCommand {
 public:
  AttributeCommand(Memory& memory, DosServices& dos, std::uint16_t data_segment,
                   std::uint16_t psp_segment);

  // Lays the data area out as initialised data.
  void load();

  // The entry point: runs the command on the tail in the program segment prefix and returns the
  // exit status.
  int attribute_command();

  // Fills the request from the prefix and parses the tail with the command's table, as the
  // command does before it reaches any file.
  Outcome parse_tail();
  // From now on attribute_command() keeps its parse in `memo`, and takes the one kept there
  // where it may (see ParseMemo), for commands run one after another over the same memo.
  void keep_parses(ParseMemo& memo) { memo_ = &memo; }

  // Writes `count` bytes at `source` as 2*count upper-case hexadecimal digits at `destination`.
  void format_hex(std::uint16_t count, std::uint16_t source, std::uint16_t destination);
  // Prints the NUL-terminated text at `text`, at most 79 characters, then CR LF.
  void print_line(std::uint16_t text);
  // Prints the name of every attribute bit set in the attribute byte.
  void print_attribute_names();

  std::uint16_t data_segment() const { return data_segment_; }
  Far data(std::uint16_t offset) const { return Far{data_segment_, offset}; }
  parser::ParseRequest request() const { return parser_.request_at(Layout::request); }

 private:
  int input_error();
  Outcome parse_or_reuse();

  Memory* memory_;
  DosServices* dos_;
  std::uint16_t data_segment_;
  std::uint16_t psp_segment_;
  parser::Parser parser_;
  ParseMemo* memo_ = nullptr;
};

}  // namespace attrbyte::command
