// A second caller of the parameter parser, with a table of its own: a copy command.
//
//   [drive:] COPY=(FROM=source, TO=target) [COUNT=n] file... [/VERIFY | /NOVERIFY] [/QUIET]
//
// It reads the command from standard input, one line, and as many continuation lines as the text
// asks for with "++", and prints what the parser stored. It shows what the attribute command does
// not use: a leading prefix, a keyword with abbreviations, a keyword group in parentheses, a
// decimal value with a range, a repeatable positional value behind value headers, switches with
// their NO form, and the continuation protocol.
#include <cstdio>
#include <iostream>
#include <string>

#include "attrbyte_version.hpp"
#include "parser/parser.hpp"

namespace {

using namespace attrbyte;
using namespace attrbyte::parser;

// The caller's data segment and where everything lies in it.
constexpr std::uint16_t kData = 0x1000;
constexpr std::uint16_t kRequest = 0x0000;
constexpr std::uint16_t kTable = 0x0020;
constexpr std::uint16_t kNames = 0x0200;
constexpr std::uint16_t kDrive = 0x0300;   // 8 bytes
constexpr std::uint16_t kFrom = 0x0310;    // 40 bytes, zero-padded
constexpr std::uint16_t kTo = 0x0340;      // 40 bytes, zero-padded
constexpr std::uint16_t kCount = 0x0370;   // 1 byte: 0 to 255
constexpr std::uint16_t kVerify = 0x0378;  // 1 byte: the switch value
constexpr std::uint16_t kQuiet = 0x0379;
constexpr std::uint16_t kFiles = 0x0380;  // value headers and names, 200 bytes
constexpr std::uint16_t kFilesEnd = kFiles + 199;
constexpr std::uint16_t kText = 0x0500;
constexpr std::uint16_t kTextLength = 126;  // each line is padded to this; blanks do no harm

struct Row {
  std::uint8_t first, last;
  std::uint16_t output;
  std::uint8_t length, types;
  std::uint16_t options;
  const char* name;
  std::uint8_t shortest;
  std::uint16_t output_end;
};

// The table, as a caller writes it: rows in order, a group's members right after it. The first
// row that takes a name wins, so COUNT accepts no abbreviation that COPY would take first.
constexpr Row kRows[] = {
    {PREFIX_POSITION, 0, kDrive, 8, VT_STRING, 0, nullptr, 0, 0},  // "A:" before all else
    {0, 0, kTable + 3 * 24, 0, 0, OPT_GROUP, "COPY", 1, 0},        // COPY=, C=, CO=: rows 2, 3
    {0, 0, kFrom, 40, VT_STRING, OPT_ZERO_PAD, "FROM", 1, 0},      //   FROM=, F=
    {0, 0, kTo, 40, VT_STRING, OPT_ZERO_PAD, "TO", 1, 0},          //   TO=, T=
    {0, 0, kCount, 1, VT_DECIMAL, 0, "COUNT", 3, 0},               // COUNT=, COUN=, COU=
    {1, 9, kFiles, 12, VT_STRING,                                  // file...
     OPT_REPEATABLE | OPT_VARIABLE | OPT_HEADER, nullptr, 0, kFilesEnd},
    {0, 0, kVerify, 1, 0, OPT_SWITCH | OPT_KEEP_CONTENTS, "VERIFY", 1, 0},  // /V, /NOV
    {0, 0, kQuiet, 1, 0, OPT_SWITCH | OPT_KEEP_CONTENTS, "QUIET", 1, 0},
};

void lay_out(Memory& m) {
  std::uint16_t name_at = kNames;
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& r = kRows[i];
    const ParamDescriptor d(m, Far{kData, static_cast<std::uint16_t>(kTable + 24 * i)});
    d.first_position() = r.first;
    d.last_position() = r.last;
    d.output() = r.output;
    d.field_length() = r.length;
    d.accepted_types() = r.types;
    d.options() = r.options;
    d.output_end() = r.output_end;
    if (r.name != nullptr) {
      const std::string name = r.name;
      const KeywordName k(m, Far{kData, name_at});
      k.full_length() = static_cast<std::uint8_t>(name.size());
      k.shortest_abbreviation() = r.shortest;
      m.write_bytes(Far{kData, static_cast<std::uint16_t>(name_at + 2)}, name);
      d.name() = name_at;
      name_at = static_cast<std::uint16_t>(name_at + 2 + name.size());
    }
  }
  m.set_word(Far{kData, static_cast<std::uint16_t>(kTable + 24 * std::size(kRows))}, TABLE_END);
  // Defaults that the parse keeps, the areas being OPT_KEEP_CONTENTS: verify on, quiet off.
  m.set_byte(Far{kData, kVerify}, 1);
  m.set_byte(Far{kData, kQuiet}, 0);
}

