#include "program/runner.hpp"

#include <algorithm>
#include <string_view>

#include "program/command_tail.hpp"
#include "program/explain.hpp"
#include "program/placement.hpp"
#include "program/reasons.hpp"

namespace attrbyte::program {

using command::AttributeCommand;
using command::EXIT_DONE;
using command::EXIT_INPUT_ERROR;
using command::Layout;

namespace {

// Whether the file name of `tail` was a quoted text, so that it reached the command with the
// spelling typed: the same parse again, with a header on the file name's row, which records it.
storage::Spelling spelling_of(const std::string& tail) {
  Memory memory;
  class NoServices : public DosServices {
   public:
    AttributeReply get_attributes(const Memory&, Far) override { return {Outcome{1}, 0}; }
    Outcome set_attributes(const Memory&, Far, std::uint16_t) override { return Outcome{1}; }
    void display_character(std::uint8_t) override {}
  } services;
  if (!set_command_tail(memory, PSP_SEGMENT, tail)) return storage::Spelling::FOLDED;
  AttributeCommand probe(memory, services, DATA_SEGMENT, PSP_SEGMENT);
  probe.load();
  constexpr std::uint16_t area = Layout::end;  // free space behind the command's data
  const parser::ParamDescriptor row(memory, probe.data(Layout::table));
  row.output() = area;
  row.options() = static_cast<std::uint16_t>(row.options() | parser::OPT_HEADER);
  if (probe.parse_tail().failed()) return storage::Spelling::FOLDED;
  const parser::ValueHeader header(memory, probe.data(area));
  return header.occurrence() != 0 && (header.type() & parser::VT_QUOTED) != 0
             ? storage::Spelling::AS_TYPED
             : storage::Spelling::FOLDED;
}

// The command's table of attribute names: each row's mask and its text, blanks trimmed.
std::vector<std::pair<std::uint8_t, std::string>> attribute_name_rows(
    const Memory& m, const AttributeCommand& command) {
  std::vector<std::pair<std::uint8_t, std::string>> rows;
  constexpr std::uint16_t ROW = 20, ROWS = 6;  // a mask byte, 18 characters and a 00h
  for (std::uint16_t r = 0; r < ROWS; ++r) {
    const Far row = command.data(static_cast<std::uint16_t>(Layout::attribute_names + r * ROW));
    std::string text = read_asciiz(m, row + 1, ROW - 1);
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    rows.emplace_back(m.byte(row), std::move(text));
  }
  return rows;
}

// A file that was not found, typed with a backslash on the host's current drive (`typed`): how
// a host name that holds one is reached, since the backslash separated names.
std::string hinted(const std::string& reason, bool typed) {
  if (!typed || !reason.starts_with("no such")) return reason;
  return reason +
         "; a backslash separates names here: a host name that holds one is reached by "
         "--recursive, or by --files-from as a path that begins with / or ./";
}

}  // namespace

char separator_below(const std::string& root) {
  return split_drive(root).first != 0 || root.find('\\') != std::string::npos ? '\\' : '/';
}

std::string name_below(const std::string& directory, std::string_view name, char separator) {
  std::string path;
  name_below(path, directory, name, separator);
  return path;
}

void name_below(std::string& path, const std::string& directory, std::string_view name,
                char separator) {
  const char end = directory.empty() ? 0 : directory.back();
  const bool bare_drive = directory.size() == 2 && directory[1] == ':';
  path.clear();
  path.reserve(directory.size() + 1 + name.size());
  path += directory;
  if (end != '\\' && end != '/' && !bare_drive) path += separator;
  path += name;
}

bool is_host_name_path(std::string_view name) {
  return (name.starts_with('/') || name.starts_with("./")) && name.find('\\') != name.npos;
}

HeldEntry host_name_path(std::string_view name) {
  HeldEntry entry;
  entry.path.from_root = name.starts_with('/');
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/') continue;
    if (i > start)
      entry.path.components.emplace_back(name.substr(start, i - start));
    else if (i == name.size() && !entry.path.components.empty())
      entry.path.components.emplace_back(".");  // a separator at the end asks for a directory
    start = i + 1;
  }
  return entry;
}

void Runner::load(AttributeCommand& command) {
  const Far start{PSP_SEGMENT, 0};
  if (!loaded_.empty()) {
    memory_.write_bytes(start, loaded_);
    return;
  }
  memory_.fill(start, static_cast<std::uint32_t>(loaded_size), 0);
  command.load();
  const auto laid_out = memory_.bytes().subspan(start.linear(), loaded_size);
  loaded_.assign(laid_out.begin(), laid_out.end());
  name_rows_ = attribute_name_rows(memory_, command);
}

