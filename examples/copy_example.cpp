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
#include "parser/results.hpp"
#include "parser/table_builder.hpp"

namespace {

using namespace attrbyte;
using namespace attrbyte::parser;

// The caller's data segment; the builder lays the request, the table, the names and the output
// areas out from its start, and the text buffer lies behind them.
constexpr std::uint16_t kData = 0x1000;
constexpr std::uint16_t kText = 0x0500;
constexpr std::uint16_t kTextLength = 126;  // each line is padded to this; blanks do no harm

// The table, as the builder takes it: rows in order, a group's members right after it. The first
// row that takes a name wins, so COUNT accepts no abbreviation that COPY would take first.
enum Row : std::uint8_t { DRIVE, COPY, FROM, TO, COUNT, FILES, VERIFY, QUIET };
constexpr Parameter kParams[] = {
    {.kind = ParamKind::prefix, .length = 8, .types = VT_STRING},  // "A:" before all else
    {.kind = ParamKind::keyword_group, .name = "COPY", .shortest = 1, .members = 2},  // C=, CO=
    {.kind = ParamKind::keyword,                                                      // FROM=, F=
     .name = "FROM",
     .shortest = 1,
     .length = 40,
     .types = VT_STRING,
     .options = OPT_ZERO_PAD},
    {.kind = ParamKind::keyword,  // TO=, T=
     .name = "TO",
     .shortest = 1,
     .length = 40,
     .types = VT_STRING,
     .options = OPT_ZERO_PAD},
    {.kind = ParamKind::keyword, .name = "COUNT", .shortest = 3, .length = 1, .types = VT_DECIMAL},
    {.kind = ParamKind::positional,  // file...: value headers and names, 200 bytes
     .first = 1,
     .last = 9,
     .length = 12,
     .types = VT_STRING,
     .options = OPT_REPEATABLE | OPT_VARIABLE | OPT_HEADER,
     .area_size = 200},
    // Defaults that the parse keeps, the areas being OPT_KEEP_CONTENTS: verify on, quiet off.
    {.kind = ParamKind::switch_name,  // /V, /NOV
     .name = "VERIFY",
     .shortest = 1,
     .length = 1,
     .options = OPT_KEEP_CONTENTS,
     .preset = "\x01"},
    {.kind = ParamKind::switch_name,
     .name = "QUIET",
     .shortest = 1,
     .length = 1,
     .options = OPT_KEEP_CONTENTS,
     .preset = std::string_view("\0", 1)},
};
constexpr TableDescription kTable{.params = kParams,
                                  .text_offset = kText,
                                  .text_segment = 0,  // the caller's data segment
                                  .text_length = kTextLength};
static_assert(!plan_table(kTable, 0).failed() && plan_table(kTable, 0).end <= kText);

// Writes one line over the text buffer, padded with blanks.
void put_line(Memory& m, std::string line) {
  line.resize(kTextLength, ' ');
  m.write_bytes(Far{kData, kText}, line);
}

void print_values(Parser& parser, const TableBuild& built) {
  auto row = [&](Row r) { return parser.descriptor_at(built.row(r)); };
  auto text = [&](Row r) { return std::string(string_value(row(r))->view()); };
  if (given(row(DRIVE))) std::printf("drive: %s\n", text(DRIVE).c_str());
  if (given(row(FROM))) std::printf("from: %s\n", text(FROM).c_str());
  if (given(row(TO))) std::printf("to: %s\n", text(TO).c_str());
  if (given(row(COUNT)))
    std::printf("count: %u\n", static_cast<unsigned>(number_value(row(COUNT)).value_or(0)));
  // The file list: header, name, header, name, ..., up to an occurrence number of 0 or the end of
  // the area.
  for (const StoredValue v : ValueList(row(FILES)))
    std::printf("file %u: %s%s\n", unsigned{v.occurrence},
                std::string(v.text(row(FILES)).view()).c_str(),
                (v.type & VT_QUOTED) != 0 ? " (quoted)" : "");
  std::printf("verify: %s\n", number_value(row(VERIFY)).value_or(0) != 0 ? "on" : "off");
  std::printf("quiet: %s\n", number_value(row(QUIET)).value_or(0) != 0 ? "on" : "off");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--version") {
    std::printf("copy_example %s\n", attrbyte::version);
    return 0;
  }
  Memory memory;
  const TableBuild built = build_table(memory, kData, kTable, 0);
  if (built.failed()) {
    std::fprintf(stderr, "copy_example: %s\n", built.reason());
    return 2;
  }
  Parser parser(memory, kData);

  std::string line;
  if (!std::getline(std::cin, line)) return 2;
  put_line(memory, line);
  Outcome outcome = parser.parse_parameters(built.request);
  while (outcome.code == PR_CONTINUE) {
    // CTL_CONTINUE is still set: the next line goes over the same buffer and the parse resumes.
    if (!std::getline(std::cin, line)) break;
    put_line(memory, line);
    outcome = parser.parse_parameters(built.request);
  }
  const ParseResult result = parse_result(parser.request_at(built.request));
  std::printf("result: %s\n", result_name(result.result));
  if (result.failed()) std::printf("error_column: %u\n", unsigned{result.error_column});
  std::printf("values_stored: %u\n", unsigned{result.values_stored});
  print_values(parser, built);
  return outcome.failed() ? 1 : 0;
}
