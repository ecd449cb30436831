/*
 * Runs the attribute command from host arguments to exit status. The leading options are parsed
 * first, and help or version ends the run there. Otherwise the remaining arguments, or the text of
 * --tail, become a command tail that is placed in a simulated program prefix, the drives are
 * attached to the DOS services, and the command is loaded. It then either explains its parse or
 * carries out the request. Errors found before the command runs share its input error status, with
 * the reason on stderr.
 */
#include "host/program.hpp"

#include <sys/stat.h>

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "attrbyte_version.hpp"
#include "command/attribute_command.hpp"
#include "host/command_tail.hpp"
#include "host/console.hpp"
#include "host/host_dos.hpp"
#include "storage/fat/fat_volume.hpp"
#include "storage/host/host_directory.hpp"

namespace attrbyte::host {

namespace {

using command::AttributeCommand;
using command::EXIT_DONE;
using command::EXIT_INPUT_ERROR;
using command::Layout;

// Where the program lies in machine memory: its prefix, then its data.
constexpr std::uint16_t PSP_SEGMENT = 0x0800;
// 10h paragraphs, or 256 bytes, above the prefix: linear 8100h against 8000h. That is the size of
// a program segment prefix, so the data begins right behind it.
constexpr std::uint16_t DATA_SEGMENT = 0x0810;

// Printed on stderr after an option error and on stdout ahead of HELP.
constexpr char USAGE[] =
    "Usage: attrbyte [--drive X=PATH]... [--tail=TEXT] [--explain] [--help] [--version] [--]\n"
    "                [filespec] [attribute] [/MSG | /NOMSG]\n";

// Begins with a blank line because it follows USAGE directly.
constexpr char HELP[] =
    "\n"
    "Shows the DOS attribute byte of one file, or sets it to ATTRIBUTE, one byte in hexadecimal\n"
    "(21, 2, 20H). /NOMSG (or /NOM, /NOMS) turns the descriptive lines off; /MSG turns them on.\n"
    "\n"
    "Attribute bits:\n"
    "  01  read only        08  volume label     40, 80  never named\n"
    "  02  hidden file      10  sub-directory\n"
    "  04  system file      20  archive\n"
    "\n"
    "Host files keep their DOS attributes in the extended attribute user.DOSATTRIB, the way a\n"
    "Samba file server stores them, so Samba clients see what is set here; POSIX permissions are\n"
    "never changed. Only 01, 02, 04 and 20 can be set on a host file.\n"
    "\n"
    "Options:\n"
    "  --drive X=PATH  map drive letter X to the host directory PATH, or to the FAT disk image\n"
    "                  or block device PATH (PATH@N: its partition N, 1 to 4)\n"
    "  --tail=TEXT     use TEXT, byte for byte, as the whole command tail\n"
    "  --explain       show how the command tail is parsed; touch no file\n"
    "  --help          show this help\n"
    "  --version       show the version\n"
    "  --              end of the options\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  the operating system refused (DISPLAY ... ERROR, UPDATE ... ERROR)\n"
    "  2  the command line was not understood (INPUT PARAMETER ERROR)\n";

// Filled in while the options are parsed; run_program builds the volume from it later.
struct DriveSpec {
  std::string path;   // a host directory, or an image file or block device
  bool image = false;
  int partition = 0;  // of an image: 0 for the bare volume or the first FAT partition
};

// `tail` is optional so that an empty --tail= differs from no --tail at all. A tail and a
// non-empty `rest` exclude each other.
struct Options {
  std::map<char, DriveSpec> drives;
  std::optional<std::string> tail;
  bool explain = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> rest;  // the command's own arguments
};

// Maps a drive to a host directory, or to an image file or block device ("PATH@N" for its
// partition N); returns an error message, or nothing.
std::optional<std::string> map_drive(char letter, const std::string& path,
                                     std::map<char, DriveSpec>& drives) {
  const std::string drive = std::string("--drive ") + letter + "=" + path;
  struct stat st {};
  std::string file = path;
  int partition = 0;
  // The whole path is tried first, so an existing file whose own name ends in @2 is taken as that
  // file.
  if (::stat(path.c_str(), &st) != 0) {
    // Exactly one digit may follow the last '@': disk.img@2 gives disk.img and partition 2, while
    // disk.img@12 is refused.
    const std::size_t at = path.rfind('@');
    if (at == std::string::npos || at + 2 != path.size() || path[at + 1] < '1' ||
        path[at + 1] > '4')
      return drive + ": no such directory, image or block device";
    file = path.substr(0, at);
    partition = path[at + 1] - '0';
    if (::stat(file.c_str(), &st) != 0) return drive + ": no such image or block device";
    if (S_ISDIR(st.st_mode)) return drive + ": a directory has no partitions";
  }
  // `st` now describes `file`, with any partition suffix removed.
  if (S_ISDIR(st.st_mode)) {
    drives[letter] = DriveSpec{path, false, 0};
  } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    drives[letter] = DriveSpec{file, true, partition};
  } else {
    return drive + ": not a directory, an image or a block device";
  }
  return std::nullopt;
}

// Parses the leading host options; returns an error message, or nothing.
std::optional<std::string> parse_options(std::span<const std::string> arguments, Options& o) {
  // Options end at the first argument that does not begin with "--", so a later one that does
  // belongs to the command.
  std::size_t i = 0;
  // Takes the value after '=' or, failing that, the whole next argument. `i` is captured by
  // reference and moved on, so the loop does not read that value as an option.
  auto value = [&](std::string_view option, const std::string& argument,
                   std::string& out) -> std::optional<std::string> {
    if (argument.size() > option.size() && argument[option.size()] == '=') {
      out = argument.substr(option.size() + 1);
      return std::nullopt;
    }
    if (i + 1 >= arguments.size()) return "option '" + std::string(option) + "' needs a value";
    out = arguments[++i];
    return std::nullopt;
  };
  // Accepts the bare option or the option followed by '=', so --tailor is not taken for --tail.
  auto is = [](const std::string& argument, std::string_view option) {
    return argument == option ||
           (argument.size() > option.size() && argument.compare(0, option.size(), option) == 0 &&
            argument[option.size()] == '=');
  };
  for (; i < arguments.size() && arguments[i].rfind("--", 0) == 0; ++i) {
    const std::string& a = arguments[i];
    if (a == "--") {
      // The break skips the loop's own increment; without this step "--" would be passed to the
      // command.
      ++i;
      break;
    }
    if (a == "--help") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--explain") {
      o.explain = true;
    } else if (is(a, "--tail")) {
      std::string text;
      if (auto error = value("--tail", a, text)) return error;
      o.tail = text;
    } else if (is(a, "--drive")) {
      std::string mapping;
      if (auto error = value("--drive", a, mapping)) return error;
      // toupper is defined only for unsigned char values and EOF, hence the inner cast. An empty
      // mapping gives 0, which the range test below refuses.
      const char letter =
          mapping.empty() ? 0
                          : static_cast<char>(std::toupper(static_cast<unsigned char>(mapping[0])));
      // The length is tested before the second character is read; it also refuses X= with no path.
      if (mapping.size() < 3 || mapping[1] != '=' || letter < 'A' || letter > 'Z')
        return "--drive wants X=PATH, not '" + mapping + "'";
      // The letter is already upper case, so a=DIR1 and A=DIR2 collide here.
      if (o.drives.count(letter) != 0) return std::string("drive ") + letter + ": is mapped twice";
      if (auto error = map_drive(letter, mapping.substr(2), o.drives)) return error;
    } else {
      return "unknown option '" + a + "'";
    }
  }
  o.rest.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  // Holds for an empty --tail= as well, since only its presence is tested.
  if (o.tail && !o.rest.empty())
    return "--tail takes the whole command tail: no arguments after it";
  return std::nullopt;
}

