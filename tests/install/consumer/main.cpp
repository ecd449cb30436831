// Parses "NAME=value" against a one-row table and prints what was stored.
#include <cstdio>
#include <string>

#include "attrbyte_version.hpp"
#include "decimal/decimal.hpp"
#include "parser/parser.hpp"

int main() {
  using namespace attrbyte;
  using namespace attrbyte::parser;
  Memory memory;
  const std::uint16_t ds = 0x1000;
  const ParamDescriptor row(memory, Far{ds, 0x0100});
  row.output() = 0x0200;
  row.field_length() = 2;
  row.accepted_types() = VT_DECIMAL;
  row.name() = 0x0180;
  memory.write_bytes(Far{ds, 0x0180}, std::string("\x05\x01"
                                                  "WIDTH",
                                                  7));
  memory.set_word(Far{ds, 0x0100 + ParamDescriptor::size}, TABLE_END);
  const std::string text = "width=640";
  memory.write_bytes(Far{ds, 0x0300}, text);
  Parser parser(memory, ds);
  const ParseRequest request = parser.request_at(0x0000);
  request.table() = 0x0100;
  request.text_offset() = 0x0300;
  request.text_length() = static_cast<std::uint16_t>(text.size());
  const Outcome outcome = parser.parse_parameters(0x0000);
  std::printf("attrbyte %s: result %u, width %u\n", attrbyte::version, outcome.code,
              unsigned{memory.word(Far{ds, 0x0200})});
  return outcome.failed() ? 1 : 0;
}
