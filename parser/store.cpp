// The value store: one accepted value written into its row's output area.
//
// The area is output .. output_end. Values lie one after another from `output`, each in a slot of
// field_length bytes (its own length under OPT_VARIABLE), behind a 4-byte ValueHeader under
// OPT_HEADER; next_free addresses the place for the next one. Nothing is ever written outside the
// area.
#include "parser/parser.hpp"

namespace attrbyte::parser {

// >> 16 << the value store: four checks, then the slot, its header and the out fields
Outcome Parser::store_value(std::uint16_t row_offset) {
  ParseState& s = state_;
  const ParamDescriptor row = descriptor_at(row_offset);
  const std::uint16_t options = row.options();
  const bool header = (options & OPT_HEADER) != 0;

  // The row's fields are read once up to the first write into the area; after it, what the
  // store reads again comes from memory, since an area may lie over its own row.
  const std::uint8_t field_length = row.field_length();
  if (s.token_length > field_length) return Outcome{PR_NO_ROOM};
  const std::uint8_t slot_length =
      (options & OPT_VARIABLE) != 0 ? static_cast<std::uint8_t>(s.token_length) : field_length;
  // The room test is made in 32 bits, so that an area near the top of the segment cannot make
  // the sum wrap and pass. The slot must also begin inside the area: a row that the table
  // preparation never reached (a group whose span runs past the table's end takes it in) holds
  // whatever next_free the caller's memory holds there.
  const std::uint32_t needed = slot_length + (header ? ValueHeader::size : 0u);
  const std::uint32_t next_free = row.next_free();
  if (next_free < row.output() || next_free + needed > std::uint32_t{row.output_end()} + 1)
    return Outcome{PR_NO_ROOM};
  // An empty value passes whatever its type; the check decides for a leading prefix value.
  if (s.token_length != 0 && (row.accepted_types() & s.value_type) == 0) return Outcome{PR_NO_ROOM};
  if ((s.token_flags & TF_QUOTED) != 0) s.value_type |= VT_QUOTED;
  const std::uint8_t occurrences = row.occurrences();
  if ((options & OPT_REPEATABLE) == 0 && occurrences != 0) return Outcome{PR_NO_ROOM};

  std::uint16_t slot = static_cast<std::uint16_t>(next_free);
  const std::uint8_t occurrence = static_cast<std::uint8_t>(occurrences + 1);
  row.occurrences() = occurrence;
  row.given() = static_cast<std::uint8_t>(row.given() | GIVEN_VALUE);
  if (header) {
    const ValueHeader h(*memory_, data(slot));
    h.occurrence() = occurrence;
    h.length() = slot_length;
    h.type() = s.value_type;
    h.reserved() = 0;
    slot = static_cast<std::uint16_t>(slot + ValueHeader::size);
  }
  // Numbers, switch bytes and empty values are padded with 00h, strings with blanks unless
  // OPT_ZERO_PAD.
  const std::uint8_t fill =
      ((s.value_type & VT_STRING) != 0 && (options & OPT_ZERO_PAD) == 0) ? ' ' : 0x00;
  memory_->fill(data(slot), slot_length, fill);
  if (row.first_type() == 0 && s.token_length != 0) row.first_type() = s.value_type;
  ++s.values_stored;
  const std::uint32_t end = std::uint32_t{slot} + slot_length;
  row.next_free() = static_cast<std::uint16_t>(end);
  row.bytes_used() = static_cast<std::uint8_t>(end - row.output());
  memory_->write_bytes(data(slot), std::span<const std::uint8_t>(s.token.data(), s.token_length));
  // The end-of-list byte, only while it lies inside the area; the next value's header covers it.
  if (header && end <= row.output_end())
    memory_->set_byte(data(static_cast<std::uint16_t>(end)), 0);
  return Outcome{PR_OK};
}

}  // namespace attrbyte::parser
