// The parse driver: parse_parameters, the table preparation and the token loop.
//
// Every failure of a routine that the driver calls ends the call at once with that routine's
// code; nothing is retried or skipped, and every value stored before it stays in place.
#include "parser/parser.hpp"

namespace attrbyte::parser {

namespace {
constexpr std::uint8_t BLANK = ' ';
constexpr std::uint8_t DELIMITER_WAS_EQUALS = 0x80;  // delimiter_flags
}  // namespace

Outcome Parser::parse_parameters(std::uint16_t request_offset) {
  ParseRequest passed = request_at(request_offset);
  const bool resume = (passed.control() & CTL_CONTINUE) != 0;
  passed.control() = static_cast<std::uint16_t>(passed.control() & ~CTL_CONTINUE);

  if (resume && interrupted_) {
    // Resuming after "++": the continuation text is read from the same place and over the same
    // length as the first text, from its first character on; everything else carries on.
    passed.result() = PR_OK;
    state_.reader_started = 0;
    state_.token_flags = 0;
    // The reader starts afresh at the first character, so the first pass of the continuation
    // text stands at column 1 of it, not where the reader stood in the interrupted text.
    state_.scan = state_.text_first;
  } else {
    // A new parse. CTL_CONTINUE on a call with no interrupted parse is taken as a new parse too:
    // resuming a state that no "++" left would read a text and a table that are not the
    // caller's. The bit is cleared all the same, as on a resumed call.
    state_ = ParseState{};
    state_.request = request_offset;
    state_.table_first = passed.table();
    if (passed.text_segment() <= 2) passed.text_segment() = data_segment_;
    locate_text(passed.text_segment(), passed.text_offset(), passed.text_length());
    passed.result() = PR_OK;
    passed.reserved_1() = 0;
    passed.reserved_2() = 0;
    passed.error_column() = 0;
    passed.values_stored() = 0;
    state_.group_top = 0;
    // A table that fails its preparation leaves error_column 0: no character has been read, so
    // there is no column to point at.
    const Outcome prepared = prepare_table();
    if (prepared.failed()) return finish(prepared.code);
  }
  return finish(run_token_loop());
}

Outcome Parser::prepare_table() {
  ParseState& s = state_;
  const bool keep_all = (request_at(s.request).control() & CTL_KEEP_CONTENTS) != 0;
  for (std::uint16_t at = s.table_first;;
       at = static_cast<std::uint16_t>(at + ParamDescriptor::size)) {
    ParamDescriptor row = descriptor_at(at);
    if (row.is_table_end()) return Outcome{PR_OK};
    s.table_last = at;

    // >> 1 << table preparation: the row's defaults and out fields
    // Each field is read once: the fields written here are the row's own and none overlaps
    // another, so a value kept in a local is the value the field holds.
    const std::uint16_t output = row.output();
    row.next_free() = output;
    std::uint8_t field_length = row.field_length();
    if (field_length == 0) row.field_length() = field_length = 1;
    row.occurrences() = 0;
    const std::uint8_t first = row.first_position();
    if (first >= 1 && first <= 0xEF && row.last_position() < first) row.last_position() = first;
    std::uint8_t accepted = row.accepted_types();
    if ((accepted & (VT_STRING | VT_DECIMAL | VT_HEX)) == 0)
      row.accepted_types() = accepted = VT_STRING;
    const std::uint16_t options = row.options();
    if ((options & OPT_SWITCH) != 0) row.accepted_types() = accepted = VT_HEX;
    std::uint16_t output_end = row.output_end();
    if (output_end == 0) {
      output_end = static_cast<std::uint16_t>(output + field_length - 1 +
                                              ((options & OPT_HEADER) != 0 ? 4 : 0));
      row.output_end() = output_end;
    }
    row.bytes_used() = 0;
    row.first_type() = 0;
    row.given() = 0;

    // >> 2 << table preparation: pre-fill of the output area and the shape checks
    if ((options & (OPT_KEEP_CONTENTS | OPT_GROUP)) == 0 && !keep_all) {
      const std::uint8_t fill =
          ((accepted & VT_STRING) != 0 && (options & OPT_ZERO_PAD) == 0) ? BLANK : 0;
      if (output_end >= output) memory_->fill(data(output), output_end - output + 1u, fill);
      // An area without values reads as an empty list: occurrence number 0.
      if ((options & OPT_HEADER) != 0) memory_->set_byte(data(output), 0);
    }
    // Read again: the area just filled may lie over the row itself.
    if ((options & OPT_GROUP) != 0 && row.output() <= at) return Outcome{PR_BAD_GROUP};
    if (++s.descriptor_count > MAX_TABLE_ROWS) return Outcome{PR_TABLE_TOO_LARGE};
  }
}

std::uint16_t Parser::run_token_loop() {
  ParseState& s = state_;
  const ParseRequest request = request_at(s.request);
  for (;;) {
    // >> 3 << head of the token loop: the column, the value limit and the end of the text
    s.error_column = static_cast<std::uint16_t>(s.scan - s.text_first + 1);
    const std::uint8_t max_values = request.max_values();
    if (max_values != 0 && s.values_stored >= max_values) {
      s.paren_depth = 0;  // the rest of the text is not read, open parentheses not reported
      return PR_OK;
    }
    s.previous_delimiter = s.delimiter;
    s.delimiter_flags = s.delimiter == '=' ? DELIMITER_WAS_EQUALS : 0;
    if ((s.token_flags & TF_END) != 0) return PR_OK;

    // >> 4 << head of the token loop: the token, and the tokens that carry no value
    s.token_paren_depth = s.paren_depth;
    if (const Outcome read = next_token(); read.failed()) return read.code;
    const bool quoted = (s.token_flags & TF_QUOTED) != 0;
    // Nothing is left: the text ended, or a comment began, where a token was to begin. An empty
    // quoted text at the very end is not taken for the end: it is a value like the same text
    // followed by a blank, so a command tail means the same with or without trailing blanks.
    if (s.token_length == 0 && s.pending == PENDING_NONE && s.delimiter == NO_CHAR && !quoted)
      return PR_OK;
    bool skip = false;
    if (s.delimiter == ')') {
      if (--s.paren_depth < 0) return PR_PARENTHESES;
      skip = s.token_length == 0 && s.pending == PENDING_NONE;  // a bare ')'
    }
    if (s.delimiter == ',' && s.token_length == 0 && s.previous_delimiter == ')') skip = true;
    if (skip) {
      if (const Outcome closed = close_groups(); closed.failed()) return closed.code;
      continue;
    }

    // >> 5 << the leading prefix, and the value of a pending keyword
    if (s.prefix_checked == 0) {
      s.prefix_checked = 1;
      if (descriptor_at(s.table_first).first_position() == PREFIX_POSITION && !quoted &&
          s.previous_delimiter != '(' && s.token_length >= 2 && s.last_char == ':') {
        --s.token_length;  // without its ':'
        s.value_type = VT_STRING;
        if (const Outcome stored = store_value(s.table_first); stored.failed()) return stored.code;
        s.table_first = static_cast<std::uint16_t>(s.table_first + ParamDescriptor::size);
        s.scan = s.last_char_at;  // reading resumes directly behind the ':'
        continue;
      }
    }
    if (s.pending != PENDING_NONE) {
      // Whatever its form, the token is the value of the keyword named before.
      if (const Outcome stored = convert_and_store(s.pending_descriptor); stored.failed())
        return stored.code;
      s.pending = PENDING_NONE;
      if (const Outcome closed = close_groups(); closed.failed()) return closed.code;
      continue;
    }

    const std::uint16_t handled = handle_named_or_positional();
    if (handled != PR_OK) return handled;
  }
}

// Classifies the token and hands it to its row; a token that selected a positional group is
// classified again against the group's members.
std::uint16_t Parser::handle_named_or_positional() {
  ParseState& s = state_;
  for (;;) {
    // >> 6 << classification: keyword name, switch, continuation or positional value
    const bool quoted = (s.token_flags & TF_QUOTED) != 0;
    if (s.delimiter == '=' &&
        ((s.delimiter_flags & DELIMITER_WAS_EQUALS) != 0 || s.previous_delimiter != '(')) {
      if (s.token_length == 0) return PR_SYNTAX;  // '=' with no name before it
      s.pending = PENDING_KEYWORD;
    } else if (!quoted && s.previous_delimiter != '(' && s.token_length >= 2 &&
               s.first_char == '/') {
      s.pending = PENDING_SWITCH;
    } else if (s.token_length == 2 && !quoted && s.token[0] == '+' && s.token[1] == '+') {
      const ParseRequest request = request_at(s.request);
      request.control() = static_cast<std::uint16_t>(request.control() | CTL_CONTINUE);
      return PR_CONTINUE;  // the rest of the text is not read
    } else {
      ++s.position;
      s.pending = PENDING_POSITIONAL;
    }

    std::uint16_t row = 0;
    if (const Outcome matched = match_descriptor(row); matched.failed()) return matched.code;

    if (s.pending == PENDING_SWITCH) {
      s.token_length = 1;
      s.token[0] = s.switch_value;
      s.value_type = VT_HEX;
      if (const Outcome stored = store_value(row); stored.failed()) return stored.code;
      s.pending = PENDING_NONE;
      return close_groups().code;
    }

    if ((descriptor_at(row).options() & OPT_GROUP) != 0) {
      const std::uint8_t kind = s.pending;
      if (const Outcome entered = enter_group(row); entered.failed()) return entered.code;
      if (kind == PENDING_KEYWORD) return PR_OK;  // the next token is the group's first value
      continue;                                   // the same token, inside the group
    }

    // >> 8 << positional values and keyword names
    if (s.pending == PENDING_POSITIONAL) {
      if (const Outcome stored = convert_and_store(row); stored.failed()) return stored.code;
      s.pending = PENDING_NONE;
      return close_groups().code;
    }
    s.pending_descriptor = row;  // pending stays 'K': the next token is the value
    return PR_OK;
  }
}

Outcome Parser::convert_and_store(std::uint16_t row) {
  if (const Outcome converted = convert_value(row); converted.failed()) return converted;
  return store_value(row);
}

// >> 9 << finish: the counts, the parenthesis test and the result
Outcome Parser::finish(std::uint16_t code) {
  ParseState& s = state_;
  const ParseRequest request = request_at(s.request);
  request.values_stored() = s.values_stored;
  if (code == PR_OK && s.paren_depth != 0) code = PR_PARENTHESES;
  request.result() = code;
  if (code != PR_OK) request.error_column() = s.error_column;
  interrupted_ = code == PR_CONTINUE;
  return Outcome{code};
}

// >> 22 << address normalisation: the offset reduced to 0..15, the segment raised to match
Far normalize_address(std::uint16_t segment, std::uint16_t offset) {
  return Far{static_cast<std::uint16_t>(segment + offset / 16),
             static_cast<std::uint16_t>(offset % 16)};
}

}  // namespace attrbyte::parser
