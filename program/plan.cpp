#include "program/plan.hpp"

namespace attrbyte::program {

std::optional<std::string> make_plan(const Options& options, Plan& plan) {
  // The file name is the first argument that is not a switch; relative changes after it are
  // taken out.
  std::size_t values = 0;  // arguments that are no switch: the file, then an attribute
  for (const std::string& argument : options.rest) {
    const bool after_file = plan.file_arg != NO_FILE_ARG || options.files_from;
    if (after_file && looks_like_relative_change(argument)) {
      plan.changes.push_back(argument);
      continue;
    }
    // is_switch() may look at the host's file system: asked once for each argument.
    if (!is_switch(argument)) {
      if (plan.file_arg == NO_FILE_ARG && !options.files_from) plan.file_arg = plan.rest.size();
      ++values;
    }
    plan.rest.push_back(argument);
  }
  if (options.files_from && values > 1)
    return "with --files-from the list names the files: give only [attribute] [/MSG | /NOMSG]";
  if (!plan.changes.empty() && values > (options.files_from ? 0 : 1))
    return "give an attribute byte or changes such as +R, not both";
  plan.sets = !plan.changes.empty() || values > (options.files_from ? 0 : 1);
  if (options.tail && (options.only || options.dry_run))
    return "--only and --dry-run read the file's byte first: give the file, not --tail";
  if (options.save || options.restore) {
    const char* option = options.save ? "--save" : "--restore";
    if (options.save && options.restore) return "give --save or --restore, not both";
    if (options.files_from || options.recursive || options.tail || options.explain)
      return std::string(option) + " walks the tree itself: give no --files-from, --recursive, " +
             "--tail or --explain";
    if (plan.file_arg == NO_FILE_ARG) return std::string(option) + " wants the tree: a directory";
    if (plan.sets) return std::string(option) + " takes no attribute byte or changes such as +R";
    plan.sets = options.restore.has_value();
  }
  return std::nullopt;
}

std::optional<std::string> compile_change(const Plan& plan, RelativeChange& change) {
  for (const std::string& argument : plan.changes)
    if (auto refused = add_relative_change(argument, change)) return refused;
  return std::nullopt;
}

}  // namespace attrbyte::program