// Writes one line over the text buffer, padded with blanks.
void put_line(Memory& m, std::string line) {
  line.resize(kTextLength, ' ');
  m.write_bytes(Far{kData, kText}, line);
}

std::string text_at(const Memory& m, std::uint16_t at, std::uint16_t length) {
  std::string s;
  for (std::uint16_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(m.byte(Far{kData, static_cast<std::uint16_t>(at + i)}));
    if (c == '\0') break;
    s.push_back(c);
  }
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}

void print_values(Memory& m, Parser& parser) {
  auto given = [&](std::size_t row) {
    return (parser.descriptor_at(static_cast<std::uint16_t>(kTable + 24 * row)).given() &
            GIVEN_VALUE) != 0;
  };
  if (given(0)) std::printf("drive: %s\n", text_at(m, kDrive, 8).c_str());
  if (given(2)) std::printf("from: %s\n", text_at(m, kFrom, 40).c_str());
  if (given(3)) std::printf("to: %s\n", text_at(m, kTo, 40).c_str());
  if (given(4)) std::printf("count: %u\n", m.byte(Far{kData, kCount}));
  // The file list: header, name, header, name, ..., ended by an occurrence number of 0 (or by the
  // end of the area when it is full).
  for (std::uint32_t at = kFiles; at + ValueHeader::size <= std::uint32_t{kFilesEnd} + 1;) {
    const ValueHeader h(m, Far{kData, static_cast<std::uint16_t>(at)});
    if (h.occurrence() == 0) break;
    const std::string name = text_at(m, static_cast<std::uint16_t>(at + 4), h.length());
    std::printf("file %u: %s%s\n", unsigned{h.occurrence()}, name.c_str(),
                (h.type() & VT_QUOTED) != 0 ? " (quoted)" : "");
    at += ValueHeader::size + h.length();
  }
  std::printf("verify: %s\n", m.byte(Far{kData, kVerify}) != 0 ? "on" : "off");
  std::printf("quiet: %s\n", m.byte(Far{kData, kQuiet}) != 0 ? "on" : "off");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--version") {
    std::printf("copy_example %s\n", attrbyte::version);
    return 0;
  }
  Memory memory;
  lay_out(memory);
  Parser parser(memory, kData);

  std::string line;
  if (!std::getline(std::cin, line)) return 2;
  put_line(memory, line);
  const ParseRequest request = parser.request_at(kRequest);
  request.table() = kTable;
  request.text_offset() = kText;
  request.text_segment() = 0;  // the caller's data segment
  request.text_length() = kTextLength;

  Outcome outcome = parser.parse_parameters(kRequest);
  while (outcome.code == PR_CONTINUE) {
    // CTL_CONTINUE is still set: the next line goes over the same buffer and the parse resumes.
    if (!std::getline(std::cin, line)) break;
    put_line(memory, line);
    outcome = parser.parse_parameters(kRequest);
  }
  std::printf("result: %s\n", result_name(outcome.code));
  if (outcome.failed()) std::printf("error_column: %u\n", unsigned{request.error_column()});
  std::printf("values_stored: %u\n", unsigned{request.values_stored()});
  print_values(memory, parser);
  return outcome.failed() ? 1 : 0;
}
