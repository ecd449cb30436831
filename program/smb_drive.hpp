// The program's side of SMB drives: the --drive X=smb://... mapping, the credentials and the
// timeout options, and where libsmbclient is run.
//
// Credentials never come from the command line, which every user of the machine can read:
// --authentication-file=FILE in smbclient's format ("username = ", "password = ", "domain = "),
// taken only when FILE is a regular file (no symbolic link) owned by the user and closed to group
// and others; else the password in the environment variable PASSWD, as smbclient takes it; else
// none (a guest, or Kerberos where the library is set up for it). A user or domain in the URL wins
// over the file's.
//
// The program is linked statically (it starts faster), and a static program cannot load
// libsmbclient (nor libnbd, for virtual machines' disks): two C libraries in one process do not
// work together. So a static attrbyte that is given such a drive runs attrbyte-libs instead, the
// same program linked dynamically and installed beside it, with the same arguments; that one
// loads the library when a drive is first used.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/smb/smb_share.hpp"
#include "storage/volume.hpp"

namespace attrbyte::program {

inline constexpr int DEFAULT_SMB_TIMEOUT_SECONDS = 5;

struct SmbOptions {
  std::optional<std::string> authentication_file;
  int timeout_seconds = DEFAULT_SMB_TIMEOUT_SECONDS;
  storage::SmbCredentials credentials;  // read by prepare_smb_drives
};

// The SMB options' names.
inline constexpr std::string_view SMB_OPTIONS[] = {"--authentication-file", "--timeout"};

// The name of the SMB option `argument` is ("--authentication-file", "--timeout"), with or
// without "=VALUE", or nothing.
std::optional<std::string_view> smb_option(std::string_view argument);

// Takes `value` for the SMB option `name`; returns a usage error, or nothing.
std::optional<std::string> set_smb_option(std::string_view name, const std::string& value,
                                          SmbOptions& options);

// Checks the URL of --drive X=smb://...; returns a usage error, or nothing.
std::optional<std::string> check_smb_drive(const std::string& url);

// In a static program, runs attrbyte-libs with `arguments` and does not return unless that
// fails (the error); in the helper itself (or any dynamically linked attrbyte), nothing.
std::optional<std::string> hand_over_to_helper(std::span<const std::string> arguments);

// Before SMB drives are mapped: hands over to attrbyte-libs (see above), otherwise reads the
// credentials. Returns an error, or nothing.
std::optional<std::string> prepare_smb_drives(SmbOptions& options,
                                              std::span<const std::string> arguments);

// A drive on the share `url` (already checked).
std::unique_ptr<storage::Volume> open_smb_drive(const std::string& url, const SmbOptions& options);

// Reads smbclient's authentication file `path` into `credentials`, refusing it unless it is a
// regular file owned by the user and neither readable nor writable by group or others. Returns
// the reason it is refused, or nothing.
std::optional<std::string> read_authentication_file(const std::string& path,
                                                    storage::SmbCredentials& credentials);

}  // namespace attrbyte::program
