#include "command/attribute_command.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "parser/table_builder.hpp"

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

// The parameter table: the file name, the new attribute byte behind a ValueHeader, and the message
// switch, whose area keeps the 1 it holds at load unless the switch is given. The records lie at
// the offsets of Layout, which other code reads directly.
constexpr Parameter command_params[] = {
    {.kind = ParamKind::positional,
     .first = 1,
     .length = Layout::file_name_length,
     .types = VT_STRING,
     .options = OPT_ZERO_PAD,
     .area = Place::at(Layout::file_name)},
    {.kind = ParamKind::positional,
     .first = 2,
     .length = 1,
     .types = VT_HEX,
     .options = OPT_HEADER,
     .area = Place::at(Layout::attribute_value)},
    {.kind = ParamKind::switch_name,
     .name = "MSG",
     .shortest = 1,
     .length = 1,
     .types = VT_STRING,
     .options = OPT_KEEP_CONTENTS,
     .area = Place::at(Layout::message_switch),
     .preset = "\x01"},
};
constexpr TableDescription command_table{.params = command_params,
                                         .request = Place::at(Layout::request),
                                         .table = Place::at(Layout::table),
                                         .names = Place::at(Layout::msg_name)};
constexpr std::size_t FILE_NAME_ROW = 0;
constexpr std::size_t ATTRIBUTE_ROW = 1;
constexpr std::size_t SWITCH_ROW = 2;
static_assert(!plan_table(command_table, Layout::request).failed());
static_assert(plan_table(command_table, Layout::request).end <= Layout::attribute_names,
              "the table's records run into the attribute names");
static_assert(locate(command_table, Layout::request, FILE_NAME_ROW).output == Layout::file_name);
static_assert(locate(command_table, Layout::request, ATTRIBUTE_ROW).output ==
              Layout::attribute_value);
static_assert(locate(command_table, Layout::request, SWITCH_ROW).output == Layout::message_switch);

// Where the "XX" of a message lies.
std::uint16_t xx_of(std::uint16_t message, std::string_view text) {
  return static_cast<std::uint16_t>(message + text.find("XX"));
}

// The data area as a loader finds it in the program's file: the request, the table, the name and
// the output areas as the table builder lays them out (it cannot refuse them: checked above), the
// attribute names, the digits and the messages, every other byte 00h. file_name's 64th byte stays
// 00h: the parse never writes it.
using DataImage = std::array<std::uint8_t, Layout::end>;

constexpr void put_text(DataImage& image, std::uint16_t at, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    image[at + i] = static_cast<std::uint8_t>(text[i]);
}

constexpr DataImage make_data_image() {
  DataImage image{};
  (void)emit_table(command_table, Layout::request, image);
  for (std::size_t i = 0; i < attribute_name_rows.size(); ++i) {
    const std::uint16_t at =
        static_cast<std::uint16_t>(Layout::attribute_names + NAME_ROW_SIZE * i);
    image[at] = attribute_name_rows[i].mask;
    put_text(image, static_cast<std::uint16_t>(at + 1), attribute_name_rows[i].text);
  }
  put_text(image, Layout::hex_digits, "0123456789ABCDEF");
  put_text(image, Layout::input_error, input_error_text);
  put_text(image, Layout::display_error, display_error_text);
  put_text(image, Layout::update_error, update_error_text);
  put_text(image, Layout::current_attribute, current_attribute_text);
  put_text(image, Layout::new_attribute, new_attribute_text);
  return image;
}
constexpr DataImage data_image = make_data_image();
// A parse over this image begins afresh (see ParseMemo): its request's control word (at 8,
// little-endian) has no CTL_CONTINUE.
static_assert(((data_image[Layout::request + 8] | data_image[Layout::request + 9] << 8) &
               CTL_CONTINUE) == 0);

}  // namespace

AttributeCommand::AttributeCommand(Memory& memory, DosServices& dos, std::uint16_t data_segment,
                                   std::uint16_t psp_segment)
    : memory_(&memory),
      dos_(&dos),
      data_segment_(data_segment),
      psp_segment_(psp_segment),
      parser_(memory, data_segment) {}

void AttributeCommand::load() {
  memory_->write_bytes(data(0), data_image);
}

Outcome AttributeCommand::parse_tail() {
  const ParseRequest r = request();
  r.table() = Layout::table;
  r.text_offset() = PSP_TAIL;
  r.text_segment() = psp_segment_;
  r.text_length() = memory_->byte(Far{psp_segment_, PSP_TAIL_LENGTH});
  return parser_.parse_parameters(Layout::request);
}

Outcome AttributeCommand::parse_or_reuse() {
  if (memo_ == nullptr) return parse_tail();
  const auto tail = memory_->run(Far{psp_segment_, PSP_TAIL_LENGTH}, ParseMemo::TAIL_BYTES);
  const auto area = memory_->run(data(0), Layout::end);
  // The data area as laid out: its request asks for no continued parse, its table reads and
  // writes only the places of Layout (checked where the table is declared).
  if (tail.empty() || area.empty() || !std::equal(area.begin(), area.end(), data_image.begin()))
    return parse_tail();
  ParseMemo& memo = *memo_;
  if (memo.kept_ && std::equal(tail.begin(), tail.end(), memo.tail_.begin())) {
    memory_->write_bytes(data(0), memo.after_);
    return Outcome{memo.code_};
  }
  memo.kept_ = false;
  std::copy(tail.begin(), tail.end(), memo.tail_.begin());
  const Outcome parsed = parse_tail();
  const auto after = memory_->run(data(0), Layout::end);
  std::copy(after.begin(), after.end(), memo.after_.begin());
  memo.code_ = parsed.code;
  memo.kept_ = true;
  return parsed;
}

int AttributeCommand::input_error() {
  print_line(Layout::input_error);
  return EXIT_INPUT_ERROR;
}

int AttributeCommand::attribute_command() {
  if (memory_->byte(Far{psp_segment_, PSP_TAIL_LENGTH}) == 0) return input_error();
  // The result code and the error column are not shown: every parse failure, PR_CONTINUE
  // included, is the same input error.
  if (parse_or_reuse().failed()) return input_error();
  if (memory_->byte(data(Layout::file_name)) == 0) return input_error();

  // The attribute's area as the store left it, read in place: a value is listed when its
  // header's occurrence is not 0 and its slot (the header's length) fits the one byte behind it.
  const ValueHeader attribute(*memory_, data(Layout::attribute_value));
  const bool attribute_given = attribute.occurrence() != 0 && attribute.length() <= 1;
  // An empty attribute value (",," or '') has a header with a nonzero length but no type: taken
  // as given, it would set the attribute byte to 00h and clear every bit the user did not
  // mention. It is refused instead, and nothing is changed.
  if (attribute_given && (attribute.type() & ~VT_QUOTED) == 0) return input_error();

  // The switch's one byte: 1 as loaded or after /MSG, 0 after /NOMSG.
  const bool messages = (memory_->byte(data(Layout::message_switch)) & 0x01) != 0;
  std::uint16_t message = 0;
  std::string_view text;
  if (!attribute_given) {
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
  // The line is read before it is displayed: displaying a character changes no memory.
  std::array<std::uint8_t, PRINT_LIMIT + 2> line;
  const std::uint32_t length = memory_->find(data(text), PRINT_LIMIT, 0);
  memory_->read_bytes(data(text), std::span<std::uint8_t>(line.data(), length));
  line[length] = 0x0D;
  line[length + 1] = 0x0A;
  dos_->display_characters(std::span<const std::uint8_t>(line.data(), length + 2));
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
