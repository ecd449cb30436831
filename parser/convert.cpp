// Value conversion: which of a row's accepted types the token belongs to, and its stored form.
//
// The token is tried as a hexadecimal number, then as a decimal number, then as a string. A reading
// is final once its conditions hold: a failure inside it is PR_BAD_VALUE, and the readings after it
// are not tried. The conversion works in place in `token`, with `scratch` as its only work space.
#include <utility>

#include "parser/parser.hpp"

namespace attrbyte::parser {

namespace {

Outcome bad_value() {
  return Outcome{PR_BAD_VALUE};
}

// The value of a hexadecimal digit in either case, or -1.
int hex_digit_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// >> 17 << value conversion: choose the reading
Outcome Parser::convert_value(std::uint16_t row_offset) {
  ParseState& s = state_;
  const ParamDescriptor row = descriptor_at(row_offset);
  s.value_type = 0;
  if (s.token_length == 0) return Outcome{PR_OK};  // an empty value, quoted or not

  const std::uint8_t accepted = row.accepted_types();
  const bool quoted = (s.token_flags & TF_QUOTED) != 0;
  if (!quoted && (s.token_flags & (TF_HEX | TF_DECIMAL)) != 0) {
    // A row that takes hexadecimal alone reads every token of hexadecimal form as hexadecimal;
    // a row that takes other types too needs the trailing 'H'.
    if ((accepted & VT_HEX) != 0 && (s.token_flags & TF_HEX) != 0 &&
        (accepted == VT_HEX || s.last_char == 'H'))
      return convert_hexadecimal(row);
    // Without OPT_SIGNED a token that begins with '-' is not a decimal number.
    if ((accepted & VT_DECIMAL) != 0 && (s.token_flags & TF_DECIMAL) != 0 &&
        ((row.options() & OPT_SIGNED) != 0 || s.first_char >= '0'))
      return convert_decimal(row);
  }
  if ((accepted & VT_STRING) == 0) return bad_value();
  s.value_type = VT_STRING;  // token and token_length stay as they are
  return Outcome{PR_OK};
}

// >> 18 << hexadecimal reading: two digits to a byte, most significant byte first
Outcome Parser::convert_hexadecimal(const ParamDescriptor& row) {
  ParseState& s = state_;
  if (s.token_length > TOKEN_SIZE) return bad_value();
  s.digit_count =
      s.last_char == 'H' ? static_cast<std::uint16_t>(s.token_length - 1) : s.token_length;
  for (std::uint16_t i = 0; i < s.digit_count; ++i)
    s.scratch[i] = s.token[i];
  s.token_length = static_cast<std::uint16_t>((s.digit_count + 1) / 2);

  // From the last digit to the first: the last digit is the low half of the last byte. With an odd
  // count the first digit alone is the low half of the first byte. Leading zeros take room.
  for (std::uint16_t k = 0; k < s.digit_count; ++k) {
    const int value = hex_digit_value(s.scratch[s.digit_count - 1 - k]);
    if (value < 0) return bad_value();
    std::uint8_t& byte = s.token[s.token_length - 1 - k / 2];
    byte = (k % 2 == 0) ? static_cast<std::uint8_t>(value)
                        : static_cast<std::uint8_t>(byte | (value << 4));
  }
  if ((row.options() & OPT_LOW_BYTE_FIRST) != 0) {
    for (std::uint16_t i = 0, j = static_cast<std::uint16_t>(s.token_length - 1); i < j; ++i, --j)
      std::swap(s.token[i], s.token[j]);
  }
  // Not compared with field_length here: the store refuses a value longer than the field.
  s.value_type = VT_HEX;
  return Outcome{PR_OK};
}

// >> 19 << decimal reading: a range-checked two's-complement integer, least significant byte first
Outcome Parser::convert_decimal(const ParamDescriptor& row) {
  ParseState& s = state_;
  if (s.token_length > 11) return bad_value();  // room for a '-' and 10 digits
  s.token[s.token_length] = ' ';                // the converter needs a blank behind the number
  if (decimal_
          .decimal_to_binary(s.token, std::span<std::uint8_t, 4>(s.scratch.data(), 4),
                             decimal::DEC_TEXT)
          .failed())
    return bad_value();

  const std::uint16_t options = row.options();
  const std::uint8_t field_length = row.field_length();
  if (field_length > 4 && (options & OPT_VARIABLE) == 0) return bad_value();
  for (std::uint16_t i = 0; i < 4; ++i)
    s.token[i] = s.scratch[i];
  s.token_length = 4;
  if (field_length >= 4) {
    s.value_type = VT_DECIMAL;  // the 32-bit pattern stands, with no range test
    return Outcome{PR_OK};
  }

  // The value must fit its n low bytes. The test is on the 32-bit pattern, not on the text: under
  // OPT_SIGNED, 4294967295 passes in one byte as FFh, being the pattern of -1.
  const std::uint8_t n = field_length;
  std::uint8_t extension = 0x00;
  if ((options & OPT_SIGNED) != 0) {
    const bool top = (s.token[3] & 0x80) != 0;
    if (((s.token[n - 1] & 0x80) != 0) != top) return bad_value();
    extension = top ? 0xFF : 0x00;
  }
  for (std::uint16_t i = n; i < 4; ++i)
    if (s.token[i] != extension) return bad_value();
  s.token_length = n;
  s.value_type = VT_DECIMAL;
  return Outcome{PR_OK};
}

}  // namespace attrbyte::parser
