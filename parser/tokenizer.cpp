// The character reader and the tokenizer: the text named by the request, cut into tokens.
//
// Both work only on ParseState and the text, which they read and never change; no byte outside
// text_first .. text_last is ever read.
#include <algorithm>
#include <cstring>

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
//
// The reader's position lives in ParseState (scan, remaining, reader_started and TF_END). The
// tokenizer steps a copy of it in locals, where stores into the token cannot make the compiler
// read it back from the state after every character, and writes it back whenever it returns.
struct Parser::Cursor {
  // The column a reader that has not started stands at: its first step lands on column 0, which
  // delivers the text's first character without advancing past it.
  static constexpr std::int32_t BEFORE_TEXT = -1;

  const Memory* memory;
  const std::uint8_t* text;  // the text's bytes in one run, or null where it wraps
  std::uint16_t segment;
  std::uint16_t first;  // text_first
  std::int32_t span;    // characters of the text
  std::int32_t column;  // scan - text_first, or BEFORE_TEXT
  std::uint16_t remaining;
  bool end;  // a read fell past the last character

  // Steps to the next character and returns it, a tab as a blank; past the last one sets `end`,
  // leaves scan one past it and returns NO_CHAR.
  std::uint8_t step() {
    if (column < span) ++column;  // so scan never moves more than one place past the last character
    if (column >= span) {
      end = true;
      remaining = 0;
      return NO_CHAR;
    }
    remaining = static_cast<std::uint16_t>(span - column);
    return blank_for_tab(at_column(static_cast<std::uint32_t>(column)));
  }
  // The character after the current one, a tab as a blank; only while remaining > 1.
  std::uint8_t peek() const {
    return blank_for_tab(at_column(static_cast<std::uint32_t>(column) + 1));
  }
  std::uint16_t scan() const { return static_cast<std::uint16_t>(first + column); }
  void set_scan(std::uint16_t scan) { column = static_cast<std::uint16_t>(scan - first); }

  std::uint8_t at_column(std::uint32_t c) const {
    if (text != nullptr) return text[c];
    return memory->byte(Far{segment, static_cast<std::uint16_t>(first + c)});
  }
  static std::uint8_t blank_for_tab(std::uint8_t c) { return c == TAB ? BLANK : c; }
};

inline Parser::Cursor Parser::cursor() const {
  const ParseState& s = state_;
  const std::uint16_t span = text_span();
  const std::span<const std::uint8_t> run = memory_->run(Far{s.text_segment, s.text_first}, span);
  return Cursor{memory_,
                run.size() == span ? run.data() : nullptr,
                s.text_segment,
                s.text_first,
                span,
                s.reader_started == 1 ? static_cast<std::uint16_t>(s.scan - s.text_first)
                                      : Cursor::BEFORE_TEXT,
                s.remaining,
                false};
}

// Only after a step: every caller steps before it keeps.
void Parser::keep(const Cursor& c) {
  ParseState& s = state_;
  s.scan = c.scan();
  s.remaining = c.remaining;
  s.reader_started = 1;
  if (c.end) s.token_flags |= TF_END;
}