void print_bytes(std::FILE* out, const char* label, const Memory& m, Far at, std::uint16_t count) {
  std::fprintf(out, "%s:", label);
  for (std::uint16_t i = 0; i < count; ++i)
    std::fprintf(out, " %02X", m.byte(at + i));
  std::fputc('\n', out);
}

// Prints the parser's result and the data fields it fills, in a fixed order of labelled lines.
// Only parse_tail is called on the command here, not attribute_command, so no attribute is read or
// set.
int explain(AttributeCommand& command, const Memory& m, const std::string& tail, std::FILE* out) {
  const Outcome outcome = command.parse_tail();
  const parser::ParseRequest r = command.request();
  std::fprintf(out, "tail: %s\n", tail.c_str());
  std::fprintf(out, "result: %u %s\n", outcome.code, parser::result_name(outcome.code));
  if (outcome.failed()) std::fprintf(out, "error_column: %u\n", unsigned{r.error_column()});
  std::fprintf(out, "values_stored: %u\n", unsigned{r.values_stored()});
  print_bytes(out, "file_name", m, command.data(Layout::file_name), Layout::file_name_length);
  print_bytes(out, "attribute_value", m, command.data(Layout::attribute_value), 5);
  print_bytes(out, "message_switch", m, command.data(Layout::message_switch), 1);
  // Columns count from 1: for column 3 the width is 6 + 3 - 1 = 8 blanks, which puts the caret in
  // the ninth place, where the third character of the tail stands.
  if (outcome.failed()) {
    // A caret under the column, for a person: "tail: " is 6 characters wide.
    std::fprintf(out, "%*s^\n", static_cast<int>(6 + r.error_column() - 1), "");
  }
  return outcome.failed() ? EXIT_INPUT_ERROR : EXIT_DONE;
}

}  // namespace

