#include "program/program.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "attrbyte_version.hpp"
#include "command/attribute_command.hpp"
#include "program/command_tail.hpp"
#include "program/console.hpp"
#include "program/dos_path.hpp"
#include "program/host_dos.hpp"
#include "program/many_files.hpp"
#include "program/partition_list.hpp"
#include "program/smb_drive.hpp"
#include "storage/device/file_image.hpp"
#include "storage/host/host_directory.hpp"
#include "storage/image/image_volume.hpp"
#include "storage/partition/table.hpp"

namespace attrbyte::program {

namespace {

using command::AttributeCommand;
using command::EXIT_DONE;
using command::EXIT_INPUT_ERROR;
using command::Layout;

// Where the program lies in machine memory: its prefix, then its data.
constexpr std::uint16_t PSP_SEGMENT = 0x0800;
constexpr std::uint16_t DATA_SEGMENT = 0x0810;

constexpr char USAGE[] =
    "Usage: attrbyte [--drive X=PATH]... [--attributes-in=auto|native|samba] [--tail=TEXT]\n"
    "                [--explain] [--files-from=FILE [--null]] [--recursive]\n"
    "                [--format=dos|line|json] [-h|--help] [-V|--version] [--] FILE\n"
    "                [attribute | +R -A ...] [/MSG | /NOMSG]\n"
    "       attrbyte --drive X=smb://[DOMAIN;]USER@HOST[:PORT]/SHARE[/DIR]\n"
    "                [--authentication-file=FILE] [--timeout=SECONDS] ... FILE [attribute]\n"
    "       attrbyte --list-partitions IMAGE\n";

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
    "FILE is a DOS path (X:\\DIR\\FILE.TXT on a mapped drive) or a host path (/srv/notes.txt,\n"
    "docs/a.txt). It is looked up with the spelling typed first, then as the one name equal to it\n"
    "ignoring case; two such names are refused. Links never lead out of a mapped drive.\n"
    "\n"
    "Host files keep their DOS attributes in the extended attribute user.DOSATTRIB, the way a\n"
    "Samba file server stores them, so Samba clients see what is set here; POSIX permissions are\n"
    "never changed. Only 01, 02, 04 and 20 can be set. On a mounted NTFS volume (ntfs-3g, ntfs3)\n"
    "they are its own attributes (system.ntfs_attrib), on a mounted FAT volume (vfat, msdos)\n"
    "those of its directory entries, on a share the kernel mounted (cifs, smb3) the server's\n"
    "(user.cifs.dosattrib); a mounted exFAT volume keeps them out of reach.\n"
    "\n"
    "Options:\n"
    "  --drive X=PATH  map drive letter X to the host directory PATH, or to the FAT disk image\n"
    "                  or block device PATH (PATH@N: its partition N, as --list-partitions\n"
    "                  numbers them: MBR primaries 1 to 4 and logical partitions from 5, or\n"
    "                  GPT entries 1 to the table's count, at most 8192)\n"
    "  --drive X=smb://[DOMAIN;]USER@HOST[:PORT]/SHARE[/DIR]\n"
    "                  map drive X to an SMB share, or a directory in it (no password here)\n"
    "  --authentication-file=FILE\n"
    "                  the SMB credentials, in smbclient's format (username =, password =,\n"
    "                  domain =); FILE must be your own and closed to group and others.\n"
    "                  Without it the password is taken from PASSWD, if set\n"
    "  --timeout=SECONDS  how long an SMB server may take to answer (default 5)\n"
    "  --list-partitions IMAGE\n"
    "                  list the partitions of IMAGE, as @N numbers them, and what each holds\n"
    "  --attributes-in=auto|native|samba\n"
    "                  where host files keep their attributes: the mounted file system's own\n"
    "                  where it has them, else the Samba record (auto, the default); only the\n"
    "                  file system's own (native); the Samba record everywhere (samba)\n"
    "  --files-from=FILE\n"
    "                  run for each name in FILE (- for standard input), one per line, or\n"
    "                  ended by NUL bytes with --null; FILE is then not given\n"
    "  --recursive     run for every entry below the directory FILE, depth first in name\n"
    "                  order; symbolic links are neither followed nor shown\n"
    "  --format=dos|line|json\n"
    "                  the command's lines (dos, the default); one line per file, the byte\n"
    "                  now stored and the name (line); one JSON object per file (json)\n"
    "  +R, -A, +RH-S   after FILE: set (+) or clear (-) R read only, H hidden, S system,\n"
    "                  A archive in the file's own byte (after FILE, -h clears hidden)\n"
    "  --tail=TEXT     use TEXT, byte for byte, as the whole command tail\n"
    "  --explain       show how the command tail is parsed; touch no file\n"
    "  -h, --help      show this help\n"
    "  -V, --version   show the version\n"
    "  --              end of the options (a file whose name begins with '-' comes after it)\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  the operating system refused (DISPLAY ... ERROR, UPDATE ... ERROR), or the output\n"
    "     could not be written; the reason is on stderr\n"
    "  2  the command line was not understood (INPUT PARAMETER ERROR, or a usage error)\n"
    "With many files, the highest status of any of them.\n";

// What users of other attribute tools type for an attribute, and what attrbyte wants instead.
constexpr char ATTRIBUTE_HINT[] =
    "the attribute is one byte in hexadecimal, e.g. 21 for read only and archive "
    "(01 read only, 02 hidden, 04 system, 20 archive)";

struct DriveMapping {
  std::string path;  // a host directory, or an image file or block device
  bool image = false;
  int partition = 0;  // of an image: 0 for the bare volume or the first FAT partition
  bool smb = false;   // an smb:// URL
};

struct Options {
  std::map<char, DriveMapping> drives;
  std::optional<std::string> tail;
  std::optional<std::string> files_from;  // "-" for standard input
  bool null = false;                      // --files-from names end in NUL bytes
  bool recursive = false;
  OutputFormat format = OutputFormat::DOS;
  std::optional<std::string> list_partitions;  // the image to list
  storage::AttributesIn attributes_in = storage::AttributesIn::AUTO;
  SmbOptions smb;
  bool explain = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> rest;  // the command's own arguments
};

// A text for the terminal: control characters, C0 and C1 (a planted file name may hold escape
// sequences), and bytes that are no well-formed UTF-8 are shown as \xNN rather than sent to it.
void append_printable(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    out.append(text);  // the common case: nothing to escape
    return;
  }
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F)
        escape(c);
      else
        out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t length = utf8_length_at(text, i);
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
    const bool c1 = length != 0 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (length == 0 || c1) {
      escape(c);
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
}

std::string printable(std::string_view text) {
  std::string out;
  append_printable(out, text);
  return out;
}

bool looks_like_another_tools_attribute(std::string_view word) {
  if (word.size() >= 3 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) return true;
  if (word.size() < 2 || (word[0] != '+' && word[0] != '-')) return false;
  bool letter = false;
  for (char c : word.substr(1)) {
    if (std::string_view("rashRASH+-").find(c) == std::string_view::npos) return false;
    letter = letter || (c != '+' && c != '-');
  }
  return letter;
}

// Maps a drive to a host directory, or to an image file or block device ("PATH@N" for its
// partition N); returns an error message, or nothing.
std::optional<std::string> map_drive(char letter, const std::string& path,
                                     std::map<char, DriveMapping>& drives) {
  const std::string drive = std::string("--drive ") + letter + "=" + path;
  if (storage::is_smb_url(path)) {
    // Not echoed: the URL may hold the password it is refused for.
    if (auto error = check_smb_drive(path)) return std::string("--drive ") + letter + ": " + *error;
    drives[letter] = DriveMapping{path, false, 0, true};
    return std::nullopt;
  }
  struct stat st {};
  std::string file = path;
  int partition = 0;
  // A path that exists is taken as it is, '@' and all; only then is "PATH@N" read.
  if (::stat(path.c_str(), &st) != 0) {
    const std::size_t at = path.rfind('@');
    if (at == std::string::npos) return drive + ": no such directory, image or block device";
    file = path.substr(0, at);
    const std::string number = path.substr(at + 1);
    // 1 to MAX_PARTITION_NUMBER in decimal, without a sign or a leading zero.
    const bool digits =
        !number.empty() && number.size() <= 4 && number[0] != '0' &&
        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    partition = digits ? std::stoi(number) : 0;
    if (partition == 0 || partition > storage::MAX_PARTITION_NUMBER) {
      // Before an image that is there, what follows '@' was meant as its partition; else the
      // '@' may belong to a name that is not there.
      struct stat image {};
      if (::stat(file.c_str(), &image) != 0 || (!S_ISREG(image.st_mode) && !S_ISBLK(image.st_mode)))
        return drive + ": no such directory, image or block device";
      return drive + ": '@" + number + "' is no partition number; partitions are numbered 1 to " +
             std::to_string(storage::MAX_PARTITION_NUMBER) + ", as --list-partitions writes them";
    }
    if (::stat(file.c_str(), &st) != 0) return drive + ": no such image or block device";
    if (S_ISDIR(st.st_mode)) return drive + ": a directory has no partitions";
  }
  if (S_ISDIR(st.st_mode)) {
    drives[letter] = DriveMapping{path, false, 0};
  } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    drives[letter] = DriveMapping{file, true, partition};
  } else {
    return drive + ": not a directory, an image or a block device";
  }
  return std::nullopt;
}

