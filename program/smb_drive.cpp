/*
 * Makes SMB shares usable as drives: it checks the options and URLs, gets the program into a
 * process that can load the SMB library, gathers the credentials and opens the share. The checking
 * and preparing functions return the text of an error, or nothing where all went well. One
 * SmbOptions carries the state between the steps: set_smb_option() stores the file name and the
 * timeout, prepare_smb_drives() adds the credentials, and open_smb_drive() reads the result, so
 * the calls have to come in that order. A URL has to pass check_smb_drive() first, because
 * open_smb_drive() drops the parser's error.
 */
#include "program/smb_drive.hpp"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace attrbyte::program {

namespace {

// Both names are taken by position, so the order of SMB_OPTIONS decides which option each branch
// below handles.
constexpr std::string_view AUTHENTICATION_FILE = SMB_OPTIONS[0];
constexpr std::string_view TIMEOUT = SMB_OPTIONS[1];
// set_smb_option() also limits the text to four characters; a limit of five digits here would need
// that check widened too.
constexpr int MAX_TIMEOUT_SECONDS = 3600;
// An authentication file holds three short lines; anything much longer is no such file.
constexpr std::size_t MAX_AUTHENTICATION_FILE = 65536;
constexpr char HELPER[] = "attrbyte-libs";

// The carriage return is cut only at the end, where a file with CRLF line ends leaves one.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The directory the running program lies in, or empty.
std::string own_directory() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path without an error, so a result that fills the whole buffer counts as
  // unknown. It also writes no terminating zero, hence the explicit length below.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// attrbyte-libs runs attrbyte's own code: beside the program in a build, in
// libexec/attrbyte once installed.
std::optional<std::string> run_helper(std::span<const std::string> arguments) {
  const std::string directory = own_directory();
  if (directory.empty())
    return "cannot tell where this program lies, to run " + std::string(HELPER);
  std::vector<std::string> candidates = {directory + "/" + HELPER,
                                         directory + "/../libexec/attrbyte/" + HELPER};
  std::vector<char*> argv;
  std::string name = "attrbyte";
  argv.push_back(name.data());
  // execv wants writable strings, so the arguments are copied. All copies exist before the first
  // pointer is taken, since growing the vector afterwards could move them and leave argv dangling.
  std::vector<std::string> copies(arguments.begin(), arguments.end());
  for (std::string& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful execv never returns, so each pass of the loop that ends is a failure. "Not found"
  // never replaces a more telling error: with EACCES from the first candidate and ENOENT from the
  // second, EACCES is reported.
  int error = ENOENT;
  for (const std::string& helper : candidates) {
    ::execv(helper.c_str(), argv.data());
    if (errno != ENOENT) error = errno;
  }
  return "SMB shares, virtual machines' disks and NBD exports need " + std::string(HELPER) + " (" +
         candidates.front() + "), which cannot be run: " + storage::errno_text(error);
}

}  // namespace

std::optional<std::string> hand_over_to_helper(std::span<const std::string> arguments) {
  // A program without a dynamic loader (AT_BASE 0) cannot load the libraries: the helper can.
  if (::getauxval(AT_BASE) == 0) return run_helper(arguments);
  return std::nullopt;
}

std::optional<std::string_view> smb_option(std::string_view argument) {
  for (const std::string_view option : {AUTHENTICATION_FILE, TIMEOUT}) {
    // The name has to be followed by nothing or by "=": "--timeout" and "--timeout=30" match,
    // "--timeouts" does not.
    if (argument == option ||
        (argument.size() > option.size() && argument.substr(0, option.size()) == option &&
         argument[option.size()] == '='))
      return option;
  }
  return std::nullopt;
}

std::optional<std::string> set_smb_option(std::string_view name, const std::string& value,
                                          SmbOptions& options) {
  if (name == AUTHENTICATION_FILE) {
    if (value.empty()) return "--authentication-file wants a file";
    options.authentication_file = value;
    return std::nullopt;
  }
  // --timeout: whole seconds, 1 to an hour.
  const bool digits = !value.empty() && value.size() <= 4 &&
                      value.find_first_not_of("0123456789") == std::string::npos;
  // At most four digits reach stoi, so it can neither throw nor overflow. Text that fails the
  // digit test becomes 0, which the range check refuses along with a typed "0": "99999" and "5s"
  // both end there, while "0005" gives 5.
  const int seconds = digits ? std::stoi(value) : 0;
  if (seconds < 1 || seconds > MAX_TIMEOUT_SECONDS)
    return "--timeout wants whole seconds from 1 to " + std::to_string(MAX_TIMEOUT_SECONDS) +
           ", not '" + value + "'";
  options.timeout_seconds = seconds;
  return std::nullopt;
}

std::optional<std::string> check_smb_drive(const std::string& url) {
  storage::SmbLocation location;
  // The URL is parsed before support is looked at, so a malformed one is reported as such even in
  // a build without the library.
  if (auto error = storage::parse_smb_url(url, location)) return error;
  if (!storage::smb_supported())
    return "this attrbyte was built without SMB support (libsmbclient-dev was not installed); "
           "install it and build again";
  return std::nullopt;
}

std::optional<std::string> read_authentication_file(const std::string& path,
                                                    storage::SmbCredentials& credentials) {
  const std::string what = "--authentication-file " + path + ": ";
  // Opened once, never following a link at its end and never blocking on a FIFO; every check is
  // made on the descriptor, so the file checked is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return what + "is a symbolic link; name the file itself";
    return what + storage::errno_text(error);
  }
  struct stat st {};
  std::optional<std::string> refused;
  if (::fstat(fd, &st) != 0) {
    refused = what + storage::errno_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = what + "is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refused = what + "is owned by another user; it must be your own";
  } else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    refused = what + "is readable by group or others; make it private: chmod 600 " + path;
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refused = what + "is writable by group or others; make it private: chmod 600 " + path;
  } else if (static_cast<std::size_t>(st.st_size) > MAX_AUTHENTICATION_FILE) {
    refused = what + "is too long for an authentication file";
  }
  if (refused) {
    ::close(fd);
    return refused;
  }
  // One byte more than the limit: a file that grew after fstat still shows itself as too long by
  // filling the buffer, while exactly 65536 bytes are accepted.
  std::vector<char> content(MAX_AUTHENTICATION_FILE + 1);
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, content.data() + size, content.size() - size);
    // A read interrupted by a signal has taken nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      refused = what + storage::errno_text(errno);
      break;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size == content.size()) {
      refused = what + "is too long for an authentication file";
      break;
    }
  }
  ::close(fd);
  if (!refused) {
    // "name = value" lines; '#' and ';' begin comments, other names are smbclient's and ignored.
    // A password keeps its blanks but for those around the '='; names and domains lose them.
    const std::string_view text(content.data(), size);
    for (std::size_t start = 0; start < text.size();) {
      // A last line without a newline ends at the text's end; start then lies one past it, which
      // ends the loop.
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const std::string_view line = text.substr(start, end - start);
      start = end + 1;
      const std::string_view bare = trim(line);
      if (bare.empty() || bare.front() == '#' || bare.front() == ';') continue;
      // The untrimmed line is split, at its first "=", so that a password's trailing blanks
      // survive and it may hold "=" itself: "password = a=b " gives "a=b " with its last blank.
      const std::size_t equals = line.find('=');
      if (equals == std::string_view::npos) continue;
      const std::string_view key = trim(line.substr(0, equals));
      std::string_view value = line.substr(equals + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      // Only the carriage return of a CRLF line end goes here; trim() would take a password's
      // trailing blanks as well.
      if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
      if (storage::equal_ignoring_ascii_case(key, "username")) {
        credentials.user = std::string(trim(value));
      } else if (storage::equal_ignoring_ascii_case(key, "domain")) {
        credentials.domain = std::string(trim(value));
      } else if (storage::equal_ignoring_ascii_case(key, "password")) {
        credentials.set_password(value);
      }
    }
  }
  // The buffer may hold the password, so it is wiped on every path that has read into it, a failed
  // read included.
  storage::wipe_secret(content.data(), content.size());
  return refused;
}

