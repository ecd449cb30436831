// The program's options and its help: what the arguments ask for before any file is touched.
//
// The host options may stand anywhere before "--" and are read through one table of rows (a name,
// whether a value follows it, what it sets); every other argument is the command's own, kept in
// order for the run's plan (plan.hpp).
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "program/attribute_list.hpp"
#include "program/many_files.hpp"
#include "program/smb_drive.hpp"
#include "storage/host/native_stores.hpp"

namespace attrbyte::program {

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
  std::optional<std::string> save;     // --save: the list to write, "-" for standard output
  std::optional<std::string> restore;  // --restore: the list to read, "-" for standard input
  bool dry_run = false;
  std::optional<BitFilter> only;
  bool help = false;
  bool version = false;
  std::optional<std::string> set;  // --set=BYTE: the byte every file given is set to
  std::vector<std::string> rest;   // the command's own arguments
  // The arguments of `rest` from this index on came after "--": none is an option or a change.
  std::size_t literal_from = static_cast<std::size_t>(-1);
};

// Reads `arguments` (without the program's name) into `o`; the usage error, or nothing.
std::optional<std::string> parse_options(std::span<const std::string> arguments, Options& o);

// The usage lines and the help (--help).
void print_help(std::FILE* out);

// What users of other attribute tools type for an attribute, and what attrbyte wants instead.
extern const char ATTRIBUTE_HINT[];
bool looks_like_another_tools_attribute(std::string_view word);

// The digits of a hexadecimal number, its optional H left out ("1FF" for "1FFh"); empty when
// `word` is none.
std::string_view hexadecimal_digits(std::string_view word);

// One byte in hexadecimal as the command takes it for its attribute: one or two digits, leading
// zeros aside, and an optional H ("21", "2", "20H", "0021" is too long for its field).
bool is_attribute_byte(std::string_view word);

// A word written as an attribute, right or wrong: a hexadecimal number ("21", "1FF", "20H"),
// attribute letters ("R", "rh") or another tool's form ("0x21"), and no host entry of that name.
// It may look at the host's file system.
bool written_as_attribute(const std::string& word);

// /M, /MS, /MSG, /NOM, /NOMS, /NOMSG in any case: the command's own switch.
bool is_command_switch(std::string_view argument);
// An argument that begins with "/" is a switch when it is one of the command's, or when it is
// no host path: it holds no second "/" and names no existing entry (so "/X" is still the
// command's input error rather than a missing file). It may look at the host's file system.
bool is_switch(const std::string& argument);

}  // namespace attrbyte::program