// /M, /MS, /MSG, /NOM, /NOMS, /NOMSG in any case: the command's own switch.
bool is_command_switch(std::string_view argument) {
  if (argument.size() < 2 || argument[0] != '/') return false;
  std::string body;
  for (char c : argument.substr(1))
    body.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (body.size() > 2 && body.compare(0, 2, "NO") == 0) body.erase(0, 2);
  return !body.empty() && body.size() <= 3 &&
         std::string_view("MSG").substr(0, body.size()) == body;
}

// An argument that begins with "/" is a switch when it is one of the command's, or when it is
// no host path: it holds no second "/" and names no existing entry (so "/X" is still the
// command's input error rather than a missing file).
bool is_switch(const std::string& argument) {
  if (argument.empty() || argument[0] != '/') return false;
  if (is_command_switch(argument)) return true;
  struct stat st {};
  return argument.find('/', 1) == std::string::npos && ::lstat(argument.c_str(), &st) != 0;
}

// Parses the host options, which may stand anywhere before "--"; every other argument is the
// command's. Returns an error message, or nothing.
std::optional<std::string> parse_options(std::span<const std::string> arguments, Options& o) {
  std::size_t i = 0;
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
  auto is = [](const std::string& argument, std::string_view option) {
    return argument == option ||
           (argument.size() > option.size() && argument.compare(0, option.size(), option) == 0 &&
            argument[option.size()] == '=');
  };
  // After the file (or --files-from), "-A" and "-RH" are relative changes, not options.
  bool file_seen = false;
  for (; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--") {
      o.rest.insert(o.rest.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    arguments.end());
      break;
    }
    if (a.empty() || a[0] != '-') {
      file_seen = file_seen || !is_switch(a);
      o.rest.push_back(a);
    } else if ((file_seen || o.files_from) && a.compare(0, 2, "--") != 0 &&
               looks_like_relative_change(a)) {
      o.rest.push_back(a);
    } else if (a == "--null") {
      o.null = true;
    } else if (a == "--recursive") {
      o.recursive = true;
    } else if (is(a, "--files-from")) {
      std::string list;
      if (auto error = value("--files-from", a, list)) return error;
      if (list.empty()) return "--files-from wants a file, or - for standard input";
      o.files_from = list;
    } else if (is(a, "--format")) {
      std::string form;
      if (auto error = value("--format", a, form)) return error;
      if (form == "dos")
        o.format = OutputFormat::DOS;
      else if (form == "line")
        o.format = OutputFormat::LINE;
      else if (form == "json")
        o.format = OutputFormat::JSON;
      else
        return "--format wants dos, line or json, not '" + form + "'";
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version" || a == "-V") {
      o.version = true;
    } else if (a == "--explain") {
      o.explain = true;
    } else if (is(a, "--tail")) {
      std::string text;
      if (auto error = value("--tail", a, text)) return error;
      o.tail = text;
    } else if (is(a, "--list-partitions")) {
      std::string image;
      if (auto error = value("--list-partitions", a, image)) return error;
      o.list_partitions = image;
    } else if (is(a, "--attributes-in")) {
      std::string where;
      if (auto error = value("--attributes-in", a, where)) return error;
      if (where == "auto")
        o.attributes_in = storage::AttributesIn::AUTO;
      else if (where == "native")
        o.attributes_in = storage::AttributesIn::NATIVE;
      else if (where == "samba")
        o.attributes_in = storage::AttributesIn::SAMBA;
      else
        return "--attributes-in wants auto, native or samba, not '" + where + "'";
    } else if (const auto smb = smb_option(a)) {
      std::string text;
      if (auto error = value(*smb, a, text)) return error;
      if (auto error = set_smb_option(*smb, text, o.smb)) return error;
    } else if (is(a, "--drive")) {
      std::string mapping;
      if (auto error = value("--drive", a, mapping)) return error;
      const char letter =
          mapping.empty() ? 0
                          : static_cast<char>(std::toupper(static_cast<unsigned char>(mapping[0])));
      if (mapping.size() < 3 || mapping[1] != '=' || letter < 'A' || letter > 'Z')
        return "--drive wants X=PATH, not '" + mapping + "'";
      if (o.drives.count(letter) != 0) return std::string("drive ") + letter + ": is mapped twice";
      if (auto error = map_drive(letter, mapping.substr(2), o.drives)) return error;
    } else {
      std::string error = "unknown option '" + a + "'";
      if (looks_like_another_tools_attribute(a)) error += "; " + std::string(ATTRIBUTE_HINT);
      error += "; a file whose name begins with '-' is given after '--': attrbyte -- ";
      error += a;
      return error;
    }
  }
  if (o.tail && !o.rest.empty()) return "--tail takes the whole command tail: no other arguments";
  if (o.list_partitions &&
      (o.tail || !o.rest.empty() || !o.drives.empty() || o.explain || o.files_from || o.recursive))
    return "--list-partitions takes one image and no other arguments";
  if (o.tail && (o.files_from || o.recursive))
    return "--tail names one file: not with --files-from or --recursive";
  if (o.explain && (o.files_from || o.recursive))
    return "--explain shows one file: not with --files-from or --recursive";
  if (o.null && !o.files_from) return "--null goes with --files-from";
  return std::nullopt;
}

