// Parses "NAME=value" against a one-row table laid out by the installed table builder, and prints
// what was stored, read back through the installed result readers.
#include <cstdio>
#include <string>

#include "attrbyte_version.hpp"
#include "decimal/decimal.hpp"
#include "parser/parser.hpp"
#include "parser/results.hpp"
#include "parser/table_builder.hpp"

// Returns 1 when the table is refused or the parse fails, and 0 otherwise; a wrong width shows in
// the printed line alone, not in the exit status.
int main() {
  using namespace attrbyte;
  using namespace attrbyte::parser;
  constexpr Parameter params[] = {
      {.kind = ParamKind::keyword,
       .name = "WIDTH",
       .shortest = 1,
       .length = 2,
       .types = VT_DECIMAL},
  };
  // 640 is 0x0280, so the value needs both bytes of the row's length of 2.
  const std::string text = "width=640";
  constexpr std::uint16_t text_at = 0x0300;
  const TableDescription description{.params = params,
                                     .text_offset = text_at,
                                     .text_length = static_cast<std::uint16_t>(text.size())};
  Memory memory;
  const std::uint16_t ds = 0x1000;
  const TableBuild built = build_table(memory, ds, description, 0x0000);
  // The text is written at text_at after the build, so a table reaching beyond that offset would
  // be overwritten; one that ends exactly there is accepted.
  if (built.failed() || built.end > text_at) {
    std::printf("refused: %s\n", built.reason());
    return 1;
  }
  memory.write_bytes(Far{ds, text_at}, text);
  Parser parser(memory, ds);
  const Outcome outcome = parser.parse_parameters(built.request);
  const ParseResult result = parse_result(parser.request_at(built.request));
  std::printf("attrbyte %s: result %u, width %u\n", attrbyte::version, result.result,
              static_cast<unsigned>(number_value(parser.descriptor_at(built.row(0))).value_or(0)));
  return outcome.failed() ? 1 : 0;
}