std::optional<std::string> prepare_smb_drives(SmbOptions& options,
                                              std::span<const std::string> arguments) {
  // This comes first because a successful handover replaces the process: credentials read before
  // it would be lost, and the helper gets the same arguments to read them itself.
  if (auto error = hand_over_to_helper(arguments)) return error;
  if (options.authentication_file) {
    if (auto error = read_authentication_file(*options.authentication_file, options.credentials))
      return error;
  }
  // The environment only fills in for a missing password; a user or domain from the file stays in
  // force beside it.
  if (!options.credentials.has_password()) {
    if (const char* password = std::getenv("PASSWD"); password != nullptr)
      options.credentials.set_password(password);
  }
  return std::nullopt;
}

std::unique_ptr<storage::Volume> open_smb_drive(const std::string& url, const SmbOptions& options) {
  storage::SmbLocation location;
  (void)storage::parse_smb_url(url, location);  // checked when the options were read
  storage::SmbCredentials credentials;
  // Domain and user are chosen separately, so a URL that names only a user still gets the file's
  // domain.
  credentials.domain = location.domain.empty() ? options.credentials.domain : location.domain;
  credentials.user = location.user.empty() ? options.credentials.user : location.user;
  if (options.credentials.has_password()) credentials.set_password(options.credentials.password());
  storage::SmbSettings settings;
  // Seconds become milliseconds: the default 5 gives 5000, and the largest accepted value, 3600,
  // gives 3600000, well within an int.
  settings.timeout_ms = options.timeout_seconds * 1000;
  return storage::open_smb_share(location, std::move(credentials), settings);
}

}  // namespace attrbyte::program