// Where the command works from when the file name argument cannot be passed as it is.
struct Placement {
  std::string work_from;  // the host directory worked from, as given, or empty
  char drive = 0;         // a mapped drive whose current directory is set, or 0
  CurrentDirectory directory;
  std::optional<std::string> refused;  // why the file name cannot be passed at all
};

// A host path (one that begins with "/") or a path longer than the command can carry is split:
// its directory becomes the directory the command works from, and its last component the file
// name passed. Relative paths that fit are passed as they are.
Placement place_file_name(std::string& name) {
  Placement p;
  const bool host_path = !name.empty() && name[0] == '/';
  if (is_dos_quoted(name) || (!host_path && name.size() <= command::Layout::file_name_length))
    return p;
  const auto [letter, after] = split_drive(name);
  std::string last;
  if (letter != 0 && !host_path) {
    // On a drive the DOS way: its current directory, and the name relative to it.
    const std::size_t cut = after.find_last_of("\\/");
    const std::string_view directory =
        cut == std::string_view::npos ? std::string_view() : after.substr(0, cut + 1);
    p.drive = letter;
    p.directory.components =
        parse_dos_path(directory, {}, false, storage::Spelling::AS_TYPED).components;
    last = std::string(cut == std::string_view::npos ? after : after.substr(cut + 1));
    name = std::string{letter, ':'} + last;
  } else {
    // The host's current drive, from the directory of the path: its components are walked as the
    // rest of a host path is (each looked up as typed first, links and ".." as the kernel takes
    // them), and a separator at the end still asks for a directory.
    std::string path = name;
    bool trailing = false;
    while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
      trailing = true;
    }
    if (path == "/") {
      name = "\\";  // the root, which has no attributes
      return p;
    }
    const std::size_t cut = path.rfind('/');
    p.work_from = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
    const storage::DosPath directory =
        parse_dos_path(cut == std::string::npos ? "" : path.substr(0, cut + 1), {}, true,
                       storage::Spelling::AS_TYPED);
    p.directory = CurrentDirectory{directory.components, directory.from_root};
    last = cut == std::string::npos ? path : path.substr(cut + 1);
    name = trailing ? last + "/" : last;
  }
  if (last.size() > command::Layout::file_name_length)
    p.refused = "its last component is longer than " +
                std::to_string(command::Layout::file_name_length) + " characters";
  return p;
}

