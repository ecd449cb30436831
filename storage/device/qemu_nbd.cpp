/*
 * Runs qemu-nbd as a child process that serves a disk chain over a Unix socket to which this
 * program is already connected. start() makes both ends of the connection, forks, and returns the
 * connected end, which the caller then owns; the child keeps the listening end and writes its
 * stderr into a pipe. The caller closes its end before stop(), because the disconnect is what lets
 * the server finish. stop() reaps the child and then drains the pipe, and failure() goes through
 * stop() to turn that text into a reason, with the options remembered by start().
 */
#include "storage/device/qemu_nbd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "storage/volume.hpp"

namespace attrbyte::storage {

namespace {

constexpr char QEMU_NBD[] = "qemu-nbd";
constexpr std::chrono::seconds STOP_WAIT{10};

// qemu-nbd as the search path finds it, or empty.
std::string find_qemu_nbd() {
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  // The bound is inclusive so that an empty last entry still counts: in "/usr/bin:" the second
  // round starts at 9, the string's size, and finds an empty name, which stands for the current
  // folder. After the last entry start becomes size + 1 and the loop ends.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string dir(dirs.substr(start, end - start));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + QEMU_NBD;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// An option's value as qemu reads it: a ',' is written twice.
std::string escaped(const std::string& value) {
  std::string out;
  for (const char c : value) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

// The listening socket, and this program's connection to it already made; false with `error`.
bool private_socket(int& listening, int& connected, std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/attrbyte-nbd.XXXXXX";
  // mkdtemp writes the name it chose over the X's, so folder holds the real path from here on.
  // Only this user can enter the folder.
  if (::mkdtemp(folder.data()) == nullptr) {
    error = "cannot make a folder for qemu-nbd's socket: " + errno_text(errno);
    return false;
  }
  const std::string name = folder + "/s";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, as the terminating zero is copied into sun_path too.
  bool ok = name.size() < sizeof address.sun_path;
  if (ok) std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr* a = reinterpret_cast<const sockaddr*>(&address);
  // The connect succeeds although nobody accepts yet: the kernel queues it in the backlog, and the
  // server takes it from there once it runs. The order bind, listen, connect is therefore needed.
  ok = ok && listening >= 0 && connected >= 0 && ::bind(listening, a, sizeof address) == 0 &&
       ::listen(listening, 1) == 0 && ::connect(connected, a, sizeof address) == 0;
  // Kept before the clean-up calls below can overwrite it. Removing the name does not disturb a
  // connection already made.
  const int saved = errno;
  ::unlink(name.c_str());
  ::rmdir(folder.c_str());
  if (!ok) {
    if (listening >= 0) ::close(listening);
    if (connected >= 0) ::close(connected);
    listening = connected = -1;
    error = "cannot make a socket for qemu-nbd: " + errno_text(saved);
  }
  return ok;
}

}  // namespace

std::string QemuNbd::image_options(const DiskChain& chain, const Settings& settings) {
  std::string options;
  std::string prefix;
  for (std::size_t i = 0; i < chain.images.size(); ++i) {
    const ChainImage& image = chain.images[i];
    // The first image's parts have no prefix, the second's begin with "backing." and the third's
    // with "backing.backing.", so a chain of two gives driver=, file.driver=, file.filename=,
    // backing.driver=, backing.file.driver= and backing.file.filename=.
    for (const std::string& part :
         {"driver=" + std::string(qemu_format_name(image.format)), std::string("file.driver=file"),
          "file.filename=" + escaped(image.path)}) {
      if (!options.empty()) options += ",";
      options += prefix;
      options += part;
    }
    prefix += "backing.";
  }
  if (!settings.writable) options += ",read-only=on";
  if (settings.share) options += ",force-share=on";
  return options;
}

int QemuNbd::start(const DiskChain& chain, const Settings& settings, std::string& error) {
  const std::string program = find_qemu_nbd();
  if (program.empty()) {
    error = "this needs qemu-nbd (the qemu-utils package)";
    return -1;
  }
  int listening = -1;
  int connected = -1;
  if (!private_socket(listening, connected, error)) return -1;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = "cannot start qemu-nbd: " + errno_text(errno);
    ::close(listening);
    ::close(connected);
    return -1;
  }
  options_ = image_options(chain, settings);
  std::vector<std::string> arguments = {QEMU_NBD, "--image-opts", options_};
  // Goes in after the program's name, which must stay the first argument.
  if (!settings.writable) arguments.insert(arguments.begin() + 1, "--read-only");
  // These pointers borrow the strings in arguments, which must not change or go away before execv.
  // All of it is built before the fork, so the child has only to use it.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& a : arguments)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before the fork, so that the child can tell whether its parent ended before the death
  // signal was set up; in that case the signal would never come, and the child exits by itself.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The server dies with this program however it ends, a signal included.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    // The socket becomes descriptor 3, the one systemd's protocol starts at.
    if (listening == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (::dup2(listening, 3) != 3) {
      ::_exit(127);
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    ::unsetenv("LISTEN_FDNAMES");
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // Kept before the closes can change it. The parent has to close its copy of the pipe's write
  // end, or the read in stop() would never see the end of the file.
  const int fork_error = errno;
  ::close(listening);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(connected);
    error = "cannot start qemu-nbd: " + errno_text(fork_error);
    return -1;
  }
  pid_ = pid;
  stderr_ = pipe_fds[0];
  return connected;
}

std::string QemuNbd::stop() {
  if (pid_ > 0) {
    const auto give_up = std::chrono::steady_clock::now() + STOP_WAIT;
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      // An error other than EINTR also ends the wait: failure() may have reaped the child already,
      // and then waitpid finds no such child.
      if (done == pid_ || (done < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= give_up) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      ::usleep(500);
    }
    pid_ = -1;
  }
  if (stderr_ >= 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(stderr_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // The size is tested before appending, so said_ can grow to 65536 + 4096 bytes at most; the
      // rest is dropped.
      if (n <= 0 || said_.size() > 65536) break;
      said_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(stderr_);
    stderr_ = -1;
  }
  return said_;
}

std::string QemuNbd::failure(const std::string& fallback) {
  // A server that failed has ended already, its reason written; one that still runs is ended.
  if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) ::kill(pid_, SIGTERM);
  std::string said = stop();
  // Looked for in the whole output, before it is cut to its first line.
  if (said.find("Failed to get") != std::string::npos && said.find("lock") != std::string::npos)
    return HELD_BY_VM;
  // Its first line, without the program's name and the options it was given.
  if (const std::size_t line_end = said.find('\n'); line_end != std::string::npos)
    said.resize(line_end);
  // The order matters, as each prefix is removed only from the very start: the options can be
  // matched only once the program's name is gone.
  for (const std::string& noise :
       {std::string("qemu-nbd: "), "Failed to blk_new_open '" + options_ + "': "}) {
    if (said.compare(0, noise.size(), noise) == 0) said.erase(0, noise.size());
  }
  if (said.empty()) return fallback;
  // The text continues a sentence, so "Could not open" becomes "could not open", while a word that
  // starts with two capitals, such as "IO", stays as it is.
  if (said[0] >= 'A' && said[0] <= 'Z' && !(said.size() > 1 && said[1] >= 'A' && said[1] <= 'Z'))
    said[0] = static_cast<char>(said[0] - 'A' + 'a');
  return "qemu-nbd cannot serve it: " + said;
}

QemuNbd::~QemuNbd() {
  // The connection may still be open here, and without the signal stop() could wait its full ten
  // seconds.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  stop();
}

}  // namespace attrbyte::storage