// The steps run in a fixed order. Options are parsed to the end before help or version is
// answered, so a bad option after --help still gives the input error. With both given, help wins.
int run_program(std::span<const std::string> arguments, std::FILE* out, std::FILE* err) {
  Options options;
  if (const auto error = parse_options(arguments, options)) {
    std::fprintf(err, "attrbyte: %s\n%sTry 'attrbyte --help'.\n", error->c_str(), USAGE);
    return EXIT_INPUT_ERROR;
  }
  if (options.help) {
    std::fprintf(out, "%s%s", USAGE, HELP);
    return EXIT_DONE;
  }
  if (options.version) {
    std::fprintf(out, "attrbyte %s\n", attrbyte::version);
    return EXIT_DONE;
  }
  // A tail that cannot be passed as it is: the command's input error, and the reason on stderr.
  auto refuse_tail = [&](const std::string& reason) {
    // The two streams stay apart: `out` gets the fixed message, `err` the explanation.
    std::fprintf(err, "attrbyte: %s\n", reason.c_str());
    std::fputs("INPUT PARAMETER ERROR \n", out);
    return EXIT_INPUT_ERROR;
  };
  // Only separate arguments are checked; the text of --tail is passed on as given, tabs included.
  for (const std::string& argument : options.rest) {
    if (!tail_can_carry(argument))
      return refuse_tail("an argument holds a tab, which a command tail cannot carry");
  }
  const std::string tail = options.tail ? *options.tail : build_command_tail(options.rest);
  // Only a hint: the run goes on with the empty tail, and the command decides the result. An
  // explicit empty --tail= gives no hint.
  if (!options.tail && options.rest.empty())
    std::fprintf(err, "attrbyte: no file given; try 'attrbyte --help'\n");

  Memory memory;
  Console console(out);
  if (!set_command_tail(memory, PSP_SEGMENT, tail)) {
    // The prefix cannot hold it, and a shortened tail would name another file.
    return refuse_tail("the command tail is longer than " + std::to_string(PSP_TAIL_MAX) +
                       " characters");
  }
  // `memory`, `console` and `store` are declared before the objects built on them, so they are
  // destroyed after those.
  storage::XattrStore store;
  HostDos dos(storage::HostDirectory::current(".", store), console);
  // An image volume is handed over as a unique_ptr, so its ownership leaves this loop.
  for (const auto& [letter, drive] : options.drives) {
    if (drive.image)
      dos.map_drive(letter, std::make_unique<storage::FatImageVolume>(drive.path, drive.partition));
    else
      dos.map_drive(letter, storage::HostDirectory::mapped(letter, drive.path, store));
  }
  AttributeCommand command(memory, dos, DATA_SEGMENT, PSP_SEGMENT);
  // Comes before both the explanation and the real run.
  command.load();
  if (options.explain) return explain(command, memory, tail, out);
  const int status = command.attribute_command();
  // The console is flushed before the reason is written to `err`.
  console.flush();
  // Other statuses add nothing on stderr here.
  if (status == command::EXIT_REFUSED) {
    // The command's line said what failed; the reason says why, beside the name as given.
    const std::string name = read_asciiz(memory, command.data(Layout::file_name), DOS_PATH_LIMIT);
    std::fprintf(err, "attrbyte: %s: %s\n", name.c_str(), dos.last_reason().c_str());
  }
  return status;
}

}  // namespace attrbyte::host