void print_bytes(std::FILE* out, const char* label, const Memory& m, Far at, std::uint16_t count) {
  std::fprintf(out, "%s:", label);
  for (std::uint16_t i = 0; i < count; ++i)
    std::fprintf(out, " %02X", m.byte(at + i));
  std::fputc('\n', out);
}

int explain(AttributeCommand& command, const Memory& m, const std::string& tail,
            const Placement& placement, HostDos& dos, std::FILE* out) {
  const Outcome outcome = command.parse_tail();
  const parser::ParseRequest r = command.request();
  std::fprintf(out, "tail: %s\n", printable(tail).c_str());
  // A caret under the column, for a person: "tail: " is 6 characters wide.
  if (outcome.failed()) std::fprintf(out, "%*s^\n", static_cast<int>(6 + r.error_column() - 1), "");
  if (!placement.work_from.empty())
    std::fprintf(out, "directory: %s\n", printable(placement.work_from).c_str());
  if (placement.drive != 0) {
    std::string directory = std::string{placement.drive, ':'};
    for (const std::string& c : placement.directory.components)
      directory += "\\" + c;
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

// Why the command did not understand its tail, for stderr, with a hint where a word of it or an
// argument looks like another tool's syntax.
std::string input_error_reason(AttributeCommand& command, const Memory& m, const std::string& tail,
                               std::span<const std::string> arguments) {
  if (tail.empty()) return "no file given; try 'attrbyte --help'";
  const parser::ParseRequest r = command.request();
  std::string reason;
  if (r.result() == parser::PR_CONTINUE) {
    reason =
        "the command tail \"" + tail + "\" ends in the continuation mark ++, and no line follows";
  } else if (r.result() != parser::PR_OK) {
    reason = "the command tail \"" + tail +
             "\" was not understood: " + parser::result_name(r.result()) + " at column " +
             std::to_string(r.error_column());
  } else if (m.byte(command.data(Layout::file_name)) == 0) {
    reason = "no file given; try 'attrbyte --help'";
  } else {
    reason = "the attribute value is empty";
  }
  std::vector<std::string_view> words(arguments.begin(), arguments.end());
  for (std::size_t start = 0; start < tail.size();) {
    const std::size_t end = std::min(tail.find(' ', start), tail.size());
    words.push_back(std::string_view(tail).substr(start, end - start));
    start = end + 1;
  }
  if (std::any_of(words.begin(), words.end(), looks_like_another_tools_attribute))
    return reason + "; " + ATTRIBUTE_HINT;
  if (r.result() == parser::PR_NO_MATCH &&
      std::any_of(words.begin(), words.end(), [](std::string_view w) {
        return w.size() >= 2 && w[0] == '/' && !is_command_switch(w);
      }))
    return reason + "; the switches are /MSG and /NOMSG (or /M, /NOM, ...)";
  return reason;
}

// --list-partitions IMAGE: the lines on `out`, or the reason on `err` and status 1.
int list_image_partitions(const std::string& image, std::FILE* out, std::FILE* err) {
  auto refuse = [&](const std::string& reason) {
    std::fprintf(err, "attrbyte: %s: %s\n", printable(image).c_str(), printable(reason).c_str());
    return command::EXIT_REFUSED;
  };
  struct stat st {};
  if (::stat(image.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    return refuse("not an image or a block device");
  storage::FileImage device(image, storage::FileImage::Access::READ);
  if (!device.is_open()) return refuse(device.error());
  const PartitionListing listing = list_partitions(device);
  if (!listing.failure.empty()) return refuse(listing.failure);
  // Each line whole, names from the disk made safe for a terminal.
  for (std::size_t start = 0; start < listing.lines.size();) {
    const std::size_t end = listing.lines.find('\n', start);
    std::fprintf(out, "%s\n", printable(listing.lines.substr(start, end - start)).c_str());
    start = end + 1;
  }
  return EXIT_DONE;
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

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A walked name that reaches the command's service exactly as it stands: a path from a drive's
// root that fits the command's file name, whose components hold only letters, digits, "_", "-",
// "." and inner blanks. The command's parse takes such a name as it is, quoted or not.
bool passes_unchanged(const std::string& path) {
  if (path.size() > Layout::file_name_length || path.size() < 4 || path[1] != ':' ||
      path[2] != '\\')
    return false;
  const std::string_view rest = std::string_view(path).substr(3);
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find('\\', start), rest.size());
    const std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part.front() == ' ' || part.front() == '-' || part.back() == ' ' ||
        part.back() == '.')
      return false;
    for (const char c : part)
      if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != ' ' && c != '.' && c != '_' &&
          c != '-')
        return false;
    start = end + 1;
  }
  return is_ascii_letter(path[0]);
}

// Runs the command once per file, on drives and volumes that live for the whole run.
class Runner {
 public:
  Runner(const Options& options, std::FILE* out, std::FILE* err, HostDos& dos, bool many)
      : options_(options), out_(out), err_(err), dos_(dos), many_(many) {}

  // One run of the command. `arguments` are the command's, the file name at `file_arg` (or
  // NO_FILE_ARG); `shown` is the name the user gave, or the one a walk made.
  int run_file(std::vector<std::string> arguments, std::size_t file_arg, const std::string& shown,
               const RelativeChange& change);

  // --recursive: every entry below the directory `root`, depth first in name order, each
  // directory before its contents. Links are neither followed nor shown.
  int walk(const std::string& root, const std::vector<std::string>& arguments,
           const RelativeChange& change);

 private:
  // A walk that only shows, in the line or JSON form, where the command's lines are dropped: for
  // a name that passes_unchanged() the command's one service call is made directly, with the
  // result a run would give.
  int show_walked(const std::string& passed, const std::string& shown);
  // A file's result in the line or JSON form.
  void print_result(const std::string& name, std::uint8_t stored, int status);
  // The command as a freshly loaded program finds itself: loaded the first time, copied after.
  void load(AttributeCommand& command);

  // The reason on stderr, beside the name when there is one.
  void reason(const std::string& name, const std::string& why) {
    if (name.empty())
      std::fprintf(err_, "attrbyte: %s\n", printable(why).c_str());
    else
      std::fprintf(err_, "attrbyte: %s: %s\n", printable(name).c_str(), printable(why).c_str());
  }
  // A file that failed: its reason on stderr (beside the name when `named`), in the DOS form the
  // command's line when the host found the failure before the command could (`dos_line`), and
  // in the JSON form its object. Returns `status`.
  int failed(const std::string& name, int status, const std::string& why, bool named = true,
             const char* dos_line = nullptr) {
    reason(named ? name : std::string(), why);
    if (dos_line != nullptr && options_.format == OutputFormat::DOS) std::fputs(dos_line, out_);
    if (options_.format == OutputFormat::JSON)
      std::fputs(json_result(name, std::nullopt, {}, status, why).c_str(), out_);
    return status;
  }
  // A file whose tail cannot be passed as it is: the command's input error. A name a walk met
  // (too long, a tab in it) is no fault of the command line: status 1 then.
  int refuse_tail(const std::string& name, const std::string& why) {
    return failed(name, walking_ ? command::EXIT_REFUSED : EXIT_INPUT_ERROR, why, true,
                  "INPUT PARAMETER ERROR \n");
  }
  // A failure of the walk itself (a directory that cannot be listed, a name no path can hold).
  int walk_failure(const std::string& name, const std::string& why) {
    return failed(name, command::EXIT_REFUSED, why);
  }

  const Options& options_;
  std::FILE* out_;
  std::FILE* err_;
  HostDos& dos_;
  bool many_;             // several files: every reason names its file
  bool walking_ = false;  // the files are a walk's entries
  Memory memory_;
  // The prefix and the command's data as first loaded.
  static constexpr std::size_t loaded_size = (DATA_SEGMENT - PSP_SEGMENT) * 16 + Layout::end;
  std::vector<std::uint8_t> loaded_;
  std::vector<std::pair<std::uint8_t, std::string>> name_rows_;  // the command's, once loaded
  std::string name_, line_;  // a line of the line form and its name, their room kept
};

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

void Runner::print_result(const std::string& name, std::uint8_t stored, int status) {
  if (options_.format == OutputFormat::LINE) {
    name_.clear();
    append_printable(name_, name);
    line_.clear();
    append_line_result(line_, stored, name_);
    std::fwrite(line_.data(), 1, line_.size(), out_);
    return;
  }
  std::vector<std::string> names;
  for (const auto& [mask, text] : name_rows_)
    if ((mask & stored) != 0) names.push_back(text);
  std::fputs(json_result(name, stored, names, status, {}).c_str(), out_);
}

int Runner::show_walked(const std::string& passed, const std::string& shown) {
  if (name_rows_.empty()) {
    AttributeCommand command(memory_, dos_, DATA_SEGMENT, PSP_SEGMENT);
    load(command);
  }
  dos_.clear_current_directories();
  dos_.set_spelling(storage::Spelling::AS_TYPED);
  const storage::AttributeResult now = dos_.get(passed);
  if (now.status.failed()) return failed(shown, command::EXIT_REFUSED, now.status.reason);
  print_result(shown, static_cast<std::uint8_t>(now.attributes), EXIT_DONE);
  return EXIT_DONE;
}

int Runner::run_file(std::vector<std::string> arguments, std::size_t file_arg,
                     const std::string& shown, const RelativeChange& change) {
  for (const std::string& argument : arguments) {
    // Only a list read with --files-from can give one: a path ends at its first NUL.
    if (argument.find('\0') != std::string::npos)
      return refuse_tail(shown, "a name holds a NUL byte, which no path can carry");
    // A list read with --files-from cuts a name there. A walk's names grow with the depth of the
    // tree, and what ends a walk that would not end is a loop (see walk()), never a length.
    if (!walking_ && argument.size() > NameReader::MAX_NAME)
      return refuse_tail(shown.substr(0, 64) + "...", "a name longer than " +
                                                          std::to_string(NameReader::MAX_NAME) +
                                                          " bytes, which no path can be");
    if (!tail_can_carry(argument))
      return refuse_tail(many_ ? shown : std::string(),
                         "an argument holds a tab, which a command tail cannot carry");
  }
  Placement placement;
  dos_.clear_current_directories();
  if (file_arg != NO_FILE_ARG) {
    placement = place_file_name(arguments[file_arg]);
    if (placement.refused) return refuse_tail(shown, *placement.refused);
    if (placement.drive != 0 || !placement.work_from.empty())
      dos_.set_current_directory(placement.drive, placement.directory);
  }
  // A relative change is the byte it makes of the file's own, given as the command's attribute.
  if (!change.empty() && file_arg != NO_FILE_ARG) {
    const storage::AttributeResult now = dos_.get(arguments[file_arg]);
    if (now.status.failed())
      return failed(shown, command::EXIT_REFUSED, now.status.reason, true,
                    "UPDATE ATTRIBUTE BYTE ERROR\n");
    arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(file_arg) + 1,
                     hex_byte(change.applied_to(now.attributes)));
  }
  const std::string tail = options_.tail ? *options_.tail : build_command_tail(arguments, file_arg);
  // Each file finds the prefix and the data as a freshly loaded program does: the prefix zero and
  // the data as load() lays it out, copied after the first time as a loader copies an image.
  AttributeCommand command(memory_, dos_, DATA_SEGMENT, PSP_SEGMENT);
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
  const std::string name =
      shown.empty() ? read_asciiz(memory_, command.data(Layout::file_name), DOS_PATH_LIMIT) : shown;
  if (status == EXIT_INPUT_ERROR)
    return failed(name, status, input_error_reason(command, memory_, tail, options_.rest), many_);
  // The command's line said what failed; the reason says why, beside the name as given.
  if (status == command::EXIT_REFUSED) return failed(name, status, dos_.last_reason());
  if (options_.format == OutputFormat::DOS) return status;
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
  print_result(name, stored, status);
  return status;
}

