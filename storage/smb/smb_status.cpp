#include "storage/smb/smb_status.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>

namespace attrbyte::storage {

namespace {

struct NtStatus {
  std::uint32_t code;
  const char* name;
  std::uint16_t dos;  // the DOS service's error code for it
  const char* words;  // for a person
};

constexpr NtStatus STATUSES[] = {
    {0xC0000022, "NT_STATUS_ACCESS_DENIED", DOS_ACCESS_DENIED, "access denied"},
    {0xC0000034, "NT_STATUS_OBJECT_NAME_NOT_FOUND", DOS_FILE_NOT_FOUND, "no such file"},
    {0xC000003A, "NT_STATUS_OBJECT_PATH_NOT_FOUND", DOS_PATH_NOT_FOUND, "no such directory"},
    {0xC0000033, "NT_STATUS_OBJECT_NAME_INVALID", DOS_FILE_NOT_FOUND, "not a valid name there"},
    {0xC0000043, "NT_STATUS_SHARING_VIOLATION", DOS_ACCESS_DENIED, "the file is in use"},
    {0xC0000056, "NT_STATUS_DELETE_PENDING", DOS_ACCESS_DENIED, "the file is being deleted"},
    {0xC0000103, "NT_STATUS_NOT_A_DIRECTORY", DOS_PATH_NOT_FOUND, "not a directory"},
    {0xC00000A2, "NT_STATUS_MEDIA_WRITE_PROTECTED", DOS_ACCESS_DENIED, "the share is read-only"},
    {0xC00000CC, "NT_STATUS_BAD_NETWORK_NAME", DOS_PATH_NOT_FOUND, "no such share"},
    {0xC000006D, "NT_STATUS_LOGON_FAILURE", DOS_ACCESS_DENIED, "wrong user name or password"},
    {0xC000006E, "NT_STATUS_ACCOUNT_RESTRICTION", DOS_ACCESS_DENIED, "the account may not log on"},
    {0xC0000071, "NT_STATUS_PASSWORD_EXPIRED", DOS_ACCESS_DENIED, "the password has expired"},
    {0xC0000072, "NT_STATUS_ACCOUNT_DISABLED", DOS_ACCESS_DENIED, "the account is disabled"},
    {0xC0000234, "NT_STATUS_ACCOUNT_LOCKED_OUT", DOS_ACCESS_DENIED, "the account is locked out"},
    {0xC00000B5, "NT_STATUS_IO_TIMEOUT", DOS_PATH_NOT_FOUND, "no answer in time"},
    {0xC0000236, "NT_STATUS_CONNECTION_REFUSED", DOS_PATH_NOT_FOUND,
     "connection refused: nothing listens there"},
    {0xC000023D, "NT_STATUS_HOST_UNREACHABLE", DOS_PATH_NOT_FOUND, "the host is unreachable"},
    {0xC000023C, "NT_STATUS_NETWORK_UNREACHABLE", DOS_PATH_NOT_FOUND, "the network is unreachable"},
    {0xC000020C, "NT_STATUS_CONNECTION_DISCONNECTED", DOS_PATH_NOT_FOUND,
     "the server closed the connection"},
    {0xC000020D, "NT_STATUS_CONNECTION_RESET", DOS_PATH_NOT_FOUND,
     "the server reset the connection"},
    {0xC0000241, "NT_STATUS_CONNECTION_ABORTED", DOS_PATH_NOT_FOUND, "the connection was aborted"},
    // The library's own, when it has no password to log on with.
    {0xC0000302, "NT_STATUS_WRONG_CREDENTIAL_HANDLE", DOS_ACCESS_DENIED,
     "no password given (--authentication-file=FILE or PASSWD)"},
};

const NtStatus* find(std::uint32_t code) {
  for (const NtStatus& s : STATUSES)
    if (s.code == code) return &s;
  return nullptr;
}

// The last status that the library's debug output names for a failed request.
std::optional<std::uint32_t> logged_status(std::string_view log) {
  constexpr std::string_view marker = "cli_status_to_errno: 0x";
  const std::size_t at = log.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint32_t code = 0;
  std::size_t digits = 0;
  for (std::size_t i = at + marker.size(); i < log.size() && digits < 8; ++i, ++digits) {
    const char c = log[i];
    const int v = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (v < 0) break;
    code = code * 16 + static_cast<std::uint32_t>(v);
  }
  if (digits != 8) return std::nullopt;
  return code;
}

// The last status that a logon's failure names ("login failed: NT_STATUS_..."); a status such as
// NT_STATUS_MORE_PROCESSING_REQUIRED is a step of a logon, no failure.
const NtStatus* named_status(std::string_view log) {
  constexpr std::string_view marker = "login failed: NT_STATUS_";
  const std::size_t at = log.rfind(marker);
  if (at == std::string_view::npos) return nullptr;
  const std::size_t start = at + marker.size() - std::string_view("NT_STATUS_").size();
  std::size_t end = start;
  while (end < log.size() && ((log[end] >= 'A' && log[end] <= 'Z') || log[end] == '_'))
    ++end;
  const std::string_view name = log.substr(start, end - start);
  for (const NtStatus& s : STATUSES)
    if (name == s.name) return &s;
  return nullptr;
}

bool contains(std::string_view log, std::string_view text) {
  return log.find(text) != std::string_view::npos;
}

// The status an errno value stands for at `step`, when the library names none.
std::optional<std::uint32_t> status_of_errno(int error, std::string_view log, SmbStep step) {
  switch (error) {
    case ENOENT:
      if (step == SmbStep::CONNECT)
        // The share's tree connect failed, or, once the library says the share is reached, the
        // drive's directory is missing.
        return contains(log, "Server connect ok") ? 0xC000003A : 0xC00000CC;
      return step == SmbStep::FILE ? 0xC0000034 : 0xC000003A;
    case EACCES:
    case EPERM:
      // A failed session setup says so; a refused tree connect or file is access denied.
      if (step == SmbStep::CONNECT &&
          (contains(log, "login failed") || contains(log, "session setup failed")))
        return 0xC000006D;
      return 0xC0000022;
    case ENOTDIR: return 0xC0000103;
    case EBUSY: return 0xC0000043;
    case EROFS: return 0xC00000A2;
    case ETIMEDOUT: return 0xC00000B5;
    case ECONNREFUSED: return 0xC0000236;
    case EHOSTUNREACH: return 0xC000023D;
    case ENETUNREACH: return 0xC000023C;
    case ECONNABORTED: return 0xC0000241;
    case ECONNRESET: return 0xC000020D;
    case EPIPE: return 0xC000020C;
    default: return std::nullopt;
  }
}

}  // namespace

std::string nt_status_name(std::uint32_t code) {
  if (const NtStatus* s = find(code)) return s->name;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return std::string("NT status ") + hex;
}

Status smb_failure(int error, std::string_view log, SmbStep step, const std::string& server) {
  const std::string where = step == SmbStep::CONNECT ? " (" + server + ")" : "";
  if (step == SmbStep::CONNECT && error == EINVAL && contains(log, "getaddrinfo failed"))
    return Status::fail(DOS_PATH_NOT_FOUND, "no such host: its name does not resolve" + where);
  std::optional<std::uint32_t> code = logged_status(log);
  if (!code) {
    if (const NtStatus* named = named_status(log)) code = named->code;
  }
  if (!code) code = status_of_errno(error, log, step);
  if (!code) {
    return Status::fail(step == SmbStep::FILE ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND,
                        errno_text(error) + where);
  }
  const NtStatus* s = find(*code);
  if (s == nullptr) return Status::fail(DOS_ACCESS_DENIED, nt_status_name(*code) + where);
  std::uint16_t dos = s->dos;
  // A missing name on the way to the file is a missing directory, whatever the server calls it.
  if (step == SmbStep::PATH && dos == DOS_FILE_NOT_FOUND) dos = DOS_PATH_NOT_FOUND;
  // While connecting, a missing name is the drive's own directory.
  const std::string words =
      step == SmbStep::CONNECT && s->code == 0xC0000034 ? "no such directory" : s->words;
  return Status::fail(dos, std::string(s->name) + ": " + words + where);
}

}  // namespace attrbyte::storage
