#include "program/runner.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "program/dos_path.hpp"
#include "program/entry_table.hpp"

namespace attrbyte::program {

using command::EXIT_DONE;
using command::Layout;

namespace {

// The bytes first_odd() looks for.
constexpr std::array<bool, 256> odd_bytes = [] {
  std::array<bool, 256> odd{};
  odd['/'] = odd['\\'] = odd['\t'] = true;
  return odd;
}();

// Where the first "/", backslash or tab of `name` is, or npos: one look-up for each character,
// since find_first_of searches its set once per character.
std::size_t first_odd(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i)
    if (odd_bytes[static_cast<unsigned char>(name[i])]) return i;
  return std::string::npos;
}

}  // namespace

int Runner::run_named(std::vector<std::string> arguments, std::size_t at, const std::string& name,
                      const RelativeChange& change) {
  if (!options_.recursive) return run_file(std::move(arguments), at, name, change);
  arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(at));
  return walk(name, arguments, change);
}

int Runner::run_listed(NameReader& names, const std::string& list,
                       const std::vector<std::string>& rest, const RelativeChange& change) {
  int status = EXIT_DONE;
  std::string name;
  listing_ = true;
  while (names.next(name)) {
    std::vector<std::string> arguments{name};
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    status = std::max(status, run_named(std::move(arguments), 0, name, change));
  }
  listing_ = false;
  if (!names.error().empty()) {
    std::fprintf(err_, "attrbyte: --files-from=%s: %s\n", printable(list).c_str(),
                 printable(names.error()).c_str());
    if (options_.format == OutputFormat::JSON)
      std::fputs(json_failure(std::nullopt, command::EXIT_REFUSED,
                              "--files-from=" + list + ": " + names.error())
                     .c_str(),
                 out_);
    status = std::max(status, int{command::EXIT_REFUSED});
  }
  return status;
}

int Runner::walk(const std::string& root, const std::vector<std::string>& arguments,
                 const RelativeChange& change) {
  const char separator = separator_below(root);
  auto below = [&](const std::string& directory, std::string_view name) {
    return name_below(directory, name, separator);
  };
  struct Frame {
    std::string shown;   // the directory's name as walked
    std::string passed;  // the same directory, with aliases where a name is too long
    // The same directory found by its names, and whether `passed` no longer names it, so that
    // its entries are held (see HostDos::hold).
    HeldEntry found;
    bool held = false;
    EntryTable entries;
    std::size_t next = 0;
    std::uint64_t number = 0;  // tells frames apart, also one put where another stood
  };
  std::uint64_t frames = 0;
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
  auto enter = [&](const std::string& shown, const std::string& passed, HeldEntry found, bool held,
                   storage::Identity identity) {
    dos_.clear_current_directories();
    Frame frame{shown, passed, std::move(found), held, {}, 0, ++frames};
    storage::Identity own{};
    const storage::EntrySink keep = [&](storage::DirectoryEntry& entry) {
      frame.entries.add(entry);
    };
    const storage::Status listed =
        held ? dos_.list_each(frame.found, keep, own) : dos_.list_each(passed, keep, own);
    if (listed.failed()) {
      status = std::max(status, walk_failure(shown, "cannot be listed: " + listed.reason));
      return;
    }
    if (own != storage::NO_IDENTITY) identity = own;
    if (leads_back(identity)) return not_entered(shown);
    frame.entries.sort_by_name();
    stack.push_back(std::move(frame));
    above.push_back(identity);
  };
  // Nothing below the root may be a link, even one put in an entry's place during the walk: from
  // the component that an entry's name is in a walked path ("d/" is "d" and "." to the host's
  // current drive, but "d/x" is "d" and "x").
  dos_.clear_current_directories();
  dos_.set_spelling(storage::Spelling::AS_TYPED);
  HeldEntry root_found;
  dos_.resolve(below(root, "x"), root_found);
  if (!root_found.path.components.empty()) root_found.path.components.pop_back();
  const std::size_t depth = root_found.path.components.size();
  root_found.path.links_refused_from = depth;
  dos_.refuse_links_below(std::make_pair(root_found.letter, depth));
  walking_ = true;
  const bool only_shown =
      (options_.format != OutputFormat::DOS || saving_) && arguments.empty() && change.empty();
  const bool backslashes = dos_.names_hold_backslashes(root_found.letter);
  const bool standing_in = dos_.can_hold();
  enter(root, root, std::move(root_found), false, storage::NO_IDENTITY);
  HeldEntry found;
  std::uint64_t found_in = 0;  // the frame whose directory `found` lies in
  // An entry's name as walked and the command's arguments for it, their room kept from one
  // entry to the next.
  std::string shown;
  std::vector<std::string> with_file;
  with_file.reserve(arguments.size() + 2);  // with room for the byte of a relative change
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      above.pop_back();
      continue;
    }
    const EntryTable::Entry entry = top.entries[top.next++];
    if (entry.link) continue;
    name_below(shown, top.shown, entry.name, separator);
    // A name that a path would not keep as one last component of its own (a damaged volume's
    // ".." would name the directory above) is never passed on. A host name's backslash is one
    // of its characters, and a tab one a tail cannot carry: such an entry is held.
    const std::size_t odd = first_odd(entry.name);
    if (entry.name.empty() || entry.name == "." || entry.name == ".." ||
        (odd != std::string::npos &&
         (entry.name.find('/', odd) != std::string::npos ||
          (!backslashes && entry.name.find('\\', odd) != std::string::npos)))) {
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
    // An alias is a short name, of neither a tab nor a backslash.
    const std::string_view carried = entry.alias.empty() ? entry.name : entry.alias;
    // Held wherever the volume can take the entry by its handle, which spares it a lookup by
    // name, and where the command's file name or its tail cannot carry the path: a name too long
    // and without an alias, a tab or a backslash in it, or a path too deep. A held entry's path
    // is never written out.
    const bool no_path = top.held || (entry.handle != 0 && standing_in);
    std::string passed = no_path ? std::string() : below(top.passed, carried);
    const bool held = no_path || carried.size() > storage::MAX_DOS_COMPONENT ||
                      (entry.alias.empty() && odd != std::string::npos) ||
                      passed.size() > Layout::file_name_length;
    // The entry by its names: the directory's path and one component more, kept from entry to
    // entry so that only the last component is written for each.
    if (held || entry.directory || only_shown) {
      if (found_in != top.number) {
        found = top.found;
        found.path.components.emplace_back();
        found_in = top.number;
      }
      found.path.components.back().assign(entry.name);
      found.path.held = entry.handle;
      found.path.held_in = above.back();  // the identity of the directory `top` lists
    }
    if (only_shown) {
      status = std::max(status, show_walked(found, shown));
    } else {
      with_file.resize(arguments.size() + 1);
      with_file[0].assign(held ? shown : passed);
      std::copy(arguments.begin(), arguments.end(), with_file.begin() + 1);
      status = std::max(status, run_in_place(with_file, 0, shown, change, held ? &found : nullptr));
    }
    if (!entry.directory) continue;
    // Told before it is listed where its entry tells it: a volume may refuse to list it at all
    // (a FAT directory's ".." that is not its parent's), which would hide why.
    if (leads_back(entry.identity)) {
      not_entered(shown);
      continue;
    }
    const storage::Identity identity = entry.identity;
    enter(shown, passed, found, held, identity);
  }
  dos_.release();
  dos_.refuse_links_below(std::nullopt);
  walking_ = false;
  return status;
}

}  // namespace attrbyte::program