int Runner::walk(const std::string& root, const std::vector<std::string>& arguments,
                 const RelativeChange& change) {
  // A walked name is the root, a separator and the entry's name: DOS's "\" on a drive or where
  // the root has one, the host's "/" elsewhere.
  const bool dos_style = split_drive(root).first != 0 || root.find('\\') != std::string::npos;
  const char separator = dos_style ? '\\' : '/';
  auto below = [&](const std::string& directory, const std::string& name) {
    const char end = directory.empty() ? 0 : directory.back();
    const bool bare_drive = directory.size() == 2 && directory[1] == ':';
    std::string path;
    path.reserve(directory.size() + 1 + name.size());
    path += directory;
    if (end != '\\' && end != '/' && !bare_drive) path += separator;
    path += name;
    return path;
  };
  struct Frame {
    std::string shown;   // the directory's name as walked
    std::string passed;  // the same directory, with aliases where a name is too long
    std::vector<storage::DirectoryEntry> entries;
    std::vector<std::uint32_t> order;
    std::size_t next = 0;
  };
  int status = EXIT_DONE;
  std::vector<Frame> stack;
  // The identities of the directories the walk stands in, the root first, one for each frame: a
  // directory met again among them leads back up, and entering it would never end. Only these
  // are kept, so memory grows with the depth alone; a directory met again beside them (another
  // name of it) is no loop and is walked again.
  std::vector<storage::Identity> above;
  auto leads_back = [&](const storage::Identity& identity) {
    return identity != storage::NO_IDENTITY &&
           std::find(above.begin(), above.end(), identity) != above.end();
  };
  auto not_entered = [&](const std::string& shown) {
    status = std::max(status,
                      walk_failure(shown, "leads back to a directory above it; not walked again"));
  };
  // `identity`: the one its entry gave; the directory's own, once listed, takes its place.
  auto enter = [&](const std::string& shown, const std::string& passed,
                   storage::Identity identity) {
    dos_.clear_current_directories();
    Frame frame{shown, passed, {}, {}, 0};
    storage::Identity own{};
    const storage::Status listed = dos_.list(passed, frame.entries, own);
    if (listed.failed()) {
      status = std::max(status, walk_failure(shown, "cannot be listed: " + listed.reason));
      return;
    }
    if (own != storage::NO_IDENTITY) identity = own;
    if (leads_back(identity)) return not_entered(shown);
    // In name order; the entries stay where they are, their order is sorted.
    frame.order.resize(frame.entries.size());
    for (std::uint32_t i = 0; i < frame.order.size(); ++i)
      frame.order[i] = i;
    std::sort(frame.order.begin(), frame.order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return frame.entries[a].name < frame.entries[b].name;
    });
    stack.push_back(std::move(frame));
    above.push_back(identity);
  };
  // Nothing below the root may be a link, even one put in an entry's place during the walk: from
  // the component that an entry's name is in a walked path ("d/" is "d" and "." to the host's
  // current drive, but "d/x" is "d" and "x").
  dos_.clear_current_directories();
  const auto [letter, depth] = dos_.depth_of(below(root, "x"));
  dos_.refuse_links_below(std::make_pair(letter, depth - 1));
  walking_ = true;
  const bool only_shown =
      options_.format != OutputFormat::DOS && arguments.empty() && change.empty();
  enter(root, root, storage::NO_IDENTITY);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      above.pop_back();
      continue;
    }
    const storage::DirectoryEntry& entry = top.entries[top.order[top.next++]];
    if (entry.link) continue;
    const std::string shown = below(top.shown, entry.name);
    // A name that a path would not keep as one last component of its own (a damaged volume's
    // ".." would name the directory above) is never passed on.
    if (entry.name.empty() || entry.name == "." || entry.name == ".." ||
        std::any_of(entry.name.begin(), entry.name.end(),
                    [&](char c) { return c == '\\' || (dos_style && c == '/'); })) {
      status = std::max(status, walk_failure(shown,
                                             "its name is empty, \".\" or \"..\", or holds a "
                                             "separator, which a DOS path cannot carry"));
      continue;
    }
    if (entry.unnamable) {
      status = std::max(status, walk_failure(shown,
                                             "no DOS path names it: the volume spells its "
                                             "name so that no lookup finds it"));
      continue;
    }
    const bool too_long = !entry.alias.empty();
    const std::string passed = below(top.passed, too_long ? entry.alias : entry.name);
    if (only_shown && passes_unchanged(passed)) {
      status = std::max(status, show_walked(passed, shown));
    } else {
      std::vector<std::string> with_file{passed};
      with_file.insert(with_file.end(), arguments.begin(), arguments.end());
      status = std::max(status, run_file(std::move(with_file), 0, shown, change));
    }
    if (!entry.directory) continue;
    // Told before it is listed where its entry tells it: a volume may refuse to list it at all
    // (a FAT directory's ".." that is not its parent's), which would hide why.
    if (leads_back(entry.identity)) {
      not_entered(shown);
      continue;
    }
    const storage::Identity identity = entry.identity;
    enter(shown, passed, identity);
  }
  dos_.refuse_links_below(std::nullopt);
  walking_ = false;
  return status;
}

