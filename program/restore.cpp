// --save and --restore: a tree's attribute bytes written to a list (attribute_list.hpp) and set
// again from it, onto the same tree or a copy of it on another kind of drive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "program/runner.hpp"

namespace attrbyte::program {

using command::EXIT_DONE;
using command::EXIT_INPUT_ERROR;
using command::EXIT_REFUSED;

namespace {

// The names below `tree` are `tree`, its separator and the entry's path, as a walk makes them.
std::string prefix_below(const std::string& tree) {
  return name_below(tree, "", separator_below(tree));
}

// "line 3", "lines 3, 8 and 9".
std::string line_numbers(const std::vector<std::size_t>& lines) {
  std::string text = lines.size() == 1 ? "line " : "lines ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) text += i + 1 == lines.size() ? " and " : ", ";
    text += std::to_string(lines[i]);
  }
  return text;
}

// The whole of `file` ("-": standard input); the reason when it cannot be read.
std::optional<std::string> read_whole(const std::string& file, std::string& text) {
  std::FILE* in = file == "-" ? stdin : std::fopen(file.c_str(), "rbe");
  if (in == nullptr) return storage::errno_text(errno);
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
    text.append(buffer, n);
  const bool failed = std::ferror(in) != 0;
  const int error = errno;
  if (in != stdin) std::fclose(in);
  if (failed) return storage::errno_text(error != 0 ? error : EIO);
  return std::nullopt;
}

}  // namespace

char Runner::image_drive_of(int fd) const {
  struct stat list {};
  if (::fstat(fd, &list) != 0) return 0;
  for (const auto& [letter, drive] : options_.drives) {
    struct stat image {};
    if (drive.image && ::stat(drive.path.c_str(), &image) == 0 && image.st_dev == list.st_dev &&
        image.st_ino == list.st_ino)
      return letter;
  }
  return 0;
}

int Runner::run_attribute_list(std::vector<std::string> arguments, std::size_t at) {
  const std::string tree = arguments[at];
  arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(at));
  if (options_.save) {
    std::FILE* list = out_;
    if (*options_.save != "-") {
      const std::string named = "--save=" + *options_.save;
      // Opened before it is emptied: the file may be the image a drive reads (a typo of
      // --save=floppy.img for --drive A=floppy.img), another name of it included.
      const int fd = ::open(options_.save->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) {
        reason(named, storage::errno_text(errno));
        return EXIT_REFUSED;
      }
      if (const char letter = image_drive_of(fd); letter != 0) {
        ::close(fd);
        reason(named, std::string("is the image of drive ") + letter +
                          ":, which a list never overwrites; nothing was written");
        return EXIT_INPUT_ERROR;
      }
      struct stat own {};
      if ((::fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && ::ftruncate(fd, 0) != 0) ||
          (list = ::fdopen(fd, "wb")) == nullptr) {
        reason(named, storage::errno_text(errno));
        ::close(fd);
        return EXIT_REFUSED;
      }
    }
    int status = save(tree, list);
    const bool written = std::fflush(list) == 0 && std::ferror(list) == 0;
    const int error = errno;
    if (list != out_ && std::fclose(list) != 0 && written) {
      reason("--save=" + *options_.save, storage::errno_text(errno));
      return EXIT_REFUSED;
    }
    if (!written) {
      reason("--save=" + *options_.save, "cannot be written: " + storage::errno_text(error));
      status = EXIT_REFUSED;
    }
    return status;
  }
  std::string text;
  if (auto why = read_whole(*options_.restore, text))
    return refuse_list("--restore=" + *options_.restore, *why);
  return restore(tree, text, *options_.restore, arguments);
}

void Runner::save_entry(const std::string& shown, const storage::AttributeResult& now) {
  TreeSaving& s = *saving_;
  if (now.status.failed()) {
    // Read a moment ago by the walk; gone since.
    failed(shown, EXIT_REFUSED, now.status.reason);
    return;
  }
  s.components.clear();
  if (shown.size() > s.prefix.size()) {
    const std::string_view rest = std::string_view(shown).substr(s.prefix.size());
    for (std::size_t start = 0; start <= rest.size();) {
      const std::size_t end = std::min(rest.find(s.separator, start), rest.size());
      s.components.push_back(rest.substr(start, end - start));
      start = end + 1;
    }
  }
  s.line.clear();
  // The byte stored: what the volume only shows (a dot file's 02h) is no part of it.
  append_list_line(s.line, static_cast<std::uint8_t>(now.attributes & ~now.shown_only),
                   s.components);
  std::fwrite(s.line.data(), 1, s.line.size(), s.list);
}

