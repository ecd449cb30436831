/*
 * Puts a described table into machine memory by walking the layout twice, first to check it, then
 * to store its bytes.
 */
#include "parser/table_builder.hpp"

namespace attrbyte::parser {

TableBuild build_table(Memory& memory, std::uint16_t data_segment,
                       const TableDescription& description, std::uint16_t start) {
  const TableBuild planned = plan_table(description, start);
  if (planned.failed()) return planned;
  struct MemorySink {
    Memory* memory;
    std::uint16_t segment;
    void put(std::uint16_t at, std::uint8_t value) const {
      memory->set_byte(Far{segment, at}, value);
    }
  } sink{&memory, data_segment};
  // This walk zeroes the whole range before filling records, so a byte may be set twice.
  return detail::lay_out(description, start, sink);
}

}  // namespace attrbyte::parser
