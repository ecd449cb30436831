// Running the command for one file: its arguments made a command tail in the program segment
// prefix, the command run on machine memory as a freshly loaded program, and its result in the
// run's form of output. The walks and lists (walk.cpp) hand each of their files to run_file().
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/attribute_command.hpp"
#include "machine/memory.hpp"
#include "program/host_dos.hpp"
#include "program/many_files.hpp"
#include "program/options.hpp"
#include "program/printable.hpp"

namespace attrbyte::program {

// Where the program lies in machine memory: its prefix, then its data.
inline constexpr std::uint16_t PSP_SEGMENT = 0x0800;
inline constexpr std::uint16_t DATA_SEGMENT = 0x0810;

// The separator of the names below the tree `root` as a walk makes them: DOS's "\\" on a drive
// or where the root's name has one, the host's "/" elsewhere.
char separator_below(const std::string& root);
// The name of `name` in `directory`: the two joined by `separator`, none where `directory` ends
// in one or is a bare drive ("A:").
std::string name_below(const std::string& directory, std::string_view name, char separator);
// The same, written over `path`, whose room it keeps.
void name_below(std::string& path, const std::string& directory, std::string_view name,
                char separator);

// A name of a --files-from list that begins with "/" or "./" and holds a backslash: a host path
// as find prints one, whose only separator is "/", so that the backslash is part of a name.
bool is_host_name_path(std::string_view name);
// Such a name's entry on the host's current drive.
HeldEntry host_name_path(std::string_view name);
// While a tree is saved: the list, the prefix a walked name has before the part saved, and the
// separator of its components.
struct TreeSaving {
  std::FILE* list = nullptr;
  std::string prefix;
  char separator = '/';
  std::string line;
  std::vector<std::string_view> components;
};

// Runs the command once per file, on drives and volumes that live for the whole run.
class Runner {
 public:
  Runner(const Options& options, std::FILE* out, std::FILE* err, HostDos& dos, bool many)
      : options_(options), out_(out), err_(err), dos_(dos), many_(many) {
    command_.keep_parses(parse_memo_);
  }
  // The command keeps a pointer to the memo beside it.
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // One run of the command. `arguments` are the command's, the file name at `file_arg` (or
  // NO_FILE_ARG); `shown` is the name the user gave, or the one a walk made. A file name that the
  // command cannot be given as it stands (a last component longer than its file name, a tab), or
  // `held`, the entry a walk found, reaches it through a stand-in (see HostDos::hold).
  int run_file(std::vector<std::string> arguments, std::size_t file_arg, const std::string& shown,
               const RelativeChange& change, const HeldEntry* held = nullptr) {
    return run_in_place(arguments, file_arg, shown, change, held);
  }
  // The same over `arguments` in place, which it changes (the stand-in, a relative change's
  // byte), for a walk that keeps their room from one entry to the next.
  int run_in_place(std::vector<std::string>& arguments, std::size_t file_arg,
                   const std::string& shown, const RelativeChange& change,
                   const HeldEntry* held = nullptr);

  // --recursive: every entry below the directory `root`, depth first in name order, each
  // directory before its contents. Links are neither followed nor shown. (walk.cpp)
  int walk(const std::string& root, const std::vector<std::string>& arguments,
           const RelativeChange& change);
  // The file named at `at` of `arguments` as one run of the command, or with --recursive every
  // entry below it. (walk.cpp)
  int run_named(std::vector<std::string> arguments, std::size_t at, const std::string& name,
                const RelativeChange& change);
  // --files-from: run_named() for each name that `names` reads, with the arguments `rest` after
  // it; a failure to read the list is reported as `list`'s. (walk.cpp)
  int run_listed(NameReader& names, const std::string& list, const std::vector<std::string>& rest,
                 const RelativeChange& change);
  // --save or --restore of the tree named at `at` of `arguments`, the others the command's
  // switches. (restore.cpp)
  int run_attribute_list(std::vector<std::string> arguments, std::size_t at);

 private:
  // A walk that only shows, in the line or JSON form, where the command's lines are dropped:
  // the command's one service call is made directly on the entry the walk holds, with the
  // result a run would give (a run's name reaches the service as it stands, through the tail
  // or a stand-in).
  int show_walked(const HeldEntry& found, const std::string& shown);
  // A file's result in the line, letters or JSON form; `old` the byte before a dry run's change.
  void print_result(const std::string& name, std::uint8_t stored, int status,
                    std::optional<std::uint8_t> old = std::nullopt);
  // The tree saved or restored (restore.cpp).
  int save(const std::string& tree, std::FILE* list);
  int restore(const std::string& tree, std::string_view text, const std::string& list,
              const std::vector<std::string>& switches);
  // The drive whose image the open file `fd` is, or 0.
  char image_drive_of(int fd) const;
  // A restore's list that cannot be read or is refused whole, as a failure of the run: status 2.
  int refuse_list(const std::string& named, const std::string& why);
  // An entry of the tree being saved, as its get found it.
  void save_entry(const std::string& shown, const storage::AttributeResult& now);
  // The command as a freshly loaded program finds itself: loaded the first time, copied after.
  void load(command::AttributeCommand& command);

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
    // While a tree is saved the command prints nothing; standard output may be the list.
    if (saving_ && (saving_->list == out_ || options_.format != OutputFormat::JSON)) return status;
    if (dos_line != nullptr && options_.format == OutputFormat::DOS) std::fputs(dos_line, out_);
    if (options_.format == OutputFormat::JSON)
      std::fputs(json_failure(name.empty() ? std::nullopt : std::optional<std::string_view>(name),
                              status, why)
                     .c_str(),
                 out_);
    return status;
  }
  // A file whose tail cannot be passed as it is: the command's input error. A name a walk met
  // (too long, a tab in it) is no fault of the command line: status 1 then.
  int refuse_tail(const std::string& name, const std::string& why) {
    return failed(name, walking_ ? command::EXIT_REFUSED : command::EXIT_INPUT_ERROR, why, true,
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
  bool listing_ = false;  // the files are a --files-from list's names
  std::optional<TreeSaving> saving_;
  Memory memory_;
  // The prefix and the command's data as first loaded.
  static constexpr std::size_t loaded_size =
      (DATA_SEGMENT - PSP_SEGMENT) * 16 + command::Layout::end;
  std::vector<std::uint8_t> loaded_;
  std::vector<std::pair<std::uint8_t, std::string>> name_rows_;  // the command's, once loaded
  // The last file's parse, which the next file's command takes where its tail is the same (a
  // walk's files reached through one stand-in and given one byte).
  command::ParseMemo parse_memo_;
  // The command every file is run by, loaded again for each (see load()): its parser begins
  // each file's parse afresh, as the data area as loaded asks for no continued parse.
  command::AttributeCommand command_{memory_, dos_, DATA_SEGMENT, PSP_SEGMENT};
  std::string name_, line_;  // a line of the line form and its name, their room kept
  std::string tail_;         // the file's command tail, its room kept
};

}  // namespace attrbyte::program
