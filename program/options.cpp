/*
 * Turns the program's arguments into an Options record, or into the text of a usage error.
 * parse_options() walks the arguments once from left to right: an argument is matched to a row of
 * OPTION_ROWS or to an SMB option, which stores its value, or it goes unread into `rest` for the
 * command itself. The first error ends the walk and is handed back as text; nothing is printed
 * here but the help. Conflicts between options are looked for after the walk, because options may
 * come in any order. Parsing reads the host's file system, though it changes nothing there: drive
 * targets, and words that could be a file or a switch, are looked up as they are met.
 */
#include "program/options.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "storage/device/nbd_device.hpp"
#include "storage/partition/table.hpp"
#include "storage/smb/smb_url.hpp"

namespace attrbyte::program {

// A const array at namespace scope would be private to this source file; the extern declaration in
// the header is what lets other sources link to it.
const char ATTRIBUTE_HINT[] =
    "the attribute is one byte in hexadecimal, e.g. 21 for read only and archive "
    "(01 read only, 02 hidden, 04 system, 20 archive)";

namespace {

// Kept apart from HELP, whose text opens with an empty line; print_help() writes the two one after
// the other.
constexpr char USAGE[] =
    "Usage: attrbyte [OPTION]... FILE [ATTRIBUTE] [/MSG | /NOMSG]\n"
    "       attrbyte [OPTION]... +R -A ... FILE...\n"
    "       attrbyte [OPTION]... --set=BYTE FILE...\n"
    "       attrbyte [OPTION]... --format=line|json|letters FILE...\n"
    "       attrbyte [OPTION]... --files-from=LIST [--null] [ATTRIBUTE | +R -A ...]\n"
    "       attrbyte [OPTION]... --recursive DIRECTORY [ATTRIBUTE | +R -A ...]\n"
    "       attrbyte [OPTION]... --save=LIST TREE\n"
    "       attrbyte [OPTION]... --restore=LIST [--dry-run] [--only=BITS] TREE\n"
    "       attrbyte --list-partitions IMAGE\n";

// Limits and defaults are spelled out as plain text, so a change to storage::MAX_PARTITION_NUMBER,
// to a default in Options or to the values a row accepts has to be carried over here by hand.
constexpr char HELP[] =
    "\n"
    "Shows the DOS attribute byte of files, or sets it: to ATTRIBUTE, one byte in hexadecimal\n"
    "(21, 2, 20H), or by changes of single bits (+R sets read only, -A clears archive).\n"
    "/NOMSG (or /NOM, /NOMS) turns the descriptive lines off; /MSG turns them on.\n"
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
    "Several files: give the changes first (attrbyte +H +S IO.SYS MSDOS.SYS), or --set=BYTE,\n"
    "or --format=line or json; FILE ATTRIBUTE keeps its meaning when the second argument is\n"
    "written as an attribute. Changes take R, H, S and A in either case, except that exactly\n"
    "-h and -V are help and version before the file (clear hidden with -H there). After '--'\n"
    "nothing is an option or a change: attrbyte +R -- +R names a file +R.\n"
    "\n"
    "Drives: without a drive letter a path is a host file, whose DOS attributes are kept in the\n"
    "extended attribute user.DOSATTRIB as a Samba file server keeps them (a name beginning with\n"
    "'.' is shown hidden, as a share shows it), or on a mounted NTFS volume (ntfs-3g, ntfs3) in\n"
    "its own attributes (system.ntfs_attrib), on a mounted FAT volume (vfat, msdos) in its\n"
    "directory entries, on a share the kernel mounted (cifs, smb3) on the server\n"
    "(user.cifs.dosattrib); a mounted exFAT volume keeps them out of reach. --drive maps a\n"
    "letter to a host directory; to a FAT12, FAT16, FAT32, exFAT or NTFS volume in a disk image\n"
    "or on a block device, bare or in a partition of an MBR or GPT table; or to an SMB share.\n"
    "Only 01, 02, 04 and 20 can be set; POSIX permissions are never changed.\n"
    "\n"
    "Options:\n"
    "  --drive X=PATH  map drive letter X to the host directory PATH, or to the disk image or\n"
    "                  block device PATH (FAT, exFAT, NTFS; PATH@N: its partition N, as\n"
    "                  --list-partitions numbers them: MBR primaries 1 to 4 and logical\n"
    "                  partitions from 5, or GPT entries 1 to the table's count, at most 8192)\n"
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
    "  --set=BYTE      set BYTE, in hexadecimal, on each FILE given\n"
    "  --files-from=LIST\n"
    "                  run for each name in LIST (- for standard input), one per line (CR LF\n"
    "                  too, a UTF-8 byte-order mark skipped), or ended by NUL bytes with\n"
    "                  --null; FILE is then not given\n"
    "  --recursive     run for every entry below the directory FILE, depth first in name\n"
    "                  order; symbolic links are neither followed nor shown\n"
    "  --format=dos|line|json|letters\n"
    "                  the command's lines (dos, the default); one line per file, the byte\n"
    "                  now stored and the name (line); one JSON object per file, and one for\n"
    "                  each failure, {\"name\": ..., \"status\": N, \"error\": \"...\"} (json);\n"
    "                  the bits A, S, H and R as letters in mattrib's columns (letters)\n"
    "  --only=BITS     take only the entries whose bits match BITS (+H, +H-S, -A, +D for\n"
    "                  directories); a walk still enters directories that do not match\n"
    "  --dry-run       read what a set would, write nothing, and print OLD -> NEW NAME for\n"
    "                  each entry it would change\n"
    "  --save=LIST     write the byte of every entry below the directory TREE, and of TREE,\n"
    "                  to LIST (- for standard output), names relative to TREE\n"
    "  --restore=LIST  set each entry that LIST names below TREE to its saved byte\n"
    "  +R, -A, +RH-S   set (+) or clear (-) R read only, H hidden, S system, A archive in each\n"
    "                  file's own byte (after FILE, -h clears hidden too)\n"
    "  --tail=TEXT     use TEXT, byte for byte, as the whole command tail\n"
    "  --explain       show how the command tail of each file is parsed; touch no file\n"
    "  -h, --help      show this help\n"
    "  -V, --version   show the version\n"
    "  --              end of the options and changes (a file whose name begins with '-' or\n"
    "                  '+' comes after it)\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  the operating system refused (DISPLAY ... ERROR, UPDATE ... ERROR), or the output\n"
    "     could not be written; the reason is on stderr\n"
    "  2  the command line was not understood (INPUT PARAMETER ERROR, or a usage error)\n"
    "With many files, the highest status of any of them; each file that fails has its reason.\n";

using Refusal = std::optional<std::string>;

// Maps a drive to a host directory, or to an image file or block device ("PATH@N" for its
// partition N); returns an error message, or nothing.
std::optional<std::string> map_drive(char letter, const std::string& path,
                                     std::map<char, DriveMapping>& drives) {
  // The opening of the error messages for host paths and NBD URIs, with the target as typed. The
  // SMB branch builds its own opening without the target.
  const std::string drive = std::string("--drive ") + letter + "=" + path;
  if (storage::is_smb_url(path)) {
    // Not echoed: the URL may hold the password it is refused for.
    if (auto error = check_smb_drive(path)) return std::string("--drive ") + letter + ": " + *error;
    // The URL is stored whole, and `image` stays false: the `smb` flag alone tells this mapping
    // from a host directory.
    drives[letter] = DriveMapping{path, false, 0, true};
    return std::nullopt;
  }
  // Tested before any stat(), so a URI is not looked up as a host path.
  if (storage::is_nbd_uri(path)) {
    // "URI@N": a last '@' followed by a partition number names the partition, after the query
    // too ("nbd+unix:///disk?socket=/run/vm.sock@2"); the URI is libnbd's to read.
    const std::size_t at = path.rfind('@');
    // Without an '@' the number is empty, which makes `digits` false below and leaves the URI
    // whole.
    const std::string number = at == std::string::npos ? "" : path.substr(at + 1);
    const bool digits = !number.empty() && number.size() <= 4 && number[0] != '0' &&
                        number.find_first_not_of("0123456789") == std::string::npos;
    const int partition = digits ? std::stoi(number) : 0;
    // A well-formed number beyond the limit is refused, whereas text after '@' that is no such
    // number stays in the URI, since an '@' may belong to the URI itself.
    if (digits && partition > storage::MAX_PARTITION_NUMBER)
      return drive + ": '@" + number + "' is no partition number; partitions are numbered 1 to " +
             std::to_string(storage::MAX_PARTITION_NUMBER) + ", as --list-partitions writes them";
    // The suffix is cut off only when it was read as a number; otherwise partition 0 goes with the
    // full URI.
    drives[letter] = DriveMapping{digits ? path.substr(0, at) : path, true, partition};
    return std::nullopt;
  }
  // Filled by the stat() of the whole path or, when that fails, by the one of the path without its
  // suffix. The type tests at the end rely on it describing `file`.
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
    // Text that is no number becomes 0, which the next test refuses together with numbers that are
    // too large.
    partition = digits ? std::stoi(number) : 0;
    if (partition == 0 || partition > storage::MAX_PARTITION_NUMBER) {
      // Before an image that is there, what follows '@' was meant as its partition; else the
      // '@' may belong to a name that is not there.
      struct stat image {};
      // Only a regular file or a block device before the '@' earns the message about partition
      // numbers; with a directory there, or nothing, the whole path is reported as missing.
      if (::stat(file.c_str(), &image) != 0 || (!S_ISREG(image.st_mode) && !S_ISBLK(image.st_mode)))
        return drive + ": no such directory, image or block device";
      return drive + ": '@" + number + "' is no partition number; partitions are numbered 1 to " +
             std::to_string(storage::MAX_PARTITION_NUMBER) + ", as --list-partitions writes them";
    }
    // Looks up the path without its suffix. This also replaces what the failed first call left in
    // `st`, which the type tests below need.
    if (::stat(file.c_str(), &st) != 0) return drive + ": no such image or block device";
    // Has to come before the general directory case, which would map `path` with its "@N" still on
    // it.
    if (S_ISDIR(st.st_mode)) return drive + ": a directory has no partitions";
  }
  // `path` and `file` are equal here, since a directory reached by way of "@N" has already been
  // refused.
  if (S_ISDIR(st.st_mode)) {
    drives[letter] = DriveMapping{path, false, 0};
  } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    // Only the kind of file is checked. Whether it holds a volume, or a partition of that number,
    // is not looked at here.
    drives[letter] = DriveMapping{file, true, partition};
  } else {
    // What is left are such things as character devices, pipes and sockets.
    return drive + ": not a directory, an image or a block device";
  }
  return std::nullopt;
}

