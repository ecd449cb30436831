// The reasons of an SMB drive's failures: the server's NT status, as far as libsmbclient tells it.
//
// libsmbclient reports a failure as an errno value and keeps the NT status to itself; what it does
// say about the status it writes into its debug output. So a failed call is read from both: the
// status a debug line names ("cli_status_to_errno: 0xc0000034 -> 2", a failed logon's message),
// else the status that the errno value stands for at that step (ENOENT while connecting is the
// share's NT_STATUS_BAD_NETWORK_NAME, later a file's NT_STATUS_OBJECT_NAME_NOT_FOUND).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/volume.hpp"

namespace attrbyte::storage {

enum class SmbStep {
  CONNECT,  // reaching the server, logging on, the share and the drive's directory
  PATH,     // a directory on the way to the file
  FILE,     // the file (or directory) the path names
};

// The status and reason of a call that failed with `error` (an errno value) at `step`; `log` is
// the library's debug output of that call, `server` the drive as reasons name it (//HOST/SHARE).
Status smb_failure(int error, std::string_view log, SmbStep step, const std::string& server);

// The name of an NT status code ("NT_STATUS_ACCESS_DENIED"), or its hexadecimal value.
std::string nt_status_name(std::uint32_t code);

}  // namespace attrbyte::storage
