#include "program/plan.hpp"

#include <algorithm>

#include "storage/smb/smb_url.hpp"

namespace attrbyte::program {

namespace {

// A share's path (\\SERVER\SHARE\DIR\F or smb://SERVER/SHARE/DIR/F) given as the file: the way to
// reach it through a drive, or nothing for any other name.
std::optional<std::string> network_path_refusal(const std::string& name) {
  std::string path;
  if (storage::is_smb_url(name))
    path = name.substr(6);
  else if (name.size() > 2 && name.compare(0, 2, "\\\\") == 0)
    path = name.substr(2);
  else
    return std::nullopt;
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::size_t share_end = path.find('/', path.find('/') + 1);
  const std::string share = path.substr(0, share_end);
  std::string rest = share_end == std::string::npos ? "" : path.substr(share_end + 1);
  std::replace(rest.begin(), rest.end(), '/', '\\');
  return "a network path is reached through a drive: map the share with --drive X=smb://USER@" +
         share + " and give the file as 'X:\\" + rest + "'";
}

}  // namespace

std::optional<std::string> make_plan(const Options& options, Plan& plan) {
  // Relative changes are taken out wherever they stand before "--"; the other arguments that are
  // no switch are the file names and an attribute.
  std::vector<std::size_t> values;  // indices in plan.rest
  for (std::size_t i = 0; i < options.rest.size(); ++i) {
    const std::string& argument = options.rest[i];
    if (i < options.literal_from && looks_like_relative_change(argument)) {
      plan.changes.push_back(argument);
      continue;
    }
    // is_switch() may look at the host's file system: asked once for each argument.
    if (!is_switch(argument)) values.push_back(plan.rest.size());
    plan.rest.push_back(argument);
  }
  if (options.tail && (options.only || options.dry_run))
    return "--only and --dry-run read the file's byte first: give the file, not --tail";
  if (options.save || options.restore) {
    const char* option = options.save ? "--save" : "--restore";
    if (options.save && options.restore) return "give --save or --restore, not both";
    if (options.files_from || options.recursive || options.tail || options.explain)
      return std::string(option) + " walks the tree itself: give no --files-from, --recursive, " +
             "--tail or --explain";
    // A save writes its list and nothing else, which a dry run would not write either.
    if (options.save && options.dry_run)
      return "--save sets nothing for --dry-run to try: give --save=- to see the list without "
             "writing it";
  }
  if (options.files_from) {
    if (values.size() > 1)
      return "with --files-from the list names the files: give only [attribute] [/MSG | /NOMSG]";
    if (!plan.changes.empty() && !values.empty())
      return "give an attribute byte or changes such as +R, not both";
    plan.sets = !plan.changes.empty() || !values.empty();
    return std::nullopt;
  }
  // FILE ATTRIBUTE: exactly two values, the second written as an attribute (the command refuses
  // one that is no byte, with the reason).
  const bool file_and_attribute = values.size() == 2 && written_as_attribute(plan.rest[values[1]]);
  if (options.set && !plan.changes.empty()) return "give --set or changes such as +R, not both";
  if (!plan.changes.empty() && file_and_attribute)
    return "give an attribute byte or changes such as +R, not both";
  // The command's own grammar takes FILE [ATTRIBUTE]; it stays for the DOS form, which refuses
  // more with a reason that says how to give several files.
  const bool several = options.set || !plan.changes.empty() ||
                       ((options.format != OutputFormat::DOS || options.explain) &&
                        values.size() >= 2 && !file_and_attribute);
  if (options.set && values.empty()) return "--set wants the files to set";
  if (several) plan.files = values;
  if (!values.empty()) plan.file_arg = values[0];
  for (std::size_t k = 0; k < (several ? values.size() : std::min<std::size_t>(values.size(), 1));
       ++k) {
    const std::string& file = plan.rest[values[k]];
    if (auto refusal = network_path_refusal(file)) return file + ": " + *refusal;
  }
  plan.set = options.set;
  plan.sets = options.set || !plan.changes.empty() || (!several && values.size() > 1);
  if (options.save || options.restore) {
    const char* option = options.save ? "--save" : "--restore";
    if (plan.file_arg == NO_FILE_ARG) return std::string(option) + " wants the tree: a directory";
    if (values.size() > 1 || plan.sets)
      return std::string(option) + " takes one tree, and no attribute byte or changes such as +R";
    plan.sets = options.restore.has_value();
  }
  return std::nullopt;
}

std::vector<std::string> arguments_for(const Plan& plan, std::size_t k, std::size_t& file_arg) {
  std::vector<std::string> arguments;
  arguments.reserve(plan.rest.size() - plan.files.size() + 2);
  for (std::size_t i = 0; i < plan.rest.size(); ++i) {
    if (i == plan.files[k]) {
      file_arg = arguments.size();
      arguments.push_back(plan.rest[i]);
      if (plan.set) arguments.push_back(*plan.set);
    } else if (!std::binary_search(plan.files.begin(), plan.files.end(), i)) {
      arguments.push_back(plan.rest[i]);
    }
  }
  return arguments;
}

std::optional<std::string> compile_change(const Plan& plan, RelativeChange& change) {
  for (const std::string& argument : plan.changes)
    if (auto refused = add_relative_change(argument, change)) return refused;
  return std::nullopt;
}

}  // namespace attrbyte::program