// One host option: its name (and a short one), whether a value follows it (as NAME=VALUE or as
// the next argument), and what it sets in the options; the usage error, or nothing.
struct OptionRow {
  // The long name with its dashes, as it is typed and as nearest_option() suggests it.
  std::string_view name;
  // Matched only as a whole argument; empty when the option has no short form.
  std::string_view short_name;
  // When false, NAME=VALUE does not match the row, so "--null=1" is an unknown option.
  bool takes_value;
  // Stores the value in the options or returns why it is refused. It is a plain function pointer,
  // so the table's lambdas must not capture anything. Rows that take no value are called with an
  // empty string.
  Refusal (*take)(const std::string& value, Options& o);
};

// A row for an option that only turns `flag` on.
template <bool Options::*FLAG>
Refusal turn_on(const std::string& /*value*/, Options& o) {
  // The flag is a template argument, so each flag gets a function of its own with the signature
  // `take` needs. A flag is only ever turned on, and repeating the option does no harm.
  o.*FLAG = true;
  return std::nullopt;
}

// The order of the rows does not affect matching, because names() accepts no mere prefix; it only
// decides which of two equally near names is suggested. Given twice, an option in this table keeps
// its last value, except --drive, which refuses a letter already mapped.
constexpr OptionRow OPTION_ROWS[] = {
    {"--null", "", false, turn_on<&Options::null>},
    {"--recursive", "", false, turn_on<&Options::recursive>},
    {"--files-from", "", true,
     [](const std::string& list, Options& o) -> Refusal {
       // Reached by "--files-from=" or by an empty next argument. A "-" is stored as it is, for
       // the reader of the option to interpret.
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
       else if (form == "letters")
         o.format = OutputFormat::LETTERS;
       else
         return "--format wants dos, line, json or letters, not '" + form + "'";
       return std::nullopt;
     }},
    {"--save", "", true,
     [](const std::string& list, Options& o) -> Refusal {
       if (list.empty()) return "--save wants a file, or - for standard output";
       o.save = list;
       return std::nullopt;
     }},
    {"--restore", "", true,
     [](const std::string& list, Options& o) -> Refusal {
       if (list.empty()) return "--restore wants a file, or - for standard input";
       o.restore = list;
       return std::nullopt;
     }},
    {"--dry-run", "", false, turn_on<&Options::dry_run>},
    {"--only", "", true,
     [](const std::string& bits, Options& o) -> Refusal {
       // Parsed into a local filter first, so that `only` is set from a complete filter or not at
       // all.
       BitFilter filter;
       if (auto refused = parse_bit_filter(bits, filter)) return refused;
       o.only = filter;
       return std::nullopt;
     }},
    {"--set", "", true,
     [](const std::string& byte, Options& o) -> Refusal {
       // Checked here but stored as typed: "20H" stays "20H" in `set` and is not turned into a
       // number.
       if (!is_attribute_byte(byte))
         return "--set wants one byte in hexadecimal, 00 to FF (21, 2, 20H), not '" + byte + "'";
       o.set = byte;
       return std::nullopt;
     }},
    {"--help", "-h", false, turn_on<&Options::help>},
    {"--version", "-V", false, turn_on<&Options::version>},
    {"--explain", "", false, turn_on<&Options::explain>},
    {"--tail", "", true,
     [](const std::string& text, Options& o) -> Refusal {
       // An empty text is accepted, and "--tail=" still counts as given because the optional then
       // holds an empty string.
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
       // Folded to upper case, so "c=" and "C=" are the same key in `drives`. The cast to unsigned
       // char is needed because std::toupper is undefined for negative values, which bytes past
       // 7Fh can be as plain char.
       const char letter =
           mapping.empty()
               ? 0
               : static_cast<char>(std::toupper(static_cast<unsigned char>(mapping[0])));
       // At least three characters are wanted, so "C=" without a path is refused here and
       // map_drive() gets a path that is not empty. An empty mapping has letter 0 and is refused
       // too.
       if (mapping.size() < 3 || mapping[1] != '=' || letter < 'A' || letter > 'Z')
         return "--drive wants X=PATH, not '" + mapping + "'";
       if (o.drives.count(letter) != 0) return std::string("drive ") + letter + ": is mapped twice";
       return map_drive(letter, mapping.substr(2), o.drives);
     }},
};

