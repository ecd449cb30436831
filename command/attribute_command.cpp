#include "command/attribute_command.hpp"

#include <array>
#include <string_view>

namespace attrbyte::command {

namespace {

using namespace parser;

constexpr std::uint16_t PRINT_LIMIT = 79;  // characters of one line before its CR LF

struct AttributeName {
  std::uint8_t mask;
  std::string_view text;  // 18 characters, leading and trailing blanks included
};
// Bits 40h and 80h have no row and are never named.
constexpr std::array<AttributeName, 6> attribute_name_rows = {{
    {0x01, "    READ ONLY     "},
    {0x02, "    HIDDEN FILE   "},
    {0x04, "    SYSTEM FILE   "},
    {0x08, "    VOLUME LABEL  "},
    {0x10, "    SUB-DIRECTORY "},
    {0x20, "    ARCHIVE BIT ON"},
}};
constexpr std::uint16_t NAME_ROW_SIZE = 20;  // mask, 18 characters, 00h

// The messages, with their trailing blanks; each is stored with a terminating 00h.
constexpr std::string_view input_error_text = "INPUT PARAMETER ERROR ";
constexpr std::string_view display_error_text = "DISPLAY CURRENT ATTRIBUTE BYTE ERROR";
constexpr std::string_view update_error_text = "UPDATE ATTRIBUTE BYTE ERROR";
constexpr std::string_view current_attribute_text = "CURRENT ATTRIBUTE BYTE = XX ";
constexpr std::string_view new_attribute_text = "NEW ATTRIBUTE BYTE = XX ";

// Where the "XX" of a message lies.
std::uint16_t xx_of(std::uint16_t message, std::string_view text) {
  return static_cast<std::uint16_t>(message + text.find("XX"));
}

}  // namespace

AttributeCommand::AttributeCommand(Memory& memory, DosServices& dos, std::uint16_t data_segment,
                                   std::uint16_t psp_segment)
    : memory_(&memory),
      dos_(&dos),
      data_segment_(data_segment),
      psp_segment_(psp_segment),
      parser_(memory, data_segment) {}

void AttributeCommand::load() {
  Memory& m = *memory_;
  m.fill(data(0), Layout::end, 0);

  const ParseRequest r = request();
  r.table() = Layout::table;

  // The parameter table: the file name, the new attribute byte behind a ValueHeader,
  // and the message switch, whose area keeps the 1 it holds at load unless the switch is given.
  auto row = [&](int index, std::uint8_t first, std::uint16_t output, std::uint8_t length,
                 std::uint8_t types, std::uint16_t options, std::uint16_t name) {
    const ParamDescriptor d(m, data(static_cast<std::uint16_t>(Layout::table + 24 * index)));
    d.first_position() = first;
    d.output() = output;
    d.field_length() = length;
    d.accepted_types() = types;
    d.options() = options;
    d.name() = name;
  };
  row(0, 1, Layout::file_name, Layout::file_name_length, VT_STRING, OPT_ZERO_PAD, 0);
  row(1, 2, Layout::attribute_value, 1, VT_HEX, OPT_HEADER, 0);
  row(2, 0, Layout::message_switch, 1, VT_STRING, OPT_KEEP_CONTENTS | OPT_SWITCH, Layout::msg_name);
  m.set_word(data(Layout::table + 3 * ParamDescriptor::size), TABLE_END);

  const KeywordName msg(m, data(Layout::msg_name));
  msg.full_length() = 3;
  msg.shortest_abbreviation() = 1;
  m.write_bytes(data(Layout::msg_name + 2), "MSG");
  // file_name's 64th byte stays 00h: the parse never writes it.
  m.set_byte(data(Layout::message_switch), 1);

  for (std::size_t i = 0; i < attribute_name_rows.size(); ++i) {
    const std::uint16_t at =
        static_cast<std::uint16_t>(Layout::attribute_names + NAME_ROW_SIZE * i);
    m.set_byte(data(at), attribute_name_rows[i].mask);
    m.write_bytes(data(static_cast<std::uint16_t>(at + 1)), attribute_name_rows[i].text);
  }
  m.write_bytes(data(Layout::hex_digits), "0123456789ABCDEF");
  m.write_bytes(data(Layout::input_error), input_error_text);
  m.write_bytes(data(Layout::display_error), display_error_text);
  m.write_bytes(data(Layout::update_error), update_error_text);
  m.write_bytes(data(Layout::current_attribute), current_attribute_text);
  m.write_bytes(data(Layout::new_attribute), new_attribute_text);
}

Outcome AttributeCommand::parse_tail() {
  const ParseRequest r = request();
  r.table() = Layout::table;
  r.text_offset() = PSP_TAIL;
  r.text_segment() = psp_segment_;
  r.text_length() = memory_->byte(Far{psp_segment_, PSP_TAIL_LENGTH});
  return parser_.parse_parameters(Layout::request);
}

int AttributeCommand::input_error() {
  print_line(Layout::input_error);
  return EXIT_INPUT_ERROR;
}

int AttributeCommand::attribute_command() {
  if (memory_->byte(Far{psp_segment_, PSP_TAIL_LENGTH}) == 0) return input_error();
  // The result code and the error column are not shown: every parse failure, PR_CONTINUE
  // included, is the same input error.
  if (parse_tail().failed()) return input_error();
  if (memory_->byte(data(Layout::file_name)) == 0) return input_error();

  const ValueHeader header(*memory_, data(Layout::attribute_value));
  // An empty attribute value (",," or '') has a header with a nonzero length but no type: taken
  // as given, it would set the attribute byte to 00h and clear every bit the user did not
  // mention. It is refused instead, and nothing is changed.
  if (header.occurrence() != 0 && (header.type() & ~VT_QUOTED) == 0) return input_error();

  const bool messages = (memory_->byte(data(Layout::message_switch)) & 0x01) != 0;
  std::uint16_t message = 0;
  std::string_view text;
  if (header.length() == 0) {
    const AttributeReply reply = dos_->get_attributes(*memory_, data(Layout::file_name));
    if (reply.outcome.failed()) {
      print_line(Layout::display_error);
      return EXIT_REFUSED;
    }
    memory_->set_byte(data(Layout::attribute_byte), static_cast<std::uint8_t>(reply.attributes));
    message = Layout::current_attribute;
    text = current_attribute_text;
  } else {
    const std::uint16_t attributes = memory_->byte(data(Layout::attribute_byte));  // high byte 0
    if (dos_->set_attributes(*memory_, data(Layout::file_name), attributes).failed()) {
      print_line(Layout::update_error);
      return EXIT_REFUSED;
    }
    message = Layout::new_attribute;
    text = new_attribute_text;
  }
  if (messages) {
    format_hex(1, Layout::attribute_byte, xx_of(message, text));  // over the "XX", in place
    print_line(message);
    print_attribute_names();
  }
  return EXIT_DONE;
}

void AttributeCommand::format_hex(std::uint16_t count, std::uint16_t source,
                                  std::uint16_t destination) {
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint8_t byte = memory_->byte(data(static_cast<std::uint16_t>(source + i)));
    const Far out = data(static_cast<std::uint16_t>(destination + 2 * i));
    memory_->set_byte(
        out, memory_->byte(data(static_cast<std::uint16_t>(Layout::hex_digits + (byte >> 4)))));
    memory_->set_byte(
        out + 1,
        memory_->byte(data(static_cast<std::uint16_t>(Layout::hex_digits + (byte & 0x0F)))));
  }
}

void AttributeCommand::print_line(std::uint16_t text) {
  for (std::uint16_t i = 0; i < PRINT_LIMIT; ++i) {
    const std::uint8_t c = memory_->byte(data(static_cast<std::uint16_t>(text + i)));
    if (c == 0) break;
    dos_->display_character(c);
  }
  dos_->display_character(0x0D);
  dos_->display_character(0x0A);
}

void AttributeCommand::print_attribute_names() {
  const std::uint8_t attributes = memory_->byte(data(Layout::attribute_byte));
  for (std::size_t i = 0; i < attribute_name_rows.size(); ++i) {
    const std::uint16_t at =
        static_cast<std::uint16_t>(Layout::attribute_names + NAME_ROW_SIZE * i);
    if ((memory_->byte(data(at)) & attributes) != 0) print_line(static_cast<std::uint16_t>(at + 1));
  }
}

}  // namespace attrbyte::command