void Runner::print_result(const std::string& name, std::uint8_t stored, int status,
                          std::optional<std::uint8_t> old) {
  if (options_.format != OutputFormat::JSON) {
    name_.clear();
    append_printable(name_, name);
    line_.clear();
    if (old) {
      line_ += hex_byte(*old) + " -> ";
      append_line_result(line_, stored, name_);
    } else if (options_.format == OutputFormat::LETTERS) {
      append_letters_result(line_, stored, name_);
    } else {
      append_line_result(line_, stored, name_);
    }
    std::fwrite(line_.data(), 1, line_.size(), out_);
    return;
  }
  std::vector<std::string> names;
  for (const auto& [mask, text] : name_rows_)
    if ((mask & stored) != 0) names.push_back(text);
  std::fputs(json_result(name, stored, names, status, {}, old).c_str(), out_);
}

int Runner::show_walked(const HeldEntry& found, const std::string& shown) {
  const storage::AttributeResult now = dos_.get(found);
  if (name_rows_.empty()) {
    AttributeCommand command(memory_, dos_, DATA_SEGMENT, PSP_SEGMENT);
    load(command);
  }
  if (now.status.failed()) return failed(shown, command::EXIT_REFUSED, now.status.reason);
  if (options_.only && !options_.only->matches(now.attributes)) return EXIT_DONE;
  if (saving_)
    save_entry(shown, now);
  else
    print_result(shown, static_cast<std::uint8_t>(now.attributes), EXIT_DONE);
  return EXIT_DONE;
}

