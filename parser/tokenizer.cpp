// The character reader and the tokenizer: the text named by the request, cut into tokens.
//
// Both work only on ParseState and the text, which they read and never change; no byte outside
// text_first .. text_last is ever read.
#include "parser/parser.hpp"

namespace attrbyte::parser {

namespace {

constexpr std::uint8_t BLANK = ' ';
constexpr std::uint8_t TAB = 0x09;
constexpr std::uint8_t QUOTE = '\'';

bool ends_unquoted_token(std::uint8_t c) {
  return c == BLANK || c == ',' || c == '=' || c == ')';
}
bool is_digit(std::uint8_t c) {
  return c >= '0' && c <= '9';
}
bool is_hex_digit(std::uint8_t c) {
  return is_digit(c) || (c >= 'A' && c <= 'F');
}
std::uint8_t fold(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

}  // namespace

void Parser::locate_text(std::uint16_t segment, std::uint16_t offset, std::uint16_t length) {
  const Far text = normalize_address(segment, offset);
  state_.text_segment = text.segment;
  state_.text_first = text.offset;
  state_.text_last = static_cast<std::uint16_t>(text.offset + length - 1);
  state_.scan = state_.text_first;
  state_.reader_started = 0;
  state_.token_flags = 0;
}

// >> 15 << the character reader: one character, the one after it, and where it stood
CharRead Parser::read_char() {
  ParseState& s = state_;
  CharRead read;
  s.remaining = 0;
  if (s.reader_started != 1) {
    // The first read of a parse delivers the text's first character without advancing.
    s.reader_started = 1;
    s.scan = s.text_first;
  } else if (!past_text_end(s.scan)) {
    ++s.scan;  // so scan never moves more than one place past the last character
  }
  read.offset = s.scan;
  if (past_text_end(read.offset)) {
    s.token_flags |= TF_END;
    return read;
  }
  s.remaining = static_cast<std::uint16_t>(s.text_last - read.offset + 1);
  read.current = text_byte(read.offset);
  if (s.remaining > 1) read.next = text_byte(static_cast<std::uint16_t>(read.offset + 1));
  if (read.current == TAB) read.current = BLANK;
  if (read.next == TAB) read.next = BLANK;
  return read;
}

Outcome Parser::token_failure() {
  state_.token_length = 0;
  state_.token_error = PR_SYNTAX;
  return Outcome{PR_SYNTAX};
}

// >> 10 << the tokenizer: reset, then find where the token begins
Outcome Parser::next_token() {
  ParseState& s = state_;
  s.token_flags &= TF_END;
  s.token_error = PR_OK;
  s.token_length = 0;
  s.delimiter = NO_CHAR;
  s.next_nonblank = NO_CHAR;
  s.token.fill(BLANK);
  if (at_end()) return Outcome{PR_OK};  // the caller was not to call again

  CharRead c;
  for (;;) {
    c = read_char();
    if (at_end()) return Outcome{PR_OK};  // no token: the text ended
    if (c.current == ';') {
      s.token_flags |= TF_END | TF_COMMENT;  // the rest of the text is never read
      return Outcome{PR_OK};
    }
    if (c.current == BLANK) continue;
    if (c.current == '(') {
      ++s.paren_depth;
      s.previous_delimiter = '(';
      continue;
    }
    break;  // ',', '=' and ')' begin, and at once end, an empty token
  }

  // The token's characters are counted here and token_length is written only on success, so that
  // a failure leaves it 0 with the characters appended so far in `token`.
  std::uint16_t length = 0;
  auto append = [&](std::uint8_t ch, std::uint16_t at) {
    s.token[length++] = ch;
    s.last_char = ch;
    s.last_char_at = at;
  };

  if (c.current == QUOTE) {
    // >> 11 << a quoted text: case kept, a doubled quote stands for one quote
    if (s.remaining < 2) return token_failure();  // the quote is the text's last character
    s.token_flags |= TF_QUOTED;
    s.first_char = c.next;
    for (;;) {
      c = read_char();
      if (at_end()) return token_failure();  // not closed
      if (c.current == QUOTE) {
        c = read_char();
        if (at_end() || c.current != QUOTE) break;  // that quote closed the text
      }
      if (length == TOKEN_SIZE) return token_failure();
      append(c.current, c.offset);
    }
    // c is the character after the closing quote.
    s.delimiter = NO_CHAR;
    s.delimiter_at = c.offset;
    if (!at_end()) {
      if (c.current != BLANK && c.current != ',' && c.current != ')') return token_failure();
      s.delimiter = c.current;
    }
  } else {
    // >> 12 << an unquoted token: letters folded, ended by a blank, ',', '=', ')' or the end
    s.first_char = NO_CHAR;
    while (!at_end() && !ends_unquoted_token(c.current)) {
      if (length == TOKEN_SIZE) return token_failure();
      const std::uint8_t ch = fold(c.current);
      if (length == 0) s.first_char = ch;
      append(ch, c.offset);
      c = read_char();
    }
    s.delimiter = at_end() ? NO_CHAR : c.current;
    s.delimiter_at = c.offset;
  }

  // >> 13 << blank look-ahead and the first non-blank character after the delimiter
  if (s.delimiter == BLANK) {
    // Blanks before ',', ')' or '=' are ignored: the token then ends at that character and scan
    // rests on it. Otherwise the reader goes back to the blank, undoing a TF_END that the
    // look-ahead set.
    const std::uint16_t blank_at = s.delimiter_at;
    const std::uint8_t flags = s.token_flags;
    do {
      c = read_char();
    } while (!at_end() && c.current == BLANK);
    if (!at_end() && (c.current == ',' || c.current == ')' || c.current == '=')) {
      s.delimiter = c.current;
      s.delimiter_at = c.offset;
    } else {
      s.scan = blank_at;
      s.token_flags = flags;
    }
  }
  find_next_nonblank();

  // >> 14 << the token's length and its number forms
  s.token_length = length;
  if (length == 0) {
    s.token_flags |= TF_EMPTY;
    return Outcome{PR_OK};
  }
  s.token_last = static_cast<std::uint16_t>(length - 1);
  if ((s.token_flags & TF_QUOTED) == 0) classify_number_forms();
  return Outcome{PR_OK};
}

void Parser::find_next_nonblank() {
  // Read straight from the text, not through the reader: scan does not move. The delimiter's
  // offset is at most one past the end, so its distance from text_first is at most the span.
  ParseState& s = state_;
  const std::uint16_t span = text_span();
  const std::uint32_t delimiter = static_cast<std::uint16_t>(s.delimiter_at - s.text_first);
  for (std::uint32_t column = delimiter + 1; column < span; ++column) {
    const std::uint8_t c = text_byte(static_cast<std::uint16_t>(s.text_first + column));
    if (c != BLANK && c != TAB) {
      s.next_nonblank = c;
      return;
    }
  }
}

void Parser::classify_number_forms() {
  ParseState& s = state_;
  const std::uint16_t length = s.token_length;
  bool hex = true;
  for (std::uint16_t i = 0; i + 1 < length; ++i)
    hex = hex && is_hex_digit(s.token[i]);
  const std::uint8_t last = s.token[length - 1];
  if (hex && (is_hex_digit(last) || (length >= 2 && last == 'H'))) s.token_flags |= TF_HEX;

  bool decimal = true;
  for (std::uint16_t i = 0; i < length; ++i)
    decimal = decimal && (is_digit(s.token[i]) || (i == 0 && length >= 2 && s.token[i] == '-'));
  if (decimal) s.token_flags |= TF_DECIMAL;
}

}  // namespace attrbyte::parser
