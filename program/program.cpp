#include "program/program.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string_view>
#include <vector>

#include "attrbyte_version.hpp"
#include "command/attribute_command.hpp"
#include "program/console.hpp"
#include "program/host_dos.hpp"
#include "program/options.hpp"
#include "program/partition_list.hpp"
#include "program/plan.hpp"
#include "program/printable.hpp"
#include "program/runner.hpp"
#include "program/smb_drive.hpp"
#include "storage/device/file_image.hpp"
#include "storage/device/nbd_device.hpp"
#include "storage/device/open_disk.hpp"
#include "storage/host/host_directory.hpp"
#include "storage/image/image_volume.hpp"

namespace attrbyte::program {

namespace {

using command::EXIT_DONE;
using command::EXIT_INPUT_ERROR;

// The drives the options map: SMB shares, images (opened once, for writing from the start when
// the run sets anything, so that a file's read and set share one lock) and host directories.
void map_drives(const Options& options, const Plan& plan, const storage::HostStores& store,
                HostDos& dos) {
  // A dry run opens an image read-only and makes its sets in memory above it.
  dos.set_dry_run(options.dry_run);
  for (const auto& [letter, drive] : options.drives) {
    if (drive.smb)
      dos.map_drive(letter, open_smb_drive(drive.path, options.smb));
    else if (drive.image)
      dos.map_drive(letter, std::make_unique<storage::ImageVolume>(
                                drive.path, drive.partition,
                                plan.sets ? storage::FileImage::Access::WRITE
                                          : storage::FileImage::Access::READ,
                                options.dry_run));
    else
      dos.map_drive(letter, storage::HostDirectory::mapped(letter, drive.path, store));
  }
}

// Whether the run asks for the JSON form, also where its options could not be read through.
bool asks_for_json(std::span<const std::string> arguments) {
  for (std::size_t i = 0; i < arguments.size() && arguments[i] != "--"; ++i)
    if (arguments[i] == "--format=json" ||
        (arguments[i] == "--format" && i + 1 < arguments.size() && arguments[i + 1] == "json"))
      return true;
  return false;
}

// The options read, the plan made, the drives mapped, then each file of the plan run.
int run_command(std::span<const std::string> arguments, std::FILE* out, std::FILE* err) {
  Options options;
  // A failure that belongs to no file: its reason on stderr, and in the JSON form its object.
  const bool json = asks_for_json(arguments);
  auto run_failure = [&](const std::string& error, int status, const char* suffix) {
    std::fprintf(err, "attrbyte: %s%s\n", printable(error).c_str(), suffix);
    if (json) std::fputs(json_failure(std::nullopt, status, error).c_str(), out);
    return status;
  };
  auto usage_error = [&](const std::string& error) {
    return run_failure(error, EXIT_INPUT_ERROR, "; try 'attrbyte --help'");
  };
  if (const auto error = parse_options(arguments, options)) return usage_error(*error);
  if (options.help) {
    print_help(out);
    return EXIT_DONE;
  }
  if (options.version) {
    std::fprintf(out, "attrbyte %s\n", attrbyte::version);
    return EXIT_DONE;
  }
  if (options.list_partitions) {
    if (storage::nbd_supported() &&
        storage::needs_nbd(*options.list_partitions, storage::FileImage::Access::READ)) {
      if (const auto error = hand_over_to_helper(arguments))
        return run_failure(*error, command::EXIT_REFUSED, "");
    }
    return list_image_partitions(*options.list_partitions, out, err);
  }
  Plan plan;
  if (const auto error = make_plan(options, plan)) return usage_error(*error);

  Console console(options.format == OutputFormat::DOS && !options.save ? out : nullptr);
  storage::XattrStore samba;
  storage::NtfsXattrStore ntfs;
  storage::CifsXattrStore cifs;
  storage::FatIoctlStore fat;
  storage::KernelProbe probe(options.attributes_in == storage::AttributesIn::NATIVE);
  const storage::HostStores store{&samba, &ntfs, &fat, &probe, options.attributes_in, &cifs};
  HostDos dos(storage::HostDirectory::current(".", store), console);
  // A warning is said once a run, whichever drive finds it again.
  std::set<std::string> warned;
  dos.on_warning([err, &warned](char letter, const std::string& warning) {
    if (!warned.insert(warning).second) return;
    if (letter == 0)
      std::fprintf(err, "attrbyte: warning: %s\n", printable(warning).c_str());
    else
      std::fprintf(err, "attrbyte: %c: warning: %s\n", letter, printable(warning).c_str());
  });
  if (std::any_of(options.drives.begin(), options.drives.end(),
                  [](const auto& d) { return d.second.smb; })) {
    if (const auto error = prepare_smb_drives(options.smb, arguments))
      return run_failure(*error, EXIT_INPUT_ERROR, "");
  }
  // A virtual machine's disk or an NBD export is read through libnbd, which only the helper can
  // load (a build without it refuses them when they are opened); a qcow2 image that a run reads
  // without writing (a --tail may set) is read without it.
  const auto access = (plan.sets || options.tail) && !options.dry_run
                          ? storage::FileImage::Access::WRITE
                          : storage::FileImage::Access::READ;
  if (storage::nbd_supported() &&
      std::any_of(options.drives.begin(), options.drives.end(), [access](const auto& d) {
        return d.second.image && storage::needs_nbd(d.second.path, access);
      })) {
    if (const auto error = hand_over_to_helper(arguments)) {
      std::fprintf(err, "attrbyte: %s\n", printable(*error).c_str());
      return command::EXIT_REFUSED;
    }
  }
  map_drives(options, plan, store, dos);
  Runner runner(options, out, err, dos,
                options.files_from || options.recursive || plan.files.size() > 1 || options.save ||
                    options.restore);
  // A relative change with a letter that is none of R, H, S and A: the command's input error.
  RelativeChange change;
  if (const auto refused = compile_change(plan, change)) {
    if (options.format == OutputFormat::DOS) std::fputs("INPUT PARAMETER ERROR \n", out);
    return run_failure(*refused, EXIT_INPUT_ERROR, "");
  }
  int status = EXIT_DONE;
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
    status = runner.run_listed(names, *options.files_from, plan.rest, change);
    if (list != stdin) std::fclose(list);
  } else if (options.save || options.restore) {
    status = runner.run_attribute_list(plan.rest, plan.file_arg);
  } else if (options.recursive && plan.file_arg == NO_FILE_ARG) {
    return usage_error("--recursive wants the directory to walk");
  } else if (!plan.files.empty()) {
    for (std::size_t k = 0; k < plan.files.size(); ++k) {
      std::size_t at = NO_FILE_ARG;
      std::vector<std::string> run = arguments_for(plan, k, at);
      const std::string given = run[at];
      status = std::max(status, runner.run_named(std::move(run), at, given, change));
    }
  } else {
    const std::string given =
        plan.file_arg == NO_FILE_ARG ? std::string() : plan.rest[plan.file_arg];
    status = options.recursive ? runner.run_named(plan.rest, plan.file_arg, given, change)
                               : runner.run_file(plan.rest, plan.file_arg, given, change);
  }
  console.flush();
  // What was written to an image reaches its disk before the run reports success.
  for (const auto& [letter, failure] : dos.flush()) {
    std::fprintf(err, "attrbyte: %c: %s\n", letter, printable(failure.reason).c_str());
    if (json)
      std::fputs(
          json_failure(std::string{letter, ':'}, command::EXIT_REFUSED, failure.reason).c_str(),
          out);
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
