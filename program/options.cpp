#include "program/options.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "storage/device/nbd_device.hpp"
#include "storage/partition/table.hpp"
#include "storage/smb/smb_url.hpp"

namespace attrbyte::program {

const char ATTRIBUTE_HINT[] =
    "the attribute is one byte in hexadecimal, e.g. 21 for read only and archive "
    "(01 read only, 02 hidden, 04 system, 20 archive)";

namespace {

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
    "  --drive X=nbd://HOST[:PORT]/EXPORT, nbds://..., nbd+unix:///EXPORT?socket=PATH\n"
    "                  map drive X to an NBD server's export (URI@N: its partition N);\n"
    "                  qcow2, VMDK, VDI, VHD and VHDX files are read through qemu-nbd\n"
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

using Refusal = std::optional<std::string>;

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
  if (storage::is_nbd_uri(path)) {
    // "URI@N": a last '@' followed by a partition number names the partition, after the query
    // too ("nbd+unix:///disk?socket=/run/vm.sock@2"); the URI is libnbd's to read.
    const std::size_t at = path.rfind('@');
    const std::string number = at == std::string::npos ? "" : path.substr(at + 1);
    const bool digits = !number.empty() && number.size() <= 4 && number[0] != '0' &&
                        number.find_first_not_of("0123456789") == std::string::npos;
    const int partition = digits ? std::stoi(number) : 0;
    if (digits && partition > storage::MAX_PARTITION_NUMBER)
      return drive + ": '@" + number + "' is no partition number; partitions are numbered 1 to " +
             std::to_string(storage::MAX_PARTITION_NUMBER) + ", as --list-partitions writes them";
    drives[letter] = DriveMapping{digits ? path.substr(0, at) : path, true, partition};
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

// One host option: its name (and a short one), whether a value follows it (as NAME=VALUE or as
// the next argument), and what it sets in the options; the usage error, or nothing.
struct OptionRow {
  std::string_view name;
  std::string_view short_name;
  bool takes_value;
  Refusal (*take)(const std::string& value, Options& o);
};

// A row for an option that only turns `flag` on.
template <bool Options::*FLAG>
Refusal turn_on(const std::string& /*value*/, Options& o) {
  o.*FLAG = true;
  return std::nullopt;
}

constexpr OptionRow OPTION_ROWS[] = {
    {"--null", "", false, turn_on<&Options::null>},
    {"--recursive", "", false, turn_on<&Options::recursive>},
    {"--files-from", "", true,
     [](const std::string& list, Options& o) -> Refusal {
       if (list.empty()) return "--files-from wants a file, or - for standard input";
       o.files_from = list;
       return std::nullopt;
     }},
    {"--format", "", true,
     [](const std::string& form, Options& o) -> Refusal {
       if (form == "dos")
         o.format = OutputFormat::DOS;
       else if (form == "line")
         o.format = OutputFormat::LINE;
       else if (form == "json")
         o.format = OutputFormat::JSON;
       else
         return "--format wants dos, line or json, not '" + form + "'";
       return std::nullopt;
     }},
    {"--help", "-h", false, turn_on<&Options::help>},
    {"--version", "-V", false, turn_on<&Options::version>},
    {"--explain", "", false, turn_on<&Options::explain>},
    {"--tail", "", true,
     [](const std::string& text, Options& o) -> Refusal {
       o.tail = text;
       return std::nullopt;
     }},
    {"--list-partitions", "", true,
     [](const std::string& image, Options& o) -> Refusal {
       o.list_partitions = image;
       return std::nullopt;
     }},
    {"--attributes-in", "", true,
     [](const std::string& where, Options& o) -> Refusal {
       if (where == "auto")
         o.attributes_in = storage::AttributesIn::AUTO;
       else if (where == "native")
         o.attributes_in = storage::AttributesIn::NATIVE;
       else if (where == "samba")
         o.attributes_in = storage::AttributesIn::SAMBA;
       else
         return "--attributes-in wants auto, native or samba, not '" + where + "'";
       return std::nullopt;
     }},
    {"--drive", "", true,
     [](const std::string& mapping, Options& o) -> Refusal {
       const char letter =
           mapping.empty()
               ? 0
               : static_cast<char>(std::toupper(static_cast<unsigned char>(mapping[0])));
       if (mapping.size() < 3 || mapping[1] != '=' || letter < 'A' || letter > 'Z')
         return "--drive wants X=PATH, not '" + mapping + "'";
       if (o.drives.count(letter) != 0) return std::string("drive ") + letter + ": is mapped twice";
       return map_drive(letter, mapping.substr(2), o.drives);
     }},
};

// NAME, or NAME=VALUE for an option that takes a value.
bool names(const std::string& argument, std::string_view option, bool takes_value) {
  if (argument == option) return true;
  return takes_value && argument.size() > option.size() &&
         argument.compare(0, option.size(), option) == 0 && argument[option.size()] == '=';
}

}  // namespace

void print_help(std::FILE* out) {
  std::fprintf(out, "%s%s", USAGE, HELP);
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

bool is_command_switch(std::string_view argument) {
  if (argument.size() < 2 || argument[0] != '/') return false;
  std::string body;
  for (char c : argument.substr(1))
    body.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (body.size() > 2 && body.compare(0, 2, "NO") == 0) body.erase(0, 2);
  return !body.empty() && body.size() <= 3 &&
         std::string_view("MSG").substr(0, body.size()) == body;
}

bool is_switch(const std::string& argument) {
  if (argument.empty() || argument[0] != '/') return false;
  if (is_command_switch(argument)) return true;
  struct stat st {};
  return argument.find('/', 1) == std::string::npos && ::lstat(argument.c_str(), &st) != 0;
}

std::optional<std::string> parse_options(std::span<const std::string> arguments, Options& o) {
  std::size_t i = 0;
  // The value of `option`: after its "=", or the next argument.
  auto value = [&](std::string_view option, const std::string& argument,
                   std::string& out) -> Refusal {
    if (argument.size() > option.size() && argument[option.size()] == '=') {
      out = argument.substr(option.size() + 1);
      return std::nullopt;
    }
    if (i + 1 >= arguments.size()) return "option '" + std::string(option) + "' needs a value";
    out = arguments[++i];
    return std::nullopt;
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
      continue;
    }
    if ((file_seen || o.files_from) && a.compare(0, 2, "--") != 0 &&
        looks_like_relative_change(a)) {
      o.rest.push_back(a);
      continue;
    }
    const auto row =
        std::find_if(std::begin(OPTION_ROWS), std::end(OPTION_ROWS), [&](const OptionRow& r) {
          return names(a, r.name, r.takes_value) || (!r.short_name.empty() && a == r.short_name);
        });
    std::string text;
    if (row != std::end(OPTION_ROWS)) {
      if (row->takes_value) {
        if (auto error = value(row->name, a, text)) return error;
      }
      if (auto error = row->take(text, o)) return error;
    } else if (const auto smb = smb_option(a)) {
      if (auto error = value(*smb, a, text)) return error;
      if (auto error = set_smb_option(*smb, text, o.smb)) return error;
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

}  // namespace attrbyte::program
