// The table-driven parameter parser.
//
// A Parser lives for the whole run and owns the one ParseState; it reads and writes the caller's
// records in machine memory, in the caller's data segment given when it is made. It is not
// reentrant: a parse, with its continuation calls after PR_CONTINUE, ends before another begins.
// Nothing here allocates.
//
// The routines below the entry point are the parser's steps. They are public so that a caller can
// drive a step on its own, as the tests do, but only parse_parameters sets up what they expect.
#pragma once

#include <cstdint>

#include "decimal/decimal.hpp"
#include "machine/memory.hpp"
#include "machine/outcome.hpp"
#include "parser/parse_state.hpp"
#include "parser/records.hpp"

namespace attrbyte::parser {

// The same byte as segment:offset with the offset reduced to 0..15.
Far normalize_address(std::uint16_t segment, std::uint16_t offset);

// What read_char delivers: the current character, the one after it in the text, and the text
// offset of the current character. At the end of the text both characters are NO_CHAR.
struct CharRead {
  std::uint8_t current = NO_CHAR;
  std::uint8_t next = NO_CHAR;
  std::uint16_t offset = 0;
};

class Parser {
 public:
  Parser(Memory& memory, std::uint16_t data_segment)
      : memory_(&memory), data_segment_(data_segment) {}

  Memory& memory() const { return *memory_; }
  std::uint16_t data_segment() const { return data_segment_; }
  ParseState& state() { return state_; }
  const ParseState& state() const { return state_; }

  // Points the reader at `length` characters at segment:offset (the segment taken as it is), from
  // their first character on: sets text_segment, text_first (0..15 after normalisation),
  // text_last and scan, and clears reader_started and token_flags.
  void locate_text(std::uint16_t segment, std::uint16_t offset, std::uint16_t length);

  // The entry point: parses the text that the ParseRequest at `request` (an offset in the caller's
  // data segment) names, against its table, and writes the values into the rows' output areas.
  // Returns the result code (also written into the request), failed() for every code but PR_OK,
  // PR_CONTINUE included: the caller then writes the continuation text over the first one and
  // calls again with CTL_CONTINUE still set.
  Outcome parse_parameters(std::uint16_t request);

  // The character reader and the tokenizer.
  CharRead read_char();
  Outcome next_token();

  // The value of the token just read, for the row at `row` (an offset in the caller's data
  // segment): checked against the row's accepted types and put into the form in which it is
  // stored (PR_OK or PR_BAD_VALUE); then written into the row's output area (PR_OK or PR_NO_ROOM).
  Outcome convert_value(std::uint16_t row);
  Outcome store_value(std::uint16_t row);

  // The row of the current search range that takes the token, as `pending` classified it
  // (PR_OK and the row's offset, or PR_NO_MATCH).
  Outcome match_descriptor(std::uint16_t& matched_row);

  // Groups: entering the group row just matched (PR_OK or PR_BAD_GROUP), and closing the groups
  // that the token just handled completed.
  Outcome enter_group(std::uint16_t group_row);
  Outcome close_groups();

  // A view of the record at `offset` in the caller's data segment.
  ParamDescriptor descriptor_at(std::uint16_t offset) const {
    return ParamDescriptor(*memory_, Far{data_segment_, offset});
  }
  ParseRequest request_at(std::uint16_t offset) const {
    return ParseRequest(*memory_, Far{data_segment_, offset});
  }

 private:
  // Text offsets relative to text_first, so that a text of length 0 is empty wherever it lies
  // (text_last is then text_first - 1, which wraps for a text at offset 0).
  std::uint16_t text_span() const {
    return static_cast<std::uint16_t>(state_.text_last - state_.text_first + 1);
  }
  std::uint8_t text_byte(std::uint16_t offset) const {
    return memory_->byte(Far{state_.text_segment, offset});
  }
  bool at_end() const { return (state_.token_flags & TF_END) != 0; }
  Far data(std::uint16_t offset) const { return Far{data_segment_, offset}; }
  Outcome prepare_table();
  std::uint16_t run_token_loop();
  std::uint16_t handle_named_or_positional();
  Outcome convert_and_store(std::uint16_t row);
  Outcome finish(std::uint16_t code);
  bool takes_token(const ParamDescriptor& row) const;
  Outcome token_failure();
  Outcome convert_hexadecimal(const ParamDescriptor& row);
  Outcome convert_decimal(const ParamDescriptor& row);
  void find_next_nonblank();
  void classify_number_forms();

  // The reader's position, stepped in locals by the tokenizer (see tokenizer.cpp).
  struct Cursor;
  Cursor cursor() const;
  void keep(const Cursor& cursor);

  Memory* memory_;
  std::uint16_t data_segment_;
  ParseState state_;
  // Set while a parse is interrupted by "++", so that only such a parse is ever resumed.
  bool interrupted_ = false;
  decimal::DecimalConverter decimal_;
};

}  // namespace attrbyte::parser