// The edits (insertions, deletions, substitutions) that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the usual distance table is enough: row[j] is the distance from the part of `a`
  // read so far to the first j characters of `b`.
  std::vector<std::size_t> row(b.size() + 1);
  // From an empty start, j characters take j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The value up and to the left, which the loop below would otherwise have overwritten by the
    // time it is needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] changes; it is the diagonal of the next column.
      const std::size_t above = row[j];
      // The cheapest of dropping a character of `a`, inserting one of `b`, or going on from the
      // diagonal, which is free when the characters match. For "ab" to "b" the row goes from 0 1
      // to 1 1 and then to 2 1, so the distance is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The option nearest to the unknown `argument` (its "=VALUE" left out), when a slip of one or two
// characters can explain the difference; empty otherwise.
std::string_view nearest_option(std::string_view argument) {
  // Without an '=' find() gives npos, and substr() then takes the whole argument.
  const std::string_view typed = argument.substr(0, argument.find('='));
  std::string_view best;
  // One more than the largest distance accepted, since a candidate must be strictly nearer. On a
  // tie the name considered first stays. Distance 0 can occur: "--null=1" is unknown but leads to
  // the suggestion "--null".
  std::size_t best_distance = 3;
  auto consider = [&](std::string_view name) {
    const std::size_t d = edit_distance(typed, name);
    if (d < best_distance) {
      best = name;
      best_distance = d;
    }
  };
  for (const OptionRow& row : OPTION_ROWS)
    consider(row.name);
  for (const std::string_view name : SMB_OPTIONS)
    consider(name);
  // A short word ("-x") is two edits from too many options to point at one.
  return typed.size() > 3 ? best : std::string_view();
}