int Runner::run_in_place(std::vector<std::string>& arguments, std::size_t file_arg,
                         const std::string& shown, const RelativeChange& change,
                         const HeldEntry* held) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Only a list read with --files-from can give one: a path ends at its first NUL.
    if (argument.find('\0') != std::string::npos)
      return refuse_tail(shown, "a name holds a NUL byte, which no path can carry");
    // A list read with --files-from cuts a name there. A walk's names grow with the depth of the
    // tree, and what ends a walk that would not end is a loop (see walk()), never a length.
    if (!walking_ && argument.size() > NameReader::MAX_NAME)
      return refuse_tail(shown.substr(0, 64) + "...", "a name longer than " +
                                                          std::to_string(NameReader::MAX_NAME) +
                                                          " bytes, which no path can be");
    // The file's name reaches the command through a stand-in where a tail cannot carry it.
    if (i != file_arg && !tail_can_carry(argument))
      return refuse_tail(many_ ? shown : std::string(),
                         "an argument holds a tab, which a command tail cannot carry");
  }
  Placement placement;
  dos_.clear_current_directories();
  dos_.release();
  // A name typed with a backslash on the host's current drive (see hinted()).
  bool backslash_hint = false;
  bool held_now = false;  // the file's name is the stand-in of the entry held
  if (file_arg != NO_FILE_ARG) {
    std::string& name = arguments[file_arg];
    HeldEntry own;
    const HeldEntry* entry = held;
    if (entry == nullptr && listing_ && is_host_name_path(name)) {
      own = host_name_path(name);
      entry = &own;
    } else if (entry == nullptr && !tail_can_carry(name)) {
      dos_.resolve(name, own);
      entry = &own;
    } else if (entry == nullptr) {
      backslash_hint =
          !walking_ && split_drive(name).first == 0 && name.find('\\') != std::string::npos;
      // Kept where place_file_name() may rewrite it: a host path or a long one.
      std::string given;
      if (name.starts_with('/') || name.size() > Layout::file_name_length) given = name;
      placement = place_file_name(name);
      if (placement.refused) {  // its last component is longer than the command's file name
        placement = Placement{};
        name = given;
        dos_.resolve(name, own);
        entry = &own;
      } else if (placement.drive != 0 || !placement.work_from.empty()) {
        dos_.set_current_directory(placement.drive, placement.directory);
      }
    }
    if (entry != nullptr) {
      const std::string& stand_in = dos_.hold(*entry);
      held_now = true;
      // Only --explain tells them.
      if (options_.explain) {
        placement.stands_for = shown.empty() ? name : shown;
        placement.stand_in = stand_in;
      }
      name = stand_in;
    }
  }
  // A relative change is the byte it makes of the file's own, given as the command's attribute;
  // --only takes the file by its byte, and a dry run tells the byte before from the one after.
  std::optional<std::uint8_t> before;
  if ((!change.empty() || options_.only || options_.dry_run) && file_arg != NO_FILE_ARG &&
      !options_.tail) {
    const storage::AttributeResult now = held_now ? dos_.get_held() : dos_.get(arguments[file_arg]);
    if (now.status.failed()) {
      // A file whose byte cannot be read is never taken for one that matches; without a change
      // or a filter the command meets the failure itself, in its own words.
      if (!change.empty())
        return failed(shown, command::EXIT_REFUSED, hinted(now.status.reason, backslash_hint), true,
                      "UPDATE ATTRIBUTE BYTE ERROR\n");
      if (options_.only)
        return failed(shown, command::EXIT_REFUSED, hinted(now.status.reason, backslash_hint));
    } else {
      if (options_.only && !options_.only->matches(now.attributes)) return EXIT_DONE;
      before = static_cast<std::uint8_t>(now.attributes);
      if (!change.empty())
        arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(file_arg) + 1,
                         hex_byte(change.applied_to(now.attributes)));
    }
  }
  if (options_.tail)
    tail_ = *options_.tail;
  else
    build_command_tail(tail_, arguments, file_arg);
  const std::string& tail = tail_;
  // Each file finds the prefix and the data as a freshly loaded program does: the prefix zero and
  // the data as load() lays it out, copied after the first time as a loader copies an image.
  AttributeCommand& command = command_;
  load(command);
  if (!set_command_tail(memory_, PSP_SEGMENT, tail)) {
    // The prefix cannot hold it, and a shortened tail would name another file.
    return refuse_tail(
        many_ ? shown : std::string(),
        "the command tail is longer than " + std::to_string(PSP_TAIL_MAX) + " characters");
  }
  // Arguments reach the command with the spelling typed; a --tail name only when it was quoted.
  dos_.set_spelling(options_.tail ? spelling_of(tail) : storage::Spelling::AS_TYPED);

  if (options_.explain) return explain(command, memory_, tail, placement, dos_, out_);
  const int status = command.attribute_command();
  // Read only where a line or a reason needs it.
  if (status == EXIT_DONE && options_.format == OutputFormat::DOS && !options_.dry_run && !saving_)
    return status;
  const std::string name =
      shown.empty() ? read_asciiz(memory_, command.data(Layout::file_name), DOS_PATH_LIMIT) : shown;
  if (status == EXIT_INPUT_ERROR) {
    const parser::ParseRequest r = command.request();
    const bool file_given = memory_.byte(command.data(Layout::file_name)) != 0;
    const InputError error{r.result(),
                           r.error_column(),
                           file_given,
                           tail,
                           options_.tail ? std::span<const std::string>() : arguments,
                           file_arg,
                           shown};
    return failed(name, status, input_error_reason(error), many_);
  }
  // The command's line said what failed; the reason says why, beside the name as given.
  if (status == command::EXIT_REFUSED)
    return failed(name, status, hinted(dos_.last_reason(), backslash_hint));
  // The byte now stored: the one shown, or after a set the one read back (a directory's 10h).
  std::uint8_t stored = memory_.byte(command.data(Layout::attribute_byte));
  const bool was_set = memory_.byte(command.data(Layout::attribute_value + 1)) != 0;
  if (was_set) {
    const std::string passed =
        read_asciiz(memory_, command.data(Layout::file_name), DOS_PATH_LIMIT);
    const storage::AttributeResult back = dos_.get(passed);
    if (back.status.failed())
      return failed(name, command::EXIT_REFUSED,
                    "set, but cannot be read back: " + back.status.reason);
    stored = static_cast<std::uint8_t>(back.attributes);
  }
  if (saving_) {
    // The command's own get was the last: what it found only shown is no part of the byte.
    storage::AttributeResult now;
    now.attributes = stored;
    now.shown_only = dos_.last_shown_only();
    save_entry(name, now);
    return status;
  }
  // A dry run tells only what it would change, in the DOS form after the command's lines.
  if (options_.dry_run && was_set) {
    if (before && *before != stored) print_result(name, stored, status, before);
    return status;
  }
  if (options_.format == OutputFormat::DOS) return status;
  print_result(name, stored, status);
  return status;
}

}  // namespace attrbyte::program