CharRead Parser::read_char() {
  Cursor c = cursor();
  CharRead read;
  read.current = c.step();
  read.offset = c.scan();
  if (!c.end && c.remaining > 1) read.next = c.peek();
  keep(c);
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

  Cursor r = cursor();
  std::uint8_t c = NO_CHAR;
  for (;;) {
    c = r.step();
    if (r.end) {  // no token: the text ended
      keep(r);
      return Outcome{PR_OK};
    }
    if (c == ';') {
      keep(r);
      s.token_flags |= TF_END | TF_COMMENT;  // the rest of the text is never read
      return Outcome{PR_OK};
    }
    if (c == BLANK) continue;
    if (c == '(') {
      ++s.paren_depth;
      s.previous_delimiter = '(';
      continue;
    }
    break;  // ',', '=' and ')' begin, and at once end, an empty token
  }

  // The token's characters are counted here and token_length is written only on success, so that
  // a failure leaves it 0 with the characters appended so far in `token`. The last character and
  // its place are kept in locals too and written back on every way out.
  std::uint16_t length = 0;
  std::uint8_t last_char = s.last_char;
  std::uint16_t last_char_at = s.last_char_at;
  const auto fail = [&] {
    keep(r);
    s.last_char = last_char;
    s.last_char_at = last_char_at;
    return token_failure();
  };
  std::uint8_t* const token = s.token.data();

  if (c == QUOTE) {
    // >> 11 << a quoted text: case kept, a doubled quote stands for one quote
    if (r.remaining < 2) return fail();  // the quote is the text's last character
    s.token_flags |= TF_QUOTED;
    s.first_char = r.peek();
    for (;;) {
      if (r.text != nullptr) {
        // The characters before the next quote that the token has room for are appended in one
        // run, as stepping to each and appending it would; the steps below then meet the quote,
        // the end, or the character that does not fit.
        const std::int32_t from = r.column + 1;
        std::int32_t count = std::min<std::int32_t>(r.span - from, TOKEN_SIZE - length);
        if (count > 0) {
          const void* quote = std::memchr(r.text + from, QUOTE, static_cast<std::size_t>(count));
          if (quote != nullptr)
            count = static_cast<std::int32_t>(static_cast<const std::uint8_t*>(quote) -
                                              (r.text + from));
        }
        if (count > 0) {
          for (std::int32_t i = 0; i < count; ++i)
            token[length + i] = Cursor::blank_for_tab(r.text[from + i]);
          length = static_cast<std::uint16_t>(length + count);
          r.column = from + count - 1;
          last_char = token[length - 1];
          last_char_at = r.scan();
        }
      }
      c = r.step();
      if (r.end) return fail();  // not closed
      if (c == QUOTE) {
        c = r.step();
        if (r.end || c != QUOTE) break;  // that quote closed the text
      }
      if (length == TOKEN_SIZE) return fail();
      token[length++] = c;
      last_char = c;
      last_char_at = r.scan();
    }
    // c is the character after the closing quote.
    s.delimiter = NO_CHAR;
    s.delimiter_at = r.scan();
    if (!r.end) {
      if (c != BLANK && c != ',' && c != ')') return fail();
      s.delimiter = c;
    }
  } else {
    // >> 12 << an unquoted token: letters folded, ended by a blank, ',', '=', ')' or the end
    std::uint8_t first_char = NO_CHAR;
    if (r.text != nullptr) {
      // The characters from the current one that the token takes are appended in one run, as
      // stepping to each and appending it would; the step after them reads the character that
      // ends the token (or the end), which the loop below then meets.
      std::int32_t column = r.column;
      while (column < r.span && length < TOKEN_SIZE) {
        const std::uint8_t next = Cursor::blank_for_tab(r.text[column]);
        if (ends_unquoted_token(next)) break;
        const std::uint8_t ch = fold(next);
        if (length == 0) first_char = ch;
        token[length++] = ch;
        ++column;
      }
      if (column != r.column) {
        last_char = token[length - 1];
        r.column = column - 1;
        last_char_at = r.scan();
        c = r.step();
      }
    }
    while (!r.end && !ends_unquoted_token(c)) {
      if (length == TOKEN_SIZE) {
        s.first_char = first_char;
        return fail();
      }
      const std::uint8_t ch = fold(c);
      if (length == 0) first_char = ch;
      token[length++] = ch;
      last_char = ch;
      last_char_at = r.scan();
      c = r.step();
    }
    s.first_char = first_char;
    s.delimiter = r.end ? NO_CHAR : c;
    s.delimiter_at = r.scan();
  }
  s.last_char = last_char;
  s.last_char_at = last_char_at;

  // >> 13 << blank look-ahead and the first non-blank character after the delimiter
  if (s.delimiter == BLANK) {
    // Blanks before ',', ')' or '=' are ignored: the token then ends at that character and scan
    // rests on it. Otherwise the reader goes back to the blank, undoing an end that the
    // look-ahead met (remaining stays as the look-ahead left it).
    const std::uint16_t blank_at = s.delimiter_at;
    const bool was_end = r.end;
    do {
      c = r.step();
    } while (!r.end && c == BLANK);
    if (!r.end && (c == ',' || c == ')' || c == '=')) {
      s.delimiter = c;
      s.delimiter_at = r.scan();
    } else {
      r.set_scan(blank_at);
      r.end = was_end;
    }
  }
  keep(r);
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
  for (std::uint16_t i = 0; hex && i + 1 < length; ++i)
    hex = is_hex_digit(s.token[i]);
  const std::uint8_t last = s.token[length - 1];
  if (hex && (is_hex_digit(last) || (length >= 2 && last == 'H'))) s.token_flags |= TF_HEX;

  bool decimal = true;
  for (std::uint16_t i = 0; decimal && i < length; ++i)
    decimal = is_digit(s.token[i]) || (i == 0 && length >= 2 && s.token[i] == '-');
  if (decimal) s.token_flags |= TF_DECIMAL;
}

}  // namespace attrbyte::parser