int run_command(std::span<const std::string> arguments, std::FILE* out, std::FILE* err) {
  Options options;
  if (const auto error = parse_options(arguments, options)) {
    std::fprintf(err, "attrbyte: %s; try 'attrbyte --help'\n", printable(*error).c_str());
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
  if (options.list_partitions) return list_image_partitions(*options.list_partitions, out, err);
  auto usage_error = [&](const std::string& error) {
    std::fprintf(err, "attrbyte: %s; try 'attrbyte --help'\n", printable(error).c_str());
    return EXIT_INPUT_ERROR;
  };

  // The command's own arguments: the file name is the first that is not a switch (none with
  // --files-from, whose list names the files); relative changes after it are taken out.
  std::vector<std::string> rest;
  std::size_t file_arg = NO_FILE_ARG;
  RelativeChange change;
  std::vector<std::string> changes;
  std::size_t values = 0;  // arguments that are no switch: the file, then an attribute
  for (const std::string& argument : options.rest) {
    const bool after_file = file_arg != NO_FILE_ARG || options.files_from;
    if (after_file && looks_like_relative_change(argument)) {
      changes.push_back(argument);
      continue;
    }
    // is_switch() may look at the host's file system: asked once for each argument.
    if (!is_switch(argument)) {
      if (file_arg == NO_FILE_ARG && !options.files_from) file_arg = rest.size();
      ++values;
    }
    rest.push_back(argument);
  }
  if (options.files_from && values > 1)
    return usage_error(
        "with --files-from the list names the files: give only [attribute] [/MSG | /NOMSG]");
  if (!changes.empty() && values > (options.files_from ? 0 : 1))
    return usage_error("give an attribute byte or changes such as +R, not both");

  Console console(options.format == OutputFormat::DOS ? out : nullptr);
  storage::XattrStore samba;
  storage::NtfsXattrStore ntfs;
  storage::CifsXattrStore cifs;
  storage::FatIoctlStore fat;
  storage::KernelProbe probe;
  const storage::HostStores store{&samba, &ntfs, &fat, &probe, options.attributes_in, &cifs};
  HostDos dos(storage::HostDirectory::current(".", store), console);
  dos.on_warning([err](char letter, const std::string& warning) {
    if (letter == 0)
      std::fprintf(err, "attrbyte: warning: %s\n", printable(warning).c_str());
    else
      std::fprintf(err, "attrbyte: %c: warning: %s\n", letter, printable(warning).c_str());
  });
  if (std::any_of(options.drives.begin(), options.drives.end(),
                  [](const auto& d) { return d.second.smb; })) {
    if (const auto error = prepare_smb_drives(options.smb, arguments)) {
      std::fprintf(err, "attrbyte: %s\n", printable(*error).c_str());
      return EXIT_INPUT_ERROR;
    }
  }
  // An image is opened once, for writing from the start when the run sets anything.
  const bool sets = !changes.empty() || values > (options.files_from ? 0 : 1);
  for (const auto& [letter, drive] : options.drives) {
    if (drive.smb)
      dos.map_drive(letter, open_smb_drive(drive.path, options.smb));
    else if (drive.image)
      dos.map_drive(
          letter, std::make_unique<storage::ImageVolume>(
                      drive.path, drive.partition,
                      sets ? storage::FileImage::Access::WRITE : storage::FileImage::Access::READ));
    else
      dos.map_drive(letter, storage::HostDirectory::mapped(letter, drive.path, store));
  }
  Runner runner(options, out, err, dos, options.files_from || options.recursive);
  int status = EXIT_DONE;
  // A relative change with a letter that is none of R, H, S and A: the command's input error.
  for (const std::string& argument : changes) {
    if (const auto refused = add_relative_change(argument, change)) {
      std::fprintf(err, "attrbyte: %s\n", printable(*refused).c_str());
      if (options.format == OutputFormat::DOS) std::fputs("INPUT PARAMETER ERROR \n", out);
      return EXIT_INPUT_ERROR;
    }
  }
  // Each file as its own run of the command: the name given or listed, or each entry below it.
  auto one = [&](std::vector<std::string> arguments, std::size_t at, const std::string& name) {
    if (!options.recursive) return runner.run_file(std::move(arguments), at, name, change);
    arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(at));
    return runner.walk(name, arguments, change);
  };
  if (options.files_from) {
    std::FILE* list =
        *options.files_from == "-" ? stdin : std::fopen(options.files_from->c_str(), "rbe");
    struct stat st {};
    if (list != nullptr && ::fstat(fileno(list), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::fclose(list);
      list = nullptr;
      errno = EISDIR;
    }
    if (list == nullptr)
      return usage_error("--files-from=" + *options.files_from + ": " + storage::errno_text(errno));
    NameReader names(list, options.null);
    std::string name;
    while (names.next(name)) {
      std::vector<std::string> arguments{name};
      arguments.insert(arguments.end(), rest.begin(), rest.end());
      status = std::max(status, one(std::move(arguments), 0, name));
    }
    if (!names.error().empty()) {
      std::fprintf(err, "attrbyte: --files-from=%s: %s\n", printable(*options.files_from).c_str(),
                   printable(names.error()).c_str());
      status = std::max(status, int{command::EXIT_REFUSED});
    }
    if (list != stdin) std::fclose(list);
  } else if (options.recursive && file_arg == NO_FILE_ARG) {
    return usage_error("--recursive wants the directory to walk");
  } else {
    const std::string given = file_arg == NO_FILE_ARG ? std::string() : rest[file_arg];
    status = options.recursive ? one(rest, file_arg, given)
                               : runner.run_file(rest, file_arg, given, change);
  }
  console.flush();
  // What was written to an image reaches its disk before the run reports success.
  for (const auto& [letter, failure] : dos.flush()) {
    std::fprintf(err, "attrbyte: %c: %s\n", letter, printable(failure.reason).c_str());
    status = std::max(status, int{command::EXIT_REFUSED});
  }
  return status;
}

}  // namespace

int run_program(std::span<const std::string> arguments, std::FILE* out, std::FILE* err) {
  int status = EXIT_DONE;
  try {
    status = run_command(arguments, out, err);
  } catch (const std::bad_alloc&) {
    std::fprintf(err, "attrbyte: out of memory\n");
    std::fflush(out);
    return command::EXIT_REFUSED;
  }
  // A result that never reached its reader is no success.
  if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    std::fprintf(err, "attrbyte: cannot write the output: %s\n", std::strerror(errno));
    return status == EXIT_DONE ? command::EXIT_REFUSED : status;
  }
  return status;
}

}  // namespace attrbyte::program