// NAME, or NAME=VALUE for an option that takes a value.
bool names(const std::string& argument, std::string_view option, bool takes_value) {
  // An option that takes a value matches without one too; parse_options() then fetches the next
  // argument.
  if (argument == option) return true;
  // The length test keeps the index within the argument, and the '=' keeps a longer word such as
  // "--settings" from being read as "--set".
  return takes_value && argument.size() > option.size() &&
         argument.compare(0, option.size(), option) == 0 && argument[option.size()] == '=';
}

}  // namespace

void print_help(std::FILE* out) {
  // Both texts are passed as arguments to "%s", so a percent sign added to them would be printed
  // as it is.
  std::fprintf(out, "%s%s", USAGE, HELP);
}

bool looks_like_another_tools_attribute(std::string_view word) {
  // Whatever follows the prefix counts, hexadecimal or not, because the word is only recognised
  // here and not evaluated.
  if (word.size() >= 3 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) return true;
  if (word.size() < 2 || (word[0] != '+' && word[0] != '-')) return false;
  // Signs alone, such as "+-", are not taken for an attribute; at least one letter must turn up.
  bool letter = false;
  for (char c : word.substr(1)) {
    if (std::string_view("rashRASH+-").find(c) == std::string_view::npos) return false;
    letter = letter || (c != '+' && c != '-');
  }
  return letter;
}

