/*
 * Explains why the command's parser refused its input, from the tail, the result code and the
 * column it reports. When the arguments are known, the column is first carried over from the tail
 * to the arguments as typed, since the two can differ in length; otherwise the tail itself is
 * split into words. The word found there, and how many values stand before it, then select the
 * explanation.
 */
#include "program/reasons.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "parser/records.hpp"
#include "program/command_tail.hpp"
#include "program/options.hpp"

namespace attrbyte::program {

namespace {

// The word of a whole tail at `position` (0-based, the leading blank left out), or after it when
// the position is a delimiter; with the number of words before it that are no switch.
std::string_view tail_word(std::string_view text, std::size_t position, std::size_t& values) {
  values = 0;
  auto delimiter = [](char c) { return c == ' ' || c == '\t' || c == ','; };
  std::size_t start = 0;
  while (start < text.size()) {
    while (start < text.size() && delimiter(text[start]))
      ++start;
    std::size_t end = start;
    while (end < text.size() && !delimiter(text[end]))
      ++end;
    // The first word that ends beyond the position is taken, which also covers a position on a
    // delimiter: in "A.TXT 21", position 5 is the blank, the first word ends at 5 and is counted,
    // and "21" is returned with `values` 1.
    if (end > position && end > start) return text.substr(start, end - start);
    if (end > start && text[start] != '/') ++values;
    start = end;
  }
  return {};
}

std::string_view letter_name(char letter) {
  switch (std::toupper(static_cast<unsigned char>(letter))) {
    case 'R': return "read only";
    case 'H': return "hidden";
    case 'S': return "system";
    // Only A is left for this case, as as_changes() has already turned away other characters.
    default: return "archive";
  }
}

// "+R +H" and "read only and hidden" for "RH"; false when the word holds another character.
bool as_changes(std::string_view word, std::string& changes, std::string& names) {
  if (word.empty() || word.size() > 4) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(word[i])));
    // A word refused midway leaves `changes` and `names` partly filled, so they may be used only
    // after true.
    if (std::string_view("RHSA").find(c) == std::string_view::npos) return false;
    if (i != 0) {
      changes += ' ';
      // The last name is joined by "and", those before it by commas: "RHS" gives "read only,
      // hidden and system".
      names += i + 1 == word.size() ? " and " : ", ";
    }
    changes += '+';
    changes += c;
    names += letter_name(c);
  }
  return true;
}

// What is wrong with `word`, the `values`-th argument that is no switch (0 the file).
std::string what_is_wrong(std::string_view word, std::size_t values) {
  const std::string quoted = "'" + std::string(word) + "'";
  // The first test that fits gives the reason, so the order matters: switches come first, and the
  // general answers stand at the end.
  if (!word.empty() && word[0] == '/') {
    if (is_command_switch(word)) return "give one of /MSG and /NOMSG, once";
    return quoted + " is neither /MSG nor /NOMSG, and no file or directory of that name exists";
  }
  // The file counts as a value too: in "F 21 20", two stand before "20".
  if (values >= 2 && is_attribute_byte(word))
    return quoted + " is a second attribute: give one attribute byte";
  // The word is in the file's place, so none of the attribute explanations below applies.
  if (values == 0) return quoted + " was not understood";
  if (!hexadecimal_digits(word).empty())
    return quoted + " is more than one byte: a byte is 00 to FF";
  std::string changes, names;
  if (as_changes(word, changes, names))
    return quoted + " is no attribute byte: to set " + names + ", use " + changes;
  if (looks_like_another_tools_attribute(word))
    return quoted + " is no attribute byte; " + ATTRIBUTE_HINT;
  const char* several =
      "several files are given after changes (attrbyte +R FILE...), with --set=BYTE FILE... or "
      "with --format=line FILE...";
  if (values == 1)
    return quoted + " is no attribute byte (00 to FF in hexadecimal, e.g. 21); " + several;
  return quoted +
         " is one argument too many: the command takes FILE [ATTRIBUTE] [/MSG | /NOMSG]; " +
         several;
}

}  // namespace

std::size_t typed_column(std::span<const std::string> arguments, std::size_t file_arg,
                         const std::string& typed_file, std::size_t column, std::size_t& argument) {
  // Columns count from 1; a column of 0 is treated as the first.
  const std::size_t position = column == 0 ? 0 : column - 1;
  std::size_t tail_start = 0, typed_start = 0;
  for (argument = 0; argument < arguments.size(); ++argument) {
    // The argument's text in the tail: from tail_start up to the blank before the next one.
    const std::size_t tail_end =
        build_command_tail(arguments.first(argument + 1), file_arg).size() - 1;
    const std::string& typed = argument == file_arg ? typed_file : arguments[argument];
    if (position < tail_end) {
      const std::size_t shown = tail_end - tail_start;
      // A length that differs from the argument's own is put down to quotes added around it,
      // unless the argument came with its quotes.
      const bool quotes_added =
          shown != arguments[argument].size() && !is_dos_quoted(arguments[argument]);
      std::size_t offset = position - tail_start;
      // The opening quote shifts the text by one, so the quote and the first character both map to
      // offset 0.
      if (quotes_added) offset = offset == 0 ? 0 : offset - 1;
      return typed_start + std::min(offset, typed.size()) + 1;
    }
    // For "A.TXT 21", column 6 is this blank: `argument` moves on to 1 and the result is 7, where
    // "21" begins. After the last argument, the index becomes the number of arguments.
    if (position == tail_end) {  // the blank before the next argument
      ++argument;
      return typed_start + typed.size() + 2;
    }
    tail_start = tail_end + 1;
    typed_start += typed.size() + 1;
  }
  return typed_start + 1;
}

std::string input_error_reason(const InputError& e) {
  if (e.tail.empty()) return "no file given; try 'attrbyte --help'";
  if (e.result == parser::PR_CONTINUE)
    return "the command tail \"" + e.tail +
           "\" ends in the continuation mark ++, and no line follows";
  if (e.result == parser::PR_OK)
    return e.file_given ? "the attribute value is empty" : "no file given; try 'attrbyte --help'";
  std::string_view word;
  std::size_t values = 0;
  std::size_t column = e.column;
  if (e.arguments.empty()) {
    // The tail is not empty here, so its leading blank can be cut off; the column counts without
    // it.
    word = tail_word(std::string_view(e.tail).substr(1), column == 0 ? 0 : column - 1u, values);
  } else {
    std::size_t at = 0;
    column = typed_column(e.arguments, e.file_arg, e.typed_file, e.column, at);
    // An error past the last argument leaves `word` empty, and the whole tail is quoted instead.
    if (at < e.arguments.size()) {
      word = at == e.file_arg ? std::string_view(e.typed_file) : std::string_view(e.arguments[at]);
      // The file counts even when it begins with "/", and so does an empty argument, which must be
      // tested before its first character is read.
      for (std::size_t i = 0; i < at; ++i)
        values += i == e.file_arg || e.arguments[i].empty() || e.arguments[i][0] != '/' ? 1 : 0;
    }
  }
  const std::string code = std::string(" (") + parser::result_name(e.result) + " at column " +
                           std::to_string(column) + ")";
  if (word.empty()) return "the command tail \"" + e.tail + "\" was not understood" + code;
  return what_is_wrong(word, values) + code;
}

}  // namespace attrbyte::program