int Runner::save(const std::string& tree, std::FILE* list) {
  saving_.emplace();
  saving_->list = list;
  saving_->prefix = prefix_below(tree);
  saving_->separator = separator_below(tree);
  std::fputs(LIST_HEADER, list);
  std::fputc('\n', list);
  // The tree's own byte, where it has one: a drive's root has none, and a tree that cannot be
  // read is the walk's to report.
  dos_.clear_current_directories();
  const storage::AttributeResult own = dos_.get(tree);
  if (!own.status.failed() && (!options_.only || options_.only->matches(own.attributes))) {
    saving_->line.clear();
    append_list_line(saving_->line, static_cast<std::uint8_t>(own.attributes & ~own.shown_only),
                     {});
    std::fwrite(saving_->line.data(), 1, saving_->line.size(), list);
  }
  const int status = walk(tree, {}, {});
  saving_.reset();
  return status;
}

int Runner::refuse_list(const std::string& named, const std::string& why) {
  reason(named, why);
  if (options_.format == OutputFormat::JSON)
    std::fputs(json_failure(std::nullopt, EXIT_INPUT_ERROR, named + ": " + why).c_str(), out_);
  return EXIT_INPUT_ERROR;
}

int Runner::restore(const std::string& tree, std::string_view text, const std::string& list,
                    const std::vector<std::string>& switches) {
  const std::string named = "--restore=" + list;
  const AttributeList read = parse_attribute_list(text);
  if (!read.malformed.empty()) {
    return refuse_list(named, line_numbers(read.malformed) + " malformed (" + read.why +
                                  "); nothing was restored");
  }
  // A tree that is not there, or holds no entries, is one failure rather than one a line.
  dos_.clear_current_directories();
  const storage::AttributeResult own = dos_.get(tree);
  const bool below =
      std::any_of(read.entries.begin(), read.entries.end(),
                  [](const ListedEntry& entry) { return !entry.components.empty(); });
  if ((own.status.failed() && own.status.reason != storage::ROOT_REASON) ||
      (!own.status.failed() && below && (own.attributes & 0x10) == 0)) {
    const std::string why = own.status.failed() ? own.status.reason : "not a directory";
    return failed(tree, EXIT_REFUSED, why + "; nothing was restored");
  }
  const std::string prefix = prefix_below(tree);
  const char separator = separator_below(tree);
  // Nothing below the tree may be a link, as in a walk: an entry is looked up and set only below
  // the tree itself, whatever the list names or was put in an entry's place since.
  dos_.clear_current_directories();
  dos_.set_spelling(storage::Spelling::AS_TYPED);
  HeldEntry tree_found;
  dos_.resolve(prefix + "x", tree_found);
  if (!tree_found.path.components.empty()) tree_found.path.components.pop_back();
  tree_found.path.links_refused_from = tree_found.path.components.size();
  dos_.refuse_links_below(std::make_pair(tree_found.letter, tree_found.path.components.size()));
  // A host name's backslash is one of its characters: such an entry is held, as a walk holds it.
  const bool backslashes = dos_.names_hold_backslashes(tree_found.letter);
  struct Target {
    std::string path;  // empty: no path can name it
    std::optional<HeldEntry> held;
  };
  std::vector<Target> targets(read.entries.size());
  // Every entry looked up before anything is set: two lines that find one entry, by the target
  // drive's own lookup, refuse the whole list.
  std::vector<std::pair<storage::Identity, std::size_t>> found;  // and the entry's index
  found.reserve(read.entries.size());
  for (std::size_t i = 0; i < read.entries.size(); ++i) {
    const ListedEntry& entry = read.entries[i];
    Target& target = targets[i];
    if (entry.components.empty()) {
      target.path = tree;
    } else {
      auto holds = [&](char c) {
        return std::any_of(entry.components.begin(), entry.components.end(),
                           [&](const std::string& name) { return name.find(c) != name.npos; });
      };
      if (!holds('/') && !holds('\0') && (backslashes || !holds('\\'))) {
        target.path = prefix;
        for (std::size_t k = 0; k < entry.components.size(); ++k) {
          if (k != 0) target.path += separator;
          target.path += entry.components[k];
        }
        if (holds('\\')) {
          target.held = tree_found;
          for (const std::string& name : entry.components)
            target.held->path.components.push_back(name);
        }
      }
    }
    if (target.path.empty()) continue;
    dos_.clear_current_directories();
    const storage::AttributeResult entry_found =
        target.held ? dos_.identify(*target.held) : dos_.identify(target.path);
    if (!entry_found.status.failed() && entry_found.entry != storage::NO_IDENTITY)
      found.emplace_back(entry_found.entry, i);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first[0] != b.first[0]) return a.first[0] < b.first[0];
    if (a.first[1] != b.first[1]) return a.first[1] < b.first[1];
    return a.second < b.second;
  });
  std::vector<std::string> same;
  for (std::size_t i = 0; i < found.size();) {
    std::size_t end = i + 1;
    while (end < found.size() && found[end].first == found[i].first)
      ++end;
    // Lines that give one entry one byte do not conflict: two names of one file (hard links
    // below a host tree) are saved with the byte they share.
    const std::uint8_t first = read.entries[found[i].second].attributes;
    bool differ = false;
    for (std::size_t k = i + 1; k < end; ++k)
      differ = differ || read.entries[found[k].second].attributes != first;
    if (differ) {
      std::vector<std::size_t> lines;
      for (std::size_t k = i; k < end; ++k)
        lines.push_back(read.entries[found[k].second].line);
      same.push_back(line_numbers(lines));
    }
    i = end;
  }
  if (!same.empty()) {
    std::string why;
    for (const std::string& lines : same)
      why += (why.empty() ? "" : "; ") + lines;
    dos_.refuse_links_below(std::nullopt);
    return refuse_list(named, why + " find one entry below " + tree +
                                  " with different bytes; nothing was restored");
  }
  walking_ = true;
  int status = EXIT_DONE;
  for (std::size_t i = 0; i < read.entries.size(); ++i) {
    const ListedEntry& entry = read.entries[i];
    const Target& target = targets[i];
    const std::string shown = entry.components.empty() ? tree : target.path;
    auto refuse = [&](const std::string& name, const std::string& why) {
      status = std::max(status, failed(name, EXIT_REFUSED, why));
    };
    if ((entry.attributes & 0x08) != 0) continue;  // a volume label is no entry to restore
    if (target.path.empty()) {
      std::string joined;
      for (const std::string& c : entry.components)
        joined += (joined.empty() ? "" : "/") + c;
      refuse(prefix + joined, "its name holds a separator, which a path here cannot carry");
      continue;
    }
    // The byte read just before its set, which takes the record this get read.
    dos_.clear_current_directories();
    const storage::AttributeResult got =
        target.held ? dos_.get(*target.held) : dos_.get(target.path);
    if (got.status.failed()) {
      // A tree saved from a directory and restored onto a drive's root, which has no byte.
      if (entry.components.empty() && got.status.reason == storage::ROOT_REASON) continue;
      refuse(shown, got.status.reason);
      continue;
    }
    const std::uint16_t now = got.attributes;
    const bool saved_directory = (entry.attributes & 0x10) != 0;
    if (saved_directory != ((now & 0x10) != 0)) {
      refuse(shown, saved_directory ? "saved as a directory, and a file here"
                                    : "saved as a file, and a directory here");
      continue;
    }
    if (options_.only && !options_.only->matches(now)) continue;
    const auto wanted = static_cast<std::uint8_t>(entry.attributes & storage::SETTABLE_ATTRIBUTES);
    if ((entry.attributes & 0xC0) != 0)
      refuse(shown, "saved with " + hex_byte(static_cast<std::uint8_t>(entry.attributes & 0xC0)) +
                        "h, which cannot be set; restored without it");
    // What is stored already is not set again: nothing is written for it.
    if (((now & ~got.shown_only) & storage::SETTABLE_ATTRIBUTES) == wanted) continue;
    std::vector<std::string> arguments{target.path, hex_byte(wanted)};
    arguments.insert(arguments.end(), switches.begin(), switches.end());
    const HeldEntry* held = target.held ? &*target.held : nullptr;
    status = std::max(status, run_file(std::move(arguments), 0, shown, {}, held));
  }
  walking_ = false;
  dos_.release();
  dos_.refuse_links_below(std::nullopt);
  return status;
}

}  // namespace attrbyte::program
