// The records through which a caller and the parameter parser meet, laid out byte for byte in the
// caller's data segment, and the constant families that go with them.
//
// Callers write their tables as initialised data, so each record here is a view over machine
// memory: one accessor per field, at the field's offset and of its width, every write reaching
// memory at once (an output area may lie right next to a row). Addresses inside the records are
// 16-bit offsets in the caller's data segment; multi-byte numbers are least significant byte first.
#pragma once

#include <cstdint>

#include "machine/memory.hpp"

namespace attrbyte::parser {

// Result codes: ParseRequest.result, and the code beside the failure flag of every parser routine.
inline constexpr std::uint16_t PR_OK = 0;
inline constexpr std::uint16_t PR_CONTINUE = 1;          // "++" met: call again with CTL_CONTINUE
inline constexpr std::uint16_t PR_SYNTAX = 4;            // malformed token or empty keyword name
inline constexpr std::uint16_t PR_BAD_VALUE = 8;         // form not accepted, or out of range
inline constexpr std::uint16_t PR_NO_MATCH = 12;         // no row takes the token
inline constexpr std::uint16_t PR_NO_ROOM = 16;          // the value cannot be stored
inline constexpr std::uint16_t PR_BAD_GROUP = 20;        // group span, nesting or stack wrong
inline constexpr std::uint16_t PR_TABLE_TOO_LARGE = 24;  // 1000 rows or more
inline constexpr std::uint16_t PR_PARENTHESES = 28;      // unmatched ')' or '(' left open

// The constant's name of a result code ("PR_NO_MATCH"), or "?" for a code that is none.
const char* result_name(std::uint16_t code);

// ParseRequest.control bits; the other bits have no meaning.
inline constexpr std::uint16_t CTL_KEEP_CONTENTS = 0x8000;  // pre-fill no output area
inline constexpr std::uint16_t CTL_CONTINUE = 0x4000;       // resume the parse interrupted by "++"

// ParamDescriptor.options bits.
inline constexpr std::uint16_t OPT_KEEP_CONTENTS = 0x8000;   // area not pre-filled
inline constexpr std::uint16_t OPT_LOW_BYTE_FIRST = 0x4000;  // hex value stored LSB first
inline constexpr std::uint16_t OPT_SIGNED = 0x2000;          // decimal may carry '-'
inline constexpr std::uint16_t OPT_SWITCH = 0x1000;          // /NAME (1) or /NONAME (0)
inline constexpr std::uint16_t OPT_HEADER = 0x0800;          // a ValueHeader before each value
inline constexpr std::uint16_t OPT_VARIABLE = 0x0400;        // slot is the value's own length
inline constexpr std::uint16_t OPT_ZERO_PAD = 0x0200;        // strings padded with 00h
inline constexpr std::uint16_t OPT_REPEATABLE = 0x0100;      // more than one value
inline constexpr std::uint16_t OPT_GROUP = 0x0080;           // group row; output = last row of span

// Value types (ParamDescriptor.accepted_types, ValueHeader type byte, ParseState.value_type).
inline constexpr std::uint8_t VT_STRING = 0x80;
inline constexpr std::uint8_t VT_DECIMAL = 0x40;
inline constexpr std::uint8_t VT_HEX = 0x20;  // also the type of a switch value
inline constexpr std::uint8_t VT_QUOTED = 0x01;

// ParamDescriptor.given: set once a value has been stored.
inline constexpr std::uint8_t GIVEN_VALUE = 0x80;

// ParseState.token_flags bits.
inline constexpr std::uint8_t TF_QUOTED = 0x80;
inline constexpr std::uint8_t TF_END = 0x40;      // the end of the text was reached
inline constexpr std::uint8_t TF_COMMENT = 0x20;  // a ';' stood where a token was to begin
inline constexpr std::uint8_t TF_HEX = 0x10;      // hexadecimal form
inline constexpr std::uint8_t TF_DECIMAL = 0x08;  // decimal form
inline constexpr std::uint8_t TF_EMPTY = 0x04;    // delimited, but no character

// ParseState.group_flags bits.
inline constexpr std::uint8_t GF_IN_GROUP = 0x80;
inline constexpr std::uint8_t GF_SINGLE = 0x40;  // opened without '(': closes after one value

// The word that ends a parameter table, the first_position of the leading-prefix row, and the
// largest table the parser accepts.
inline constexpr std::uint16_t TABLE_END = 0xFFFF;
inline constexpr std::uint8_t PREFIX_POSITION = 0xF0;
inline constexpr std::uint16_t MAX_TABLE_ROWS = 999;

// A field of a record in machine memory: reads and writes go straight to memory. A field of a
// record that lies in one piece is reached through the record's bytes themselves (`direct`), the
// same bytes byte() and set_byte() reach, without working out their address again.
template <typename T>
class FieldRef {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2);

