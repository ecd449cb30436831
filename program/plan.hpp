// The run's plan, made once from the options before any file or drive is touched: which files
// (the one given, those a --files-from list names, or every entry below a directory), which
// change (an attribute byte among the command's own arguments, or relative changes such as +R),
// and so whether the run sets anything at all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "program/command_tail.hpp"
#include "program/many_files.hpp"
#include "program/options.hpp"

namespace attrbyte::program {

struct Plan {
  // The command's own arguments, in order, relative changes taken out; the file name among them
  // at `file_arg` (NO_FILE_ARG with --files-from, whose list names the files).
  std::vector<std::string> rest;
  std::size_t file_arg = NO_FILE_ARG;
  // Where several files are given (after changes, with --set, or in the line or JSON form or
  // --explain with more than FILE ATTRIBUTE), the index in `rest` of each, in order; each is one
  // run with the arguments of rest that are no file (see arguments_for). Empty for one run with
  // the command's own grammar.
  std::vector<std::size_t> files;
  std::optional<std::string> set;  // --set: the byte passed after each file
  // The relative changes as given ("+R", "-a"); compiled by compile_change().
  std::vector<std::string> changes;
  // Some file is set (an attribute, or a relative change): an image is then opened for writing
  // from the start, so that a file's read and its set share one lock.
  bool sets = false;
};

// The plan of `options`, or the usage error that refuses the run.
std::optional<std::string> make_plan(const Options& options, Plan& plan);

// The arguments of the run for files[k]: the file, --set's byte after it, and the arguments of
// `rest` that are no file; `file_arg` becomes the file's index among them.
std::vector<std::string> arguments_for(const Plan& plan, std::size_t k, std::size_t& file_arg);

// The change that the plan's relative changes make; the reason when a letter is none of R, H, S
// and A (the command's input error).
std::optional<std::string> compile_change(const Plan& plan, RelativeChange& change);

}  // namespace attrbyte::program