// The result is a view into `word`, so it lives no longer than the caller's text. Just one final H
// is dropped: "20H" gives "20", while "H" leaves nothing and "HH" leaves an H that is no digit, so
// both give an empty view.
std::string_view hexadecimal_digits(std::string_view word) {
  if (!word.empty() && (word.back() == 'H' || word.back() == 'h')) word.remove_suffix(1);
  const bool digits = std::all_of(word.begin(), word.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
  return digits ? word : std::string_view();
}

bool is_attribute_byte(std::string_view word) {
  const std::string_view digits = hexadecimal_digits(word);
  // "1FF" is a hexadecimal number but not an attribute byte, as it has three digits.
  return !digits.empty() && digits.size() <= 2;
}

bool written_as_attribute(const std::string& word) {
  // Up to four letters, in any order and with repeats. "A" passes this test as well as the one for
  // hexadecimal digits.
  const bool letters =
      !word.empty() && word.size() <= 4 && std::all_of(word.begin(), word.end(), [](char c) {
        return std::string_view("RHSArhsa").find(c) != std::string_view::npos;
      });
  struct stat st {};
  // The form is tested first, so the file system is asked only about words that look like an
  // attribute. A file named "21" in the current directory makes "21" a file name. lstat() is used
  // so that a symbolic link counts as an entry even when its target is gone.
  return (!hexadecimal_digits(word).empty() || letters ||
          looks_like_another_tools_attribute(word)) &&
         ::lstat(word.c_str(), &st) != 0;
}

bool is_command_switch(std::string_view argument) {
  if (argument.size() < 2 || argument[0] != '/') return false;
  std::string body;
  for (char c : argument.substr(1))
    body.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // "NO" is taken off only when something follows it, so "/NO" keeps its letters and fails the
  // comparison below.
  if (body.size() > 2 && body.compare(0, 2, "NO") == 0) body.erase(0, 2);
  // Accepts the beginnings of "MSG": "/nom" becomes "NOM", then "M", which equals the first
  // character of "MSG". "/MG" fails, since "MG" is not "MS".
  return !body.empty() && body.size() <= 3 &&
         std::string_view("MSG").substr(0, body.size()) == body;
}

bool is_switch(const std::string& argument) {
  if (argument.empty() || argument[0] != '/') return false;
  // Comes before the lookup, so "/MSG" is the command's switch even when the host has an entry of
  // that name.
  if (is_command_switch(argument)) return true;
  struct stat st {};
  // The search starts after the leading slash. A lone "/" has no second one but exists, so it is a
  // path.
  return argument.find('/', 1) == std::string::npos && ::lstat(argument.c_str(), &st) != 0;
}

// Expects `o` with its default values, since flags are turned on and never off. After an error `o`
// holds whatever was read up to that point.
std::optional<std::string> parse_options(std::span<const std::string> arguments, Options& o) {
  // Declared outside the loop because the lambda below moves it on when a value is an argument of
  // its own.
  std::size_t i = 0;
  // The value of `option`: after its "=", or the next argument.
  auto value = [&](std::string_view option, const std::string& argument,
                   std::string& out) -> Refusal {
    // Everything after the first '=' is the value, further '=' signs included: "--drive=C=/srv"
    // gives "C=/srv".
    if (argument.size() > option.size() && argument[option.size()] == '=') {
      out = argument.substr(option.size() + 1);
      return std::nullopt;
    }
    // The next argument is taken whatever it looks like, so "--files-from --null" names a list
    // called "--null".
    if (i + 1 >= arguments.size()) return "option '" + std::string(option) + "' needs a value";
    // Advances past the value, so that the loop does not read it again as an argument.
    out = arguments[++i];
    return std::nullopt;
  };
  // "-A" and "-RH" are relative changes, not options; before the file (or --files-from) exactly
  // "-h" and "-V" are still help and version, and clearing hidden is written "-H" there.
  bool file_seen = false;
  for (; i < arguments.size(); ++i) {
    // Refers to the caller's argument and not to position `i`, so it still names the option after
    // the value has been fetched.
    const std::string& a = arguments[i];
    if (a == "--") {
      // Must be taken before the insertion, while the size of `rest` is still the index of the
      // first literal argument. For "+R -- +R" it is 1: the first is a change and the second a
      // file.
      o.literal_from = o.rest.size();
      o.rest.insert(o.rest.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    arguments.end());
      break;
    }
    if (a.empty() || a[0] != '-') {
      // Set by the first argument that is neither a switch nor a change, and from then on "-h" is
      // read as a change. Once it is true, is_switch() and its file lookup are skipped.
      file_seen = file_seen || (!is_switch(a) && !looks_like_relative_change(a));
      o.rest.push_back(a);
      continue;
    }
    // Before the file a word of other letters ("-x") is a misspelt option rather than a change.
    RelativeChange scratch;
    // After the file, or once --files-from was read, a word in the form of a change goes to the
    // command even with a wrong letter. Before that its letters must be valid, which is tried on
    // `scratch` and then thrown away: "-RH" is kept as a change, while "-h" goes on to the option
    // table.
    if (a.compare(0, 2, "--") != 0 && looks_like_relative_change(a) &&
        (file_seen || o.files_from ||
         (a != "-h" && a != "-V" && !add_relative_change(a, scratch)))) {
      o.rest.push_back(a);
      continue;
    }
    const auto row =
        std::find_if(std::begin(OPTION_ROWS), std::end(OPTION_ROWS), [&](const OptionRow& r) {
          return names(a, r.name, r.takes_value) || (!r.short_name.empty() && a == r.short_name);
        });
    // Stays empty for options that take no value.
    std::string text;
    if (row != std::end(OPTION_ROWS)) {
      if (row->takes_value) {
        if (auto error = value(row->name, a, text)) return error;
      }
      if (auto error = row->take(text, o)) return error;
    } else if (const auto smb = smb_option(a)) {
      // An SMB option is given a value in every case, from after its '=' or from the next
      // argument.
      if (auto error = value(*smb, a, text)) return error;
      if (auto error = set_smb_option(*smb, text, o.smb)) return error;
    } else {
      // At most one of the three hints is added, the nearest option first. "-i" can reach its own
      // hint because nearest_option() suggests nothing for words of three characters or fewer.
      std::string error = "unknown option '" + a + "'";
      if (const std::string_view near = nearest_option(a); !near.empty())
        error += " (did you mean " + std::string(near) + "?)";
      else if (looks_like_another_tools_attribute(a))
        error += "; " + std::string(ATTRIBUTE_HINT);
      else if (a == "-i")  // mtools' option for the image
        error +=
            "; a disk image is mapped as a drive: --drive A=IMAGE, and a file in it named "
            "'A:\\DIR\\FILE'";
      // Only where such a file is there: for a slip of the keyboard the hint would mislead.
      struct stat st {};
      // This hint may follow one of those above, as the two do not exclude each other.
      if (::lstat(a.c_str(), &st) == 0) {
        error += "; a file whose name begins with '-' is given after '--': attrbyte -- ";
        error += a;
      }
      return error;
    }
  }
  // These checks need the whole command line, so they cannot be made inside the loop. When several
  // conflicts are present, the first one tested is reported.
  if (o.tail && !o.rest.empty()) return "--tail takes the whole command tail: no other arguments";
  // An empty `rest` also means that neither a change nor a switch was given.
  if (o.list_partitions &&
      (o.tail || !o.rest.empty() || !o.drives.empty() || o.explain || o.files_from || o.recursive))
    return "--list-partitions takes one image and no other arguments";
  if (o.tail && (o.files_from || o.recursive))
    return "--tail names one file: not with --files-from or --recursive";
  if (o.explain && (o.files_from || o.recursive))
    return "--explain shows the files given: not with --files-from or --recursive";
  if (o.set && (o.tail || o.files_from))
    return "--set goes with files given as arguments: not with --tail or --files-from";
  // `null` says how the names in a list end, so it has no meaning without one.
  if (o.null && !o.files_from) return "--null goes with --files-from";
  return std::nullopt;
}

}  // namespace attrbyte::program
