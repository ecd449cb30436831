#include "decimal/decimal.hpp"

#include <optional>

namespace attrbyte::decimal {

namespace {

constexpr std::uint8_t BLANK = 0x20;
constexpr std::uint16_t TEXT_LOOK_LIMIT = 80;  // characters looked at for the number's start
constexpr std::uint16_t MAX_DIGITS = 10;

Outcome finish(std::uint16_t code) {
  return Outcome{code};
}

// A far source in machine memory: every byte can be read.
struct FarSource {
  const Memory& memory;
  Far start;
  std::optional<std::uint8_t> operator()(std::uint16_t index) const {
    return memory.byte(start + index);
  }
};

// A span source: a byte beyond the span is absent.
struct SpanSource {
  std::span<const std::uint8_t> bytes;
  std::optional<std::uint8_t> operator()(std::uint16_t index) const {
    if (index >= bytes.size()) return std::nullopt;
    return bytes[index];
  }
};

}  // namespace

Far normalize_address_16(std::uint16_t segment, std::uint16_t offset) {
  return Far{static_cast<std::uint16_t>(segment + offset / 16 - 1),
             static_cast<std::uint16_t>(offset % 16 + 16)};
}

// Steps 4 to 8 of the conversion: fills digit_field from the source and computes converted_value.
template <typename Source>
Outcome DecimalConverter::convert(const Source& source, std::uint16_t mode) {
  DecimalState& s = state_;
  s.digit_field.fill('0');
  s.digit_field[0] = BLANK;
  s.converted_value = 0;

  if (mode == DEC_FIELD) {
    for (std::uint16_t i = 0; i < static_cast<std::uint16_t>(s.digit_field.size()); ++i) {
      std::optional<std::uint8_t> c = source(i);
      if (!c) return finish(DEC_ERROR);
      s.digit_field[i] = *c;
    }
  } else {
    std::uint16_t at = 0;
    std::optional<std::uint8_t> c;
    for (;; ++at) {
      if (at == TEXT_LOOK_LIMIT) return finish(DEC_ERROR);  // 80 blanks: no number
      c = source(at);
      if (!c) return finish(DEC_ERROR);
      if (*c != BLANK) break;
    }
    if (*c == '-' || *c == '+') {
      s.digit_field[0] = *c;
      ++at;
      c = source(at);
      if (!c || *c == BLANK) return finish(DEC_ERROR);  // the sign must touch the number
    }
    // The number ends before the first blank among the 10 characters after its first one.
    std::uint16_t length = 0;
    for (std::uint16_t k = 1; k <= MAX_DIGITS && length == 0; ++k) {
      std::optional<std::uint8_t> after = source(static_cast<std::uint16_t>(at + k));
      if (!after) return finish(DEC_ERROR);
      if (*after == BLANK) length = k;
    }
    if (length == 0) return finish(DEC_ERROR);  // more than 10 characters
    // Copied unchecked, right-justified; the conversion refuses whatever is not a digit.
    for (std::uint16_t k = 0; k < length; ++k)
      s.digit_field[MAX_DIGITS - length + 1 + k] = *source(static_cast<std::uint16_t>(at + k));
  }

  std::uint32_t accumulator = 0;
  s.digits_left = MAX_DIGITS;
  for (std::uint16_t position = MAX_DIGITS; s.digits_left != 0; --position) {
    std::uint8_t digit = s.digit_field[position];
    if (digit < '0' || digit > '9') return finish(DEC_ERROR);
    const std::uint32_t power = DecimalState::powers_of_ten[position - 1];
    for (std::uint8_t n = 0; n < digit - '0'; ++n) {
      const std::uint32_t sum = accumulator + power;
      if (sum < accumulator) return finish(DEC_ERROR);  // carry out of 32 bits
      accumulator = sum;
    }
    --s.digits_left;
  }
  if (s.digit_field[0] == '-') accumulator = 0u - accumulator;
  s.converted_value = accumulator;
  return finish(DEC_OK);
}

Outcome DecimalConverter::decimal_to_binary(Memory& memory, std::uint16_t data_segment,
                                            std::uint16_t source_offset,
                                            std::uint16_t source_segment,
                                            std::uint16_t destination_offset,
                                            std::uint16_t destination_segment, std::uint16_t mode) {
  state_.caller_segment = data_segment;
  if (mode != DEC_FIELD && mode != DEC_TEXT) return finish(DEC_ERROR);
  if (source_segment <= 2) source_segment = state_.caller_segment;
  if (destination_segment <= 2) destination_segment = state_.caller_segment;
  const Far source = normalize_address_16(source_segment, source_offset);
  const Far destination = normalize_address_16(destination_segment, destination_offset);

  const Outcome outcome = convert(FarSource{memory, source}, mode);
  if (outcome.failed()) return outcome;
  for (std::uint16_t i = 0; i < 4; ++i)
    memory.set_byte(destination + i, static_cast<std::uint8_t>(state_.converted_value >> (8 * i)));
  return outcome;
}

Outcome DecimalConverter::decimal_to_binary(std::span<const std::uint8_t> source,
                                            std::span<std::uint8_t, 4> destination,
                                            std::uint16_t mode) {
  state_.caller_segment = 0;  // no segment: the source and destination are host memory
  if (mode != DEC_FIELD && mode != DEC_TEXT) return finish(DEC_ERROR);
  const Outcome outcome = convert(SpanSource{source}, mode);
  if (outcome.failed()) return outcome;
  for (std::size_t i = 0; i < 4; ++i)
    destination[i] = static_cast<std::uint8_t>(state_.converted_value >> (8 * i));
  return outcome;
}

}  // namespace attrbyte::decimal