 public:
  FieldRef(Memory& memory, Far at, std::uint8_t* direct = nullptr)
      : memory_(&memory), at_(at), direct_(direct) {}

  operator T() const {  // NOLINT(google-explicit-constructor): a field reads as its value
    if constexpr (sizeof(T) == 1)
      return static_cast<T>(direct_ != nullptr ? direct_[0] : memory_->byte(at_));
    else
      return static_cast<T>(direct_ != nullptr ? direct_[0] | (direct_[1] << 8)
                                               : memory_->word(at_));
  }
  FieldRef& operator=(T value) {
    if (direct_ != nullptr) {
      direct_[0] = static_cast<std::uint8_t>(value);
      if constexpr (sizeof(T) == 2) direct_[1] = static_cast<std::uint8_t>(value >> 8);
    } else if constexpr (sizeof(T) == 1) {
      memory_->set_byte(at_, static_cast<std::uint8_t>(value));
    } else {
      memory_->set_word(at_, static_cast<std::uint16_t>(value));
    }
    return *this;
  }
  // Copies the other field's value (onto itself, harmlessly, when it is the same field).
  FieldRef& operator=(const FieldRef& other) {  // NOLINT(bugprone-unhandled-self-assignment)
    return *this = static_cast<T>(other);
  }
  FieldRef(const FieldRef&) = default;

  Far address() const { return at_; }

 private:
  Memory* memory_;
  Far at_;
  std::uint8_t* direct_;
};

// Common part of the record views: where the record lies, and its `size` bytes in one piece when
// they lie so (see Memory::direct). A view made while reads are watched reads through byte() and
// word(), so that every read is counted.
class RecordView {
 public:
  RecordView(Memory& memory, Far at, std::uint16_t size)
      : memory_(&memory), at_(at), direct_(memory.direct(at, size)) {}
  Far address() const { return at_; }
  Memory& memory() const { return *memory_; }

 protected:
  template <typename T>
  FieldRef<T> field(std::uint16_t offset) const {
    return FieldRef<T>(*memory_, at_ + offset, direct_ != nullptr ? direct_ + offset : nullptr);
  }

 private:
  Memory* memory_;
  Far at_;
  std::uint8_t* direct_;
};

// What a caller hands to parse_parameters (20 bytes).
class ParseRequest : public RecordView {
 public:
  static constexpr std::uint16_t size = 20;
  ParseRequest(Memory& memory, Far at) : RecordView(memory, at, size) {}

  FieldRef<std::uint16_t> table() const { return field<std::uint16_t>(0); }  // first row
  FieldRef<std::uint16_t> text_offset() const { return field<std::uint16_t>(2); }
  // 0, 1 and 2 stand for the caller's data segment, which the parser then writes here.
  FieldRef<std::uint16_t> text_segment() const { return field<std::uint16_t>(4); }
  FieldRef<std::uint16_t> text_length() const { return field<std::uint16_t>(6); }
  FieldRef<std::uint16_t> control() const { return field<std::uint16_t>(8); }       // CTL_ bits
  FieldRef<std::uint8_t> max_values() const { return field<std::uint8_t>(10); }     // 0: no limit
  FieldRef<std::uint8_t> values_stored() const { return field<std::uint8_t>(11); }  // out
  FieldRef<std::uint16_t> result() const { return field<std::uint16_t>(12); }       // out: PR_
  FieldRef<std::uint16_t> reserved_1() const { return field<std::uint16_t>(14); }
  FieldRef<std::uint16_t> reserved_2() const { return field<std::uint16_t>(16); }
  // out, when result is not PR_OK: the 1-based column at which the failing pass began.
  FieldRef<std::uint16_t> error_column() const { return field<std::uint16_t>(18); }
};

