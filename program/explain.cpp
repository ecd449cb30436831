/*
 * Shows how a command tail parses without carrying the command out: parse_tail() runs first, then
 * the request and the memory areas it leaves are printed as labelled lines. HostDos is asked last,
 * and only when the parse succeeded and gave a name, where that file's attributes are kept. The
 * exit status follows the parse alone, so an unmapped drive shows in the text and not in the
 * status.
 */
#include "program/explain.hpp"

#include "parser/records.hpp"
#include "program/printable.hpp"

namespace attrbyte::program {

using command::AttributeCommand;
using command::EXIT_DONE;
using command::EXIT_INPUT_ERROR;
using command::Layout;

namespace {

void print_bytes(std::FILE* out, const char* label, const Memory& m, Far at, std::uint16_t count) {
  std::fprintf(out, "%s:", label);
  for (std::uint16_t i = 0; i < count; ++i)
    std::fprintf(out, " %02X", m.byte(at + i));
  std::fputc('\n', out);
}

}  // namespace

int explain(AttributeCommand& command, const Memory& m, const std::string& tail,
            const Placement& placement, HostDos& dos, std::FILE* out) {
  // The parse has to run before request() and the memory dumps below, which show what it left.
  const Outcome outcome = command.parse_tail();
  const parser::ParseRequest r = command.request();
  // For an error in column 3 the caret line starts with 6 + 3 - 1 = 8 spaces, which puts the caret
  // under the third character of the printed tail.
  std::fprintf(out, "tail: %s\n", printable(tail).c_str());
  // A caret under the column, for a person: "tail: " is 6 characters wide.
  if (outcome.failed()) std::fprintf(out, "%*s^\n", static_cast<int>(6 + r.error_column() - 1), "");
  if (!placement.stand_in.empty())
    std::fprintf(out, "stand-in: %s for %s\n", printable(placement.stand_in).c_str(),
                 printable(placement.stands_for).c_str());
  if (!placement.work_from.empty())
    std::fprintf(out, "directory: %s\n", printable(placement.work_from).c_str());
  if (placement.drive != 0) {
    std::string directory = std::string{placement.drive, ':'};
    for (const std::string& c : placement.directory.components)
      directory += "\\" + c;
    // A root has no components and gets its backslash here, as in "C:\". The joined temporary
    // string lives until fprintf returns, so its c_str() stays valid for the call.
    std::fprintf(
        out, "directory: %s\n",
        placement.directory.components.empty() ? (directory + "\\").c_str() : directory.c_str());
  }
  std::fprintf(out, "result: %u %s\n", outcome.code, parser::result_name(outcome.code));
  if (outcome.failed()) std::fprintf(out, "error_column: %u\n", unsigned{r.error_column()});
  std::fprintf(out, "values_stored: %u\n", unsigned{r.values_stored()});
  print_bytes(out, "file_name", m, command.data(Layout::file_name), Layout::file_name_length);
  print_bytes(out, "attribute_value", m, command.data(Layout::attribute_value), 5);
  print_bytes(out, "message_switch", m, command.data(Layout::message_switch), 1);
  // The file is looked up to tell which store it uses; nothing of it is read or written.
  const std::string name = read_asciiz(m, command.data(Layout::file_name), DOS_PATH_LIMIT);
  if (!outcome.failed() && !name.empty()) {
    const std::string where = dos.attributes_in(name);
    if (!where.empty()) std::fprintf(out, "attributes in: %s\n", printable(where).c_str());
  }
  return outcome.failed() ? EXIT_INPUT_ERROR : EXIT_DONE;
}

}  // namespace attrbyte::program
