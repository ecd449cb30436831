// The parser's one work area, kept between calls so that a continuation call can resume a parse.
#pragma once

#include <array>
#include <cstdint>

namespace attrbyte::parser {

// Values of ParseState.pending.
inline constexpr std::uint8_t PENDING_NONE = 0;
inline constexpr std::uint8_t PENDING_KEYWORD = 'K';     // a keyword name; its value follows
inline constexpr std::uint8_t PENDING_SWITCH = 'C';      // the token is a switch
inline constexpr std::uint8_t PENDING_POSITIONAL = 'P';  // the token is a positional value

// FFh in a character field: no character, the end of the text.
inline constexpr std::uint8_t NO_CHAR = 0xFF;

inline constexpr std::uint16_t TOKEN_SIZE = 80;
inline constexpr std::uint8_t GROUP_DEPTH = 6;

// The state of the level that was left when a group was entered (8 bytes).
struct GroupFrame {
  std::uint16_t table_first = 0;
  std::uint16_t table_last = 0;
  std::uint8_t group_flags = 0;
  std::uint8_t position = 0;  // already counting the token that selected a positional group
  std::int16_t token_paren_depth = 0;
};

// Addresses of rows and requests are offsets in the caller's data segment; text offsets are in
// text_segment. Places inside `token` (token_last, name_start) are indexes from its first byte,
// and group_top is the index of the next free frame of group_stack.
struct ParseState {
  // Call.
  std::uint16_t request = 0;

  // Table walk.
  std::uint16_t table_first = 0;
  std::uint16_t table_last = 0;
  std::uint16_t descriptor_count = 0;
  std::uint8_t prefix_checked = 0;
  std::uint16_t search_skip = 0;
  std::uint16_t pending_descriptor = 0;

  // Classification.
  std::uint8_t pending = PENDING_NONE;
  std::uint8_t position = 0;
  std::uint8_t switch_value = 0;
  std::uint16_t name_length = 0;
  std::uint16_t name_start = 0;

  // Groups.
  std::int16_t paren_depth = 0;
  std::int16_t token_paren_depth = 0;
  std::uint8_t group_level = 0;
  std::uint8_t group_flags = 0;
  std::array<GroupFrame, GROUP_DEPTH> group_stack{};
  std::uint16_t group_top = 0;

  // Values.
  std::uint8_t values_stored = 0;  // counts modulo 256
  std::uint8_t value_type = 0;
  std::uint16_t digit_count = 0;
  std::array<std::uint8_t, TOKEN_SIZE> scratch{};
  std::uint16_t error_column = 0;

  // Text and reader.
  std::uint16_t text_segment = 0;
  std::uint16_t text_first = 0;
  std::uint16_t text_last = 0;
  std::uint16_t scan = 0;
  std::uint16_t remaining = 0;
  std::uint8_t reader_started = 0;

  // Token.
  std::array<std::uint8_t, TOKEN_SIZE> token{};
  std::uint16_t token_length = 0;
  std::uint16_t token_last = 0;
  std::uint8_t token_flags = 0;
  std::uint8_t first_char = 0;
  std::uint8_t last_char = 0;
  std::uint16_t last_char_at = 0;
  std::uint8_t delimiter = 0;
  std::uint16_t delimiter_at = 0;
  std::uint8_t next_nonblank = 0;
  std::uint8_t previous_delimiter = 0;
  std::uint8_t delimiter_flags = 0;  // bit 80h: previous_delimiter was '=' at the head of the pass
  std::uint16_t token_error = 0;
};

}  // namespace attrbyte::parser