// One row of a parameter table (24 bytes). A table ends with a row whose first word is FFFFh.
class ParamDescriptor : public RecordView {
 public:
  static constexpr std::uint16_t size = 24;
  ParamDescriptor(Memory& memory, Far at) : RecordView(memory, at, size) {}

  // Positional: first ordinal taken (1-based, per group level); 0 a named row; F0h on the first
  // row the leading-prefix row.
  FieldRef<std::uint8_t> first_position() const { return field<std::uint8_t>(0); }
  FieldRef<std::uint8_t> last_position() const { return field<std::uint8_t>(1); }
  // The output area; for a group row, the last row of the group's span.
  FieldRef<std::uint16_t> output() const { return field<std::uint16_t>(2); }
  FieldRef<std::uint8_t> field_length() const { return field<std::uint8_t>(4); }    // 0 taken as 1
  FieldRef<std::uint8_t> accepted_types() const { return field<std::uint8_t>(5); }  // VT_ bits
  FieldRef<std::uint16_t> options() const { return field<std::uint16_t>(6); }       // OPT_ bits
  FieldRef<std::uint16_t> name() const { return field<std::uint16_t>(8); }  // its KeywordName
  // Last byte of the output area; 0 makes the parser compute it.
  FieldRef<std::uint16_t> output_end() const { return field<std::uint16_t>(10); }
  FieldRef<std::uint8_t> bytes_used() const { return field<std::uint8_t>(12); }   // out
  FieldRef<std::uint8_t> first_type() const { return field<std::uint8_t>(13); }   // out
  FieldRef<std::uint8_t> given() const { return field<std::uint8_t>(14); }        // out: bit 80h
  FieldRef<std::uint8_t> occurrences() const { return field<std::uint8_t>(15); }  // out
  FieldRef<std::uint16_t> next_free() const { return field<std::uint16_t>(16); }  // work
  // Bytes 18 to 23 are reserved and never touched by the parser.

  // The row that follows this one in its table.
  ParamDescriptor next() const { return {memory(), address() + size}; }
  // True for the word that ends a table.
  bool is_table_end() const { return field<std::uint16_t>(0) == TABLE_END; }
};

// A keyword or switch name: its full length, its shortest accepted abbreviation (0: the full length
// only), then its characters in upper case.
class KeywordName : public RecordView {
 public:
  static constexpr std::uint16_t largest = 2 + 255;  // the longest name's record
  KeywordName(Memory& memory, Far at) : RecordView(memory, at, largest) {}

  FieldRef<std::uint8_t> full_length() const { return field<std::uint8_t>(0); }
  FieldRef<std::uint8_t> shortest_abbreviation() const { return field<std::uint8_t>(1); }
  FieldRef<std::uint8_t> character(std::uint8_t index) const {
    return field<std::uint8_t>(static_cast<std::uint16_t>(2 + index));
  }
};

// The 4 bytes before each value under OPT_HEADER.
class ValueHeader : public RecordView {
 public:
  static constexpr std::uint16_t size = 4;
  ValueHeader(Memory& memory, Far at) : RecordView(memory, at, size) {}

  FieldRef<std::uint8_t> occurrence() const { return field<std::uint8_t>(0); }  // 1 for the first
  FieldRef<std::uint8_t> length() const { return field<std::uint8_t>(1); }      // bytes of the slot
  FieldRef<std::uint8_t> type() const { return field<std::uint8_t>(2); }      // 0 empty; +VT_QUOTED
  FieldRef<std::uint8_t> reserved() const { return field<std::uint8_t>(3); }  // always 0
};

}  // namespace attrbyte::parser
