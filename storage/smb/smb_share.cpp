#include "storage/smb/smb_share.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#if ATTRBYTE_SMB
#include <libsmbclient.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "storage/shared_library.hpp"
#include "storage/smb/smb_status.hpp"
#endif

namespace attrbyte::storage {

SmbCredentials::SmbCredentials(SmbCredentials&& other) noexcept {
  *this = std::move(other);
}

SmbCredentials& SmbCredentials::operator=(SmbCredentials&& other) noexcept {
  if (this != &other) {
    wipe();
    domain = std::move(other.domain);
    user = std::move(other.user);
    set_password(other.password_);
    has_password_ = other.has_password_;
    other.wipe();
  }
  return *this;
}

void SmbCredentials::set_password(std::string_view password) {
  wipe();
  // Reserved first, so that the bytes are never copied into a buffer left behind unwiped.
  password_.reserve(password.size());
  password_.assign(password);
  has_password_ = true;
}

void wipe_secret(char* bytes, std::size_t size) {
  // Through a volatile pointer, so that the compiler keeps the writes to memory about to be freed.
  volatile char* p = bytes;
  for (std::size_t i = 0; i < size; ++i)
    p[i] = 0;
}

void SmbCredentials::wipe() {
  wipe_secret(password_.data(), password_.capacity());
  password_.clear();
  has_password_ = false;
}

namespace {

constexpr std::uint16_t DIRECTORY = 0x10;
// The bits of the byte that the server's attributes show: the settable ones and 10h.
constexpr std::uint16_t SHOWN = SETTABLE_ATTRIBUTES | DIRECTORY;

}  // namespace

std::uint16_t attributes_from_mode(unsigned mode) {
  constexpr unsigned FORMAT = 0170000;  // S_IFMT
  const unsigned format = mode & FORMAT;
  if (format != 0100000 && format != 0040000) {
    // Not the POSIX form: a library that reports the server's own attributes.
    return static_cast<std::uint16_t>(mode & SHOWN);
  }
  std::uint16_t attributes = format == 0040000 ? DIRECTORY : 0;
  if ((mode & 0200) == 0) attributes |= 0x01;  // no write bit for the owner: read only
  if (format == 0100000) {
    if ((mode & 0001) != 0) attributes |= 0x02;  // others' execute bit: hidden
    if ((mode & 0010) != 0) attributes |= 0x04;  // the group's: system
    if ((mode & 0100) != 0) attributes |= 0x20;  // the owner's: archive
  }
  return attributes;
}

#if !ATTRBYTE_SMB

bool smb_supported() {
  return false;
}

std::unique_ptr<Volume> open_smb_share(const SmbLocation&, SmbCredentials, const SmbSettings&) {
  return nullptr;
}

#else

namespace {

constexpr char MODE_NAME[] = "system.dos_attr.mode";
// Debug level 3 is the lowest at which the library names the status of a failed request.
constexpr int DEBUG_LEVEL = 3;

// The entries of libsmbclient this program calls, found with dlsym.
struct Library {
  decltype(&smbc_new_context) new_context = nullptr;
  decltype(&smbc_init_context) init_context = nullptr;
  decltype(&smbc_free_context) free_context = nullptr;
  decltype(&smbc_setDebug) set_debug = nullptr;
  decltype(&smbc_setLogCallback) set_log_callback = nullptr;
  decltype(&smbc_setFunctionAuthDataWithContext) set_auth = nullptr;
  decltype(&smbc_setOptionUserData) set_user_data = nullptr;
  decltype(&smbc_getOptionUserData) get_user_data = nullptr;
  decltype(&smbc_setOptionNoAutoAnonymousLogin) set_no_anonymous = nullptr;
  decltype(&smbc_setTimeout) set_timeout = nullptr;
  decltype(&smbc_getFunctionStat) stat = nullptr;
  decltype(&smbc_getFunctionSetxattr) setxattr = nullptr;
  decltype(&smbc_getFunctionOpendir) opendir = nullptr;
  decltype(&smbc_getFunctionReaddirPlus) readdirplus = nullptr;
  decltype(&smbc_getFunctionReaddirPlus2) readdirplus2 = nullptr;
  decltype(&smbc_getFunctionLseekdir) lseekdir = nullptr;
  decltype(&smbc_getFunctionClosedir) closedir = nullptr;
  decltype(&smbc_getFunctionGetCachedServer) get_cached_server = nullptr;
  decltype(&smbc_setFunctionGetCachedServer) set_cached_server = nullptr;
  decltype(&smbc_getFunctionCheckServer) get_check_server = nullptr;
  decltype(&smbc_setFunctionCheckServer) set_check_server = nullptr;
};

// The library, loaded once per run; nullptr with the reason in `error` when it cannot be.
const Library* load_library(std::string& error) {
  // Never destroyed: a call left running after a timeout may still reach the library at exit.
  static Library& library = *new Library;          // NOLINT(cppcoreguidelines-owning-memory)
  static std::string& failure = *new std::string;  // NOLINT(cppcoreguidelines-owning-memory)
  static bool tried = false;
  if (!tried) {
    tried = true;
    void* handle =
        open_shared_library("libsmbclient.so.0", "libsmbclient", "libsmbclient", failure);
    if (handle != nullptr) {
      Library& l = library;
      const bool all =
          find_symbol(handle, "smbc_new_context", l.new_context) &&
          find_symbol(handle, "smbc_init_context", l.init_context) &&
          find_symbol(handle, "smbc_free_context", l.free_context) &&
          find_symbol(handle, "smbc_setDebug", l.set_debug) &&
          find_symbol(handle, "smbc_setLogCallback", l.set_log_callback) &&
          find_symbol(handle, "smbc_setFunctionAuthDataWithContext", l.set_auth) &&
          find_symbol(handle, "smbc_setOptionUserData", l.set_user_data) &&
          find_symbol(handle, "smbc_getOptionUserData", l.get_user_data) &&
          find_symbol(handle, "smbc_setOptionNoAutoAnonymousLogin", l.set_no_anonymous) &&
          find_symbol(handle, "smbc_setTimeout", l.set_timeout) &&
          find_symbol(handle, "smbc_getFunctionStat", l.stat) &&
          find_symbol(handle, "smbc_getFunctionSetxattr", l.setxattr) &&
          find_symbol(handle, "smbc_getFunctionOpendir", l.opendir) &&
          find_symbol(handle, "smbc_getFunctionReaddirPlus", l.readdirplus) &&
          find_symbol(handle, "smbc_getFunctionReaddirPlus2", l.readdirplus2) &&
          find_symbol(handle, "smbc_getFunctionLseekdir", l.lseekdir) &&
          find_symbol(handle, "smbc_getFunctionClosedir", l.closedir) &&
          find_symbol(handle, "smbc_getFunctionGetCachedServer", l.get_cached_server) &&
          find_symbol(handle, "smbc_setFunctionGetCachedServer", l.set_cached_server) &&
          find_symbol(handle, "smbc_getFunctionCheckServer", l.get_check_server) &&
          find_symbol(handle, "smbc_setFunctionCheckServer", l.set_check_server);
      if (!all) failure = "libsmbclient is too old: it lacks entries this program calls";
      // The handle stays open for the whole run, as the library's contexts need it.
    }
  }
  if (!failure.empty()) {
    error = failure;
    return nullptr;
  }
  return &library;
}

// What the library's debug output says about the status of failed requests: only the lines that
// smb_failure reads are kept, so nothing else the library writes (user names, paths, protocol
// dumps) is ever stored. The library's log callback is one for the whole process, and is called
// on the thread that makes the request: each drive's thread keeps its own lines, as two drives'
// requests may run at once (one of them reading a listing ahead).
class LogSink {
 public:
  static void callback(void* /*private_ptr*/, int /*level*/, const char* message) {
    if (message == nullptr) return;
    const std::string_view text = message;
    for (const std::string_view marker :
         {"cli_status_to_errno", "login failed", "session setup failed", "Server connect ok",
          "getaddrinfo failed"}) {
      if (text.find(marker) != std::string_view::npos) {
        std::string& kept = lines();
        if (kept.size() < 16384) kept.append(text).push_back('\n');
        return;
      }
    }
  }
  // The lines kept on this thread since it last cleared them.
  static std::string& lines() {
    thread_local std::string kept;
    return kept;
  }
};

// Everything the library's thread touches. The drive and the thread share it, so that a thread
// still waiting on a server after the drive gave up on it keeps it alive.
struct Session {
  const Library* library = nullptr;
  SMBCCTX* context = nullptr;
  SmbCredentials credentials;
  // The drive's host, as the library names it to the authentication callback, and its share.
  SmbLocation location;
  smbc_get_cached_srv_fn cached_server = nullptr;  // the library's own cache lookup
  smbc_check_server_fn check_server = nullptr;     // the library's own check of a connection
  int timeout_ms = 0;
  // When a request last succeeded, unless one failed since; touched on the library's thread only.
  std::optional<std::chrono::steady_clock::time_point> answered;
  bool unchecked = false;  // the request being made took its connection without the check

  std::mutex mutex;
  std::condition_variable changed;
  std::function<void()> task;
  bool has_task = false;
  bool task_done = false;
  bool quit = false;
};

// The session of the drive whose context the library calls back with, or nullptr.
Session* session_of(SMBCCTX* context) {
  std::string ignored;
  const Library* library = load_library(ignored);
  if (library == nullptr || library->get_user_data == nullptr) return nullptr;
  return static_cast<Session*>(library->get_user_data(context));
}

// The library asks for the credentials of each server it logs on to. Only the drive's own host
// gets them: a DFS referral may send the library to another server.
void give_credentials(SMBCCTX* context, const char* server, const char* /*share*/, char* workgroup,
                      int workgroup_size, char* user, int user_size, char* password,
                      int password_size) {
  const Session* session = session_of(context);
  if (session == nullptr || server == nullptr) return;
  // The host holds no NUL: the URL's parser takes only letters, digits, '-' and '.'.
  if (::strcasecmp(server, session->location.host.c_str()) != 0) {
    if (password_size > 0) password[0] = 0;
    return;
  }
  const SmbCredentials& c = session->credentials;
  auto copy = [](const std::string& from, char* to, int size) {
    if (size <= 0 || from.size() >= static_cast<std::size_t>(size)) return;
    std::memcpy(to, from.c_str(), from.size() + 1);
  };
  if (!c.domain.empty()) copy(c.domain, workgroup, workgroup_size);
  if (!c.user.empty()) copy(c.user, user, user_size);
  if (c.has_password()) copy(c.password(), password, password_size);
}

// Before each set the library looks for a connection to the server's IPC$ share, for access lists
// that setting DOS attributes never uses, and makes one when it finds none: a second connection,
// on port 445 and then 139 whatever port the drive's URL names (a firewalled 445 would hold every
// set for 20 s). Its lookup is answered with the drive's own connection instead.
SMBCSRV* cached_server(SMBCCTX* context, const char* server, const char* share,
                       const char* workgroup, const char* user) {
  const Session* session = session_of(context);
  if (session == nullptr || session->cached_server == nullptr) return nullptr;
  if (share != nullptr && std::strcmp(share, "*IPC$") == 0) share = session->location.share.c_str();
  return session->cached_server(context, server, share, workgroup, user);
}

// Before each request on a connection it holds, the library checks the connection, and sends an
// echo (a round trip) when it has sent none for the timeout's length: on the second request of
// every run too, right after the connection answered the first. A connection whose last request
// succeeded within the timeout has shown that it is alive, and is taken as it is (and a request
// that finds it closed since is made again, checked). An idle one, or one after a failed request
// (which may have been the connection's own), gets the library's own check, which finds a closed
// connection and makes a new one.
int check_connection(SMBCCTX* context, SMBCSRV* server) {
  Session* session = session_of(context);
  if (session == nullptr || session->check_server == nullptr) return 1;
  if (session->answered && std::chrono::steady_clock::now() - *session->answered <
                               std::chrono::milliseconds(session->timeout_ms)) {
    session->unchecked = true;
    return 0;
  }
  return session->check_server(context, server);
}

// Whether a request's errno says that its connection was closed or reset under it (the library
// gives ENETRESET for NT_STATUS_CONNECTION_RESET).
bool connection_lost(int error) {
  return error == ENETRESET || error == ECONNRESET || error == ECONNABORTED || error == ENOTCONN ||
         error == EPIPE;
}

// Makes the session's context, on the library's thread; false with errno set when the library
// cannot start. Nothing goes to the server until the first request.
bool start_context(Session& session) {
  const Library* library = session.library;
  SMBCCTX* context = library->new_context();
  if (context == nullptr) return false;
  library->set_debug(context, DEBUG_LEVEL);
  library->set_log_callback(context, nullptr, &LogSink::callback);
  library->set_user_data(context, &session);
  library->set_auth(context, &give_credentials);
  session.cached_server = library->get_cached_server(context);
  library->set_cached_server(context, &cached_server);
  session.check_server = library->get_check_server(context);
  library->set_check_server(context, &check_connection);
  // A wrong password fails; the library would otherwise log on as a guest, quietly.
  library->set_no_anonymous(context, 1);
  library->set_timeout(context, session.timeout_ms);
  if (library->init_context(context) == nullptr) {
    const int init_error = errno;
    library->free_context(context, 0);
    errno = init_error;
    return false;
  }
  session.context = context;
  return true;
}

// An entry of a directory as the server lists it.
struct Listed {
  std::string name;
  std::string short_name;  // empty when the server gives none
  std::uint16_t attributes = 0;
  // The server's file id (Samba's is made of the device and inode it serves the file from), 0
  // when unknown. Where the server gives none the library makes one from the entry's path, which
  // differs between any two paths: a walk then finds no loop, and ends where the server's paths do.
  std::uint64_t file_id = 0;
  // False once the run set it: the server's value is read again, not what was sent.
  bool attributes_known = true;
};

// A directory's entries as a listing gave them, held for the gets and sets that follow in the run,
// with each name's place.
struct HeldListing {
  std::vector<Listed> entries;
  std::unordered_map<std::string, std::uint32_t> by_name;
};

// What one request to the library left: its result (0, or -1 with errno set), errno, the lines of
// its debug output, and what it read. The task on the library's thread owns it too, so that a
// request still running after the drive gave up on it writes into nothing freed.
struct Reply {
  int result = -1;
  int error = 0;
  std::string log;
  unsigned mode = 0;           // of the entry stat found
  std::vector<Listed> listed;  // of the directory opendir opened
  std::uint64_t own_id = 0;    // of that directory, from its "." entry; 0 when it has none
};

// A directory's identity: the server's file id, of its entry or of its own "." entry (a share's
// root may have none).
Identity file_identity(std::uint64_t file_id) {
  return file_id == 0 ? NO_IDENTITY : Identity{5, file_id};
}

class SmbShare : public Volume {
 public:
  SmbShare(SmbLocation location, SmbCredentials credentials, const SmbSettings& settings)
      : settings_(settings), session_(std::make_shared<Session>()) {
    session_->credentials = std::move(credentials);
    session_->location = std::move(location);
  }
  ~SmbShare() override;
  SmbShare(const SmbShare&) = delete;
  SmbShare& operator=(const SmbShare&) = delete;

  AttributeResult get(const DosPath& path) override;
  Status set(const DosPath& path, std::uint16_t attributes) override;
  Status list_each(const DosPath& path, const EntrySink& each, Identity& listed) override;
  std::string attributes_in(const DosPath& /*path*/) override {
    return "smb (" + display_name(location()) + ", system.dos_attr.mode)";
  }

 private:
  // Loads the library; nothing goes to the server yet. The drive's first request makes the
  // connection, and reached() tells from its reply how connecting went.
  Status connect();
  // Ok once a reply shows the drive reached, else why it cannot be (the same for every later
  // call); the reply's own failure is then the caller's to tell.
  Status reached(const Reply& reply);
  // Runs `call` on the library's thread, after the call there before it (a listing read ahead),
  // each waited for at most the timeout; false when one did not end, and the drive is never used
  // again.
  bool run(std::function<void()> call);
  // Hands `call` to the library's thread, which is idle, and returns; finish() waits for it.
  void post(std::function<void()> call);
  // Waits for the call posted last, at most the timeout from its start; false when it did not end
  // (or an earlier one did not).
  bool finish();
  Status timed_out() const;
  // Why a call the library answered failed. The library's own timeout (the same length) and
  // ours race to end a call to a silent server: either is worded as timed_out().
  Status failure(const Reply& reply, SmbStep step) const;
  // Runs `call` as one request on the library's thread: the log cleared and errno 0 before it,
  // errno and the log kept after it. nullptr when it did not end in time.
  // The session's context is made first when it has none yet.
  std::shared_ptr<Reply> request(std::function<int(Reply&, SMBCCTX*)> call);
  // `call` as the library's thread runs it for one request, into `reply`.
  std::function<void()> task(std::shared_ptr<Reply> reply,
                             std::function<int(Reply&, SMBCCTX*)> call);
  // The request that reads the listing of the directory at `directory_url`.
  std::function<int(Reply&, SMBCCTX*)> listing(const std::string& directory_url) const;
  std::optional<std::string> url(const std::vector<std::string>& components) const {
    return library_url(location(), components);
  }
  // The entry `path` names in its parent's listing, held or read (and then held); nullptr with
  // the reason when none or two names match. `exact`: it is spelt as the path spells it.
  Listed* listed_entry(const DosPath& path, bool read, Status& status, bool& exact);
  // The same, read again when the run set the entry since its listing was read.
  Listed* known_entry(const DosPath& path, Status& status, bool& exact);
  // The listing of the directory at `directory_url` held, nullptr when none is.
  HeldListing* held(const std::string& directory_url);
  HeldListing& hold(const std::string& directory_url, std::vector<Listed> entries);
  // The entries of a directory, and its own file id (0 when unknown) when `own_id` is given.
  Status read_directory(const std::string& directory_url, SmbStep step,
                        std::vector<Listed>& entries, std::uint64_t* own_id = nullptr);
  // The same from a listing's reply, nullptr for one that did not end in time.
  Status take_listing(const std::shared_ptr<Reply>& reply, SmbStep step,
                      std::vector<Listed>& entries, std::uint64_t* own_id);

  // A walk lists a directory, then each directory in it in name order, depth first, and between
  // two listings runs the command on each entry, which a held listing answers. So the listing a
  // walk is expected to ask for next is read on the library's thread meanwhile, one at a time,
  // as long as the run asks for no set: a listing read before a set would show what the set may
  // have changed, and a set decides from its listing whether to write at all, which a listing
  // read earlier may tell wrong for a file changed since.
  // The reply of the listing read ahead of the directory `path` names, waited for; nullptr when
  // none was, or it did not end in time.
  std::shared_ptr<Reply> listed_ahead(const DosPath& path);
  // The directories in a listing just given to the walk, as it is expected to enter them.
  void expect_below(const std::string& directory_url, const std::vector<Listed>& items);
  // Starts reading the listing expected next, unless it is read already.
  void read_ahead();

  const SmbLocation& location() const { return session_->location; }

  SmbSettings settings_;
  std::shared_ptr<Session> session_;
  std::thread thread_;
  bool abandoned_ = false;  // a call did not end in time: the library is never called again
  bool posted_ = false;     // a call was posted and not yet waited for
  std::chrono::steady_clock::time_point deadline_;  // of the call posted last
  // A directory by the listing that named it: its URL (one for all the directories it names)
  // and the entry's name there.
  struct Expected {
    std::shared_ptr<const std::string> parent_url;
    std::string name;
  };
  std::vector<Expected> expected_;  // those a walk is expected to list, the next last
  struct Ahead {
    std::string parent_url;
    std::string name;
    std::shared_ptr<Reply> reply;  // being written on the library's thread until finish()
  };
  std::optional<Ahead> ahead_;        // the listing read ahead
  bool set_made_ = false;             // the run asked for a set: nothing more is read ahead
  std::optional<Status> connection_;  // how connecting ended, once tried
  // The latest listings, by the directory's URL: a walk's gets and sets are answered from its
  // directory's listing, which gives every entry's attributes, instead of a request each.
  static constexpr std::size_t MAX_HELD = 8;
  std::list<std::pair<std::string, HeldListing> > held_;
  // The URL of the directory the last entry looked up lies in: a walk's entries come directory
  // by directory, and each would otherwise encode the same path again.
  std::vector<std::string> last_parent_;
  std::optional<std::string> last_parent_url_;
};

HeldListing* SmbShare::held(const std::string& directory_url) {
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->first != directory_url) continue;
    held_.splice(held_.begin(), held_, it);
    return &held_.front().second;
  }
  return nullptr;
}

HeldListing& SmbShare::hold(const std::string& directory_url, std::vector<Listed> entries) {
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->first != directory_url) continue;
    held_.erase(it);
    break;
  }
  if (held_.size() == MAX_HELD) held_.pop_back();
  HeldListing listing;
  listing.by_name.reserve(entries.size());
  for (std::uint32_t i = 0; i < entries.size(); ++i)
    listing.by_name.emplace(entries[i].name, i);  // the first of a name, as a lookup takes it
  listing.entries = std::move(entries);
  held_.emplace_front(directory_url, std::move(listing));
  return held_.front().second;
}

SmbShare::~SmbShare() {
  if (!thread_.joinable()) return;
  // A listing read ahead and never asked for is let end, within its time.
  if (!abandoned_) (void)finish();
  if (abandoned_) {
    thread_.detach();
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(session_->mutex);
    session_->quit = true;
  }
  session_->changed.notify_all();
  thread_.join();
}

void SmbShare::post(std::function<void()> call) {
  if (!thread_.joinable()) {
    thread_ = std::thread([session = session_] {
      std::unique_lock<std::mutex> lock(session->mutex);
      for (;;) {
        session->changed.wait(lock, [&] { return session->has_task || session->quit; });
        if (session->has_task) {
          std::function<void()> task = std::move(session->task);
          session->has_task = false;
          lock.unlock();
          task();
          lock.lock();
          session->task_done = true;
          session->changed.notify_all();
          continue;
        }
        // Asked to stop: the connection is closed politely.
        if (session->context != nullptr) session->library->free_context(session->context, 1);
        session->context = nullptr;
        return;
      }
    });
  }
  const std::lock_guard<std::mutex> lock(session_->mutex);
  session_->task = std::move(call);
  session_->has_task = true;
  session_->task_done = false;
  posted_ = true;
  // The thread is idle (every call before was waited for), so the call starts now.
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.timeout_ms);
  session_->changed.notify_all();
}

bool SmbShare::finish() {
  if (!posted_) return !abandoned_;
  std::unique_lock<std::mutex> lock(session_->mutex);
  if (!session_->changed.wait_until(lock, deadline_, [&] { return session_->task_done; })) {
    abandoned_ = true;
    return false;
  }
  posted_ = false;
  return true;
}

bool SmbShare::run(std::function<void()> call) {
  if (abandoned_ || !finish()) return false;
  post(std::move(call));
  return finish();
}

Status SmbShare::timed_out() const {
  return Status::fail(DOS_PATH_NOT_FOUND, "NT_STATUS_IO_TIMEOUT: no answer within " +
                                              std::to_string(settings_.timeout_ms / 1000) + " s (" +
                                              display_name(location()) + "; --timeout=SECONDS)");
}

Status SmbShare::failure(const Reply& reply, SmbStep step) const {
  Status status = smb_failure(reply.error, reply.log, step, display_name(location()));
  if (status.reason.rfind("NT_STATUS_IO_TIMEOUT:", 0) == 0) return timed_out();
  return status;
}

std::function<void()> SmbShare::task(std::shared_ptr<Reply> reply,
                                     std::function<int(Reply&, SMBCCTX*)> call) {
  return [reply = std::move(reply), session = session_.get(), call = std::move(call)] {
    LogSink::lines().clear();
    errno = 0;
    if (session->context != nullptr || start_context(*session)) {
      errno = 0;
      session->unchecked = false;
      reply->result = call(*reply, session->context);
      // A connection taken as alive unchecked may have been closed since it last answered (the
      // server restarted, or ended the process serving it): the request is made once more, after
      // the library's check, which finds the connection closed and makes a new one. Every request
      // is one that may be made twice (a listing, a stat, a set of the same value).
      if (reply->result != 0 && session->unchecked && connection_lost(errno)) {
        session->answered.reset();
        *reply = Reply{};
        LogSink::lines().clear();
        errno = 0;
        reply->result = call(*reply, session->context);
      }
    }
    reply->error = errno;
    reply->log = LogSink::lines();
    if (reply->result == 0) {
      session->answered = std::chrono::steady_clock::now();
    } else {
      session->answered.reset();  // the next request's connection is checked
    }
  };
}

std::shared_ptr<Reply> SmbShare::request(std::function<int(Reply&, SMBCCTX*)> call) {
  auto reply = std::make_shared<Reply>();
  if (!run(task(reply, std::move(call)))) return nullptr;
  return reply;
}

Status SmbShare::connect() {
  if (connection_) return *connection_;
  std::string error;
  const Library* library = load_library(error);
  if (library == nullptr) return *(connection_ = Status::fail(DOS_PATH_NOT_FOUND, error));
  session_->library = library;
  session_->timeout_ms = settings_.timeout_ms;
  if (!url({})) return *(connection_ = Status::fail(DOS_PATH_NOT_FOUND, "a name holds '/' or NUL"));
  return Status::ok();
}

Status SmbShare::reached(const Reply& reply) {
  if (connection_) return *connection_;
  if (session_->context == nullptr) {
    connection_ =
        Status::fail(DOS_PATH_NOT_FOUND, "libsmbclient cannot start: " + errno_text(reply.error));
  } else if (reply.result == 0) {
    // Whatever the request reached lies below the drive's directory, which is thus one.
    connection_ = Status::ok();
  } else if (reply.log.find("Server connect ok") == std::string::npos) {
    // The library never reached the share: connecting or logging on failed.
    connection_ = failure(reply, SmbStep::CONNECT);
  } else {
    // The share is reached and the request failed: the drive's own directory is asked for, so
    // that a missing one or a file in its place is told as such.
    const std::string root = *url({});
    const auto verified = request([library = session_->library, root](Reply& r, SMBCCTX* c) {
      struct stat st {};
      const int result = library->stat(c)(c, root.c_str(), &st);
      r.mode = st.st_mode;
      return result;
    });
    if (!verified) {
      connection_ = timed_out();
    } else if (verified->result != 0) {
      // With the first request's lines, which say that the share was reached.
      Reply both = *verified;
      both.log = reply.log + verified->log;
      connection_ = failure(both, SmbStep::CONNECT);
    } else if (!S_ISDIR(verified->mode)) {
      connection_ =
          Status::fail(DOS_PATH_NOT_FOUND, "NT_STATUS_NOT_A_DIRECTORY: not a directory (" +
                                               display_name(location()) + ")");
    } else {
      connection_ = Status::ok();
    }
  }
  return *connection_;
}

std::function<int(Reply&, SMBCCTX*)> SmbShare::listing(const std::string& directory_url) const {
  return [library = session_->library, directory_url](Reply& r, SMBCCTX* context) {
    SMBCFILE* dir = library->opendir(context)(context, directory_url.c_str());
    if (dir == nullptr) return -1;
    // The entries are read without a stat each: for one the library parses the entry's URL and
    // takes its credentials again, tens of thousands of instructions and two system calls an
    // entry. Only the stat carries the server's file id, which the directories and "." alone
    // need: a second pass over the same listing, which the library holds, takes it for them.
    struct Wanted {
      std::size_t read;    // its place in the listing
      std::size_t listed;  // its index in r.listed, or NPOS for "."
    };
    constexpr std::size_t NPOS = static_cast<std::size_t>(-1);
    std::vector<Wanted> ids;
    for (std::size_t read = 0;; ++read) {
      const libsmb_file_info* info = library->readdirplus(context)(context, dir);
      if (info == nullptr) break;
      const std::string_view name = info->name == nullptr ? "" : info->name;
      if (name == ".") ids.push_back({read, NPOS});
      if (name.empty() || name == "." || name == "..") continue;
      if ((info->attrs & DIRECTORY) != 0) ids.push_back({read, r.listed.size()});
      r.listed.push_back(
          {std::string(name), info->short_name == nullptr ? "" : info->short_name, info->attrs, 0});
    }
    if (!ids.empty() && library->lseekdir(context)(context, dir, 0) == 0) {
      std::size_t at = 0;
      for (const Wanted& wanted : ids) {
        bool ended = false;
        for (; at < wanted.read && !ended; ++at)
          ended = library->readdirplus(context)(context, dir) == nullptr;
        struct stat st {};
        const libsmb_file_info* info =
            ended ? nullptr : library->readdirplus2(context)(context, dir, &st);
        if (info == nullptr) break;
        ++at;
        // The same entry as the first pass read, else no id is taken from it.
        const std::string_view name = info->name == nullptr ? "" : info->name;
        const auto id = static_cast<std::uint64_t>(st.st_ino);
        if (wanted.listed == NPOS) {
          if (name == ".") r.own_id = id;
        } else if (name == r.listed[wanted.listed].name) {
          r.listed[wanted.listed].file_id = id;
        }
      }
    }
    library->closedir(context)(context, dir);
    return 0;
  };
}

Status SmbShare::read_directory(const std::string& directory_url, SmbStep step,
                                std::vector<Listed>& entries, std::uint64_t* own_id) {
  return take_listing(request(listing(directory_url)), step, entries, own_id);
}

Status SmbShare::take_listing(const std::shared_ptr<Reply>& reply, SmbStep step,
                              std::vector<Listed>& entries, std::uint64_t* own_id) {
  if (!reply) return timed_out();
  if (Status s = reached(*reply); s.failed()) return s;
  if (reply->result != 0) return failure(*reply, step);
  entries = std::move(reply->listed);
  if (own_id != nullptr) *own_id = reply->own_id;
  return Status::ok();
}

std::shared_ptr<Reply> SmbShare::listed_ahead(const DosPath& path) {
  if (path.components.empty()) return nullptr;
  Status ignored;
  bool exact = false;
  const Listed* entry = listed_entry(path, false, ignored, exact);
  if (entry == nullptr || !last_parent_url_) return nullptr;
  const std::string& parent_url = *last_parent_url_;
  // The walk went on to this directory: those expected before it were passed over.
  for (std::size_t i = expected_.size(); i-- > 0;) {
    if (*expected_[i].parent_url == parent_url && expected_[i].name == entry->name) {
      expected_.resize(i);
      break;
    }
  }
  if (!ahead_ || ahead_->parent_url != parent_url || ahead_->name != entry->name) return nullptr;
  std::shared_ptr<Reply> reply = std::move(ahead_->reply);
  ahead_.reset();
  // Not ended in time: the drive is given up on, as for any request.
  if (!finish()) return nullptr;
  return reply;
}

void SmbShare::expect_below(const std::string& directory_url, const std::vector<Listed>& items) {
  if (set_made_) return;
  std::vector<const Listed*> directories;
  for (const Listed& item : items)
    if ((item.attributes & DIRECTORY) != 0) directories.push_back(&item);
  // A walk enters them in name order, byte by byte: the first is put last, to be taken first.
  std::sort(directories.begin(), directories.end(),
            [](const Listed* a, const Listed* b) { return a->name > b->name; });
  if (directories.empty()) return;
  const auto parent_url = std::make_shared<const std::string>(directory_url);
  for (const Listed* directory : directories)
    expected_.push_back({parent_url, directory->name});
}

void SmbShare::read_ahead() {
  if (set_made_ || abandoned_ || expected_.empty()) return;
  const Expected& next = expected_.back();
  if (ahead_ && ahead_->parent_url == *next.parent_url && ahead_->name == next.name) return;
  // The name is the listing's own, which names the directory wherever the walk's path takes it
  // by its short name.
  const std::optional<std::string> directory = library_url_below(*next.parent_url, next.name);
  if (!directory || !finish()) return;
  ahead_ = Ahead{*next.parent_url, next.name, std::make_shared<Reply>()};
  post(task(ahead_->reply, listing(*directory)));
}

Listed* SmbShare::listed_entry(const DosPath& path, bool read, Status& status, bool& exact) {
  const std::string& wanted = path.components.back();
  exact = false;
  if (!last_parent_url_ || last_parent_.size() + 1 != path.components.size() ||
      !std::equal(last_parent_.begin(), last_parent_.end(), path.components.begin())) {
    last_parent_.assign(path.components.begin(), path.components.end() - 1);
    last_parent_url_ = url(last_parent_);
  }
  const std::optional<std::string>& parent_url = last_parent_url_;
  if (!parent_url) {
    status = Status::fail(DOS_FILE_NOT_FOUND, "a name holds '/', '\\' or NUL");
    return nullptr;
  }
  HeldListing* listing = held(*parent_url);
  if (listing == nullptr && !read) return nullptr;
  if (listing == nullptr) {
    std::vector<Listed> listed;
    if (status = read_directory(*parent_url, SmbStep::PATH, listed); status.failed())
      return nullptr;
    listing = &hold(*parent_url, std::move(listed));
  }
  std::vector<Listed>& listed = listing->entries;
  if (path.spelling == Spelling::AS_TYPED) {
    const auto named = listing->by_name.find(wanted);
    if (named != listing->by_name.end()) {
      exact = true;
      return &listed[named->second];
    }
  }
  // The name as typed first, then the one name equal to it ignoring case, as the server finds it.
  std::vector<Listed*> matches;
  for (Listed& entry : listed) {
    // A name upper-cased on its way says nothing by its case: it is matched ignoring case only.
    if (path.spelling == Spelling::AS_TYPED && entry.name == wanted) {
      matches.assign(1, &entry);
      break;
    }
    if (equal_ignoring_ascii_case(entry.name, wanted) ||
        (!entry.short_name.empty() && equal_ignoring_ascii_case(entry.short_name, wanted)))
      matches.push_back(&entry);
  }
  if (matches.empty()) {
    status = Status::fail(DOS_FILE_NOT_FOUND, "NT_STATUS_OBJECT_NAME_NOT_FOUND: no such file");
    return nullptr;
  }
  if (matches.size() > 1) {
    std::vector<std::string> twins;
    twins.reserve(matches.size());
    for (const Listed* match : matches)
      twins.push_back(match->name);
    status = Status::fail(DOS_FILE_NOT_FOUND, ambiguous_reason(twins));
    return nullptr;
  }
  exact = matches.front()->name == wanted || matches.front()->short_name == wanted;
  return matches.front();
}

Listed* SmbShare::known_entry(const DosPath& path, Status& status, bool& exact) {
  Listed* entry = listed_entry(path, true, status, exact);
  if (entry == nullptr || entry->attributes_known) return entry;
  std::vector<std::string> parent = path.components;
  parent.pop_back();
  const std::optional<std::string> parent_url = url(parent);
  held_.remove_if([&](const auto& listing) { return listing.first == parent_url; });
  return listed_entry(path, true, status, exact);
}

AttributeResult SmbShare::get(const DosPath& path) {
  if (path.is_root()) return {Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON), 0};
  if (Status s = connect(); s.failed()) return {std::move(s), 0};
  // Answered from a listing held when it names the entry as the path spells it, so that the
  // server would find that same entry; else the server is asked.
  Status unlisted;
  bool exact = false;
  if (const Listed* entry = listed_entry(path, false, unlisted, exact);
      entry != nullptr && exact && entry->attributes_known) {
    const std::uint16_t shown = entry->attributes & SHOWN;
    return {Status::ok(), (entry->attributes & DIRECTORY) != 0
                              ? static_cast<std::uint16_t>(shown | DIRECTORY)
                              : static_cast<std::uint16_t>(shown & ~DIRECTORY)};
  }
  const std::optional<std::string> file = url(path.components);
  if (!file) return {Status::fail(DOS_FILE_NOT_FOUND, "a name holds '/', '\\' or NUL"), 0};
  const Library* library = session_->library;
  const auto reply = request([library, file = *file](Reply& r, SMBCCTX* context) {
    struct stat st {};
    const int result = library->stat(context)(context, file.c_str(), &st);
    r.mode = st.st_mode;
    return result;
  });
  if (!reply) return {timed_out(), 0};
  if (Status s = reached(*reply); s.failed()) return {std::move(s), 0};
  if (reply->result != 0) return {failure(*reply, SmbStep::FILE), 0};
  if (!S_ISDIR(reply->mode)) return {Status::ok(), attributes_from_mode(reply->mode)};
  // A directory's mode keeps only read only: its parent's listing has the rest.
  Status s;
  const Listed* entry = known_entry(path, s, exact);
  if (entry == nullptr) return {std::move(s), 0};
  return {Status::ok(), static_cast<std::uint16_t>((entry->attributes & SHOWN) | DIRECTORY)};
}

Status SmbShare::set(const DosPath& path, std::uint16_t attributes) {
  if ((attributes & ~SETTABLE_ATTRIBUTES) != 0)
    return Status::fail(DOS_ACCESS_DENIED, UNSETTABLE_REASON);
  if (path.is_root()) return Status::fail(DOS_PATH_NOT_FOUND, ROOT_REASON);
  if (Status s = connect(); s.failed()) return s;
  const std::optional<std::string> file = url(path.components);
  if (!file) return Status::fail(DOS_FILE_NOT_FOUND, "a name holds '/', '\\' or NUL");
  // A set decides from the listing whether to write: from here on each is read when the walk
  // enters it, not while the one before is shown, whether or not this one writes.
  set_made_ = true;
  expected_.clear();
  ahead_.reset();  // a listing still being read is waited for by the next request
  Status s;
  bool exact = false;
  Listed* entry = known_entry(path, s, exact);
  if (entry == nullptr) return s;
  const std::uint32_t current = entry->attributes;
  // 10h of a directory and what the server keeps above the byte stay; 80h ("normal") is never
  // sent beside other bits. The library's field is 16 bits wide.
  const std::uint32_t value = attributes | (current & DIRECTORY) | (current & 0xFF00);
  // The library turns a request for no attributes into "normal", which its next layer reads as
  // "no change" (Samba 4.17 and later alike); 10000h passes its first layer as a request and
  // reaches its 16-bit field as 0, which goes to the server as "normal": none.
  // What the server reports already is not sent again. "Normal" (80h) is not taken for none: a
  // server reports it for a file it keeps no attributes for, and a set of none gives it some.
  if (value == (current & 0xFFFFU)) return Status::ok();
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%X",
                value == 0 ? 0x10000U : static_cast<unsigned>(value));
  const Library* library = session_->library;
  const auto reply =
      request([library, file = *file, text = std::string(buffer)](Reply&, SMBCCTX* context) {
        return library->setxattr(context)(context, file.c_str(), MODE_NAME, text.data(),
                                          text.size(), 0);
      });
  if (!reply) return timed_out();
  entry->attributes_known = false;  // whatever the answer: the server may have changed it
  if (reply->result != 0) return failure(*reply, SmbStep::FILE);
  return Status::ok();
}

Status SmbShare::list_each(const DosPath& path, const EntrySink& each, Identity& listed) {
  if (Status s = connect(); s.failed()) return s;
  const std::optional<std::string> directory = url(path.components);
  if (!directory) return Status::fail(DOS_PATH_NOT_FOUND, "a name holds '/', '\\' or NUL");
  std::vector<Listed> items;
  std::uint64_t own_id = 0;
  if (std::shared_ptr<Reply> early = listed_ahead(path)) {
    if (Status s = take_listing(early, SmbStep::FILE, items, &own_id); s.failed()) return s;
  } else if (Status s = read_directory(*directory, SmbStep::FILE, items, &own_id); s.failed()) {
    return s;
  }
  listed = file_identity(own_id);
  expect_below(*directory, items);
  for (const Listed& item : items) {
    DirectoryEntry entry;
    if (item.short_name != item.name) entry.alias = item.short_name;
    entry.name = item.name;
    entry.directory = (item.attributes & DIRECTORY) != 0;
    if (entry.directory) entry.identity = file_identity(item.file_id);
    each(entry);
  }
  hold(*directory, std::move(items));
  read_ahead();
  return Status::ok();
}

}  // namespace

bool smb_supported() {
  return true;
}

// Under LeakSanitizer: libsmbclient keeps a talloc stack frame for each thread that calls it and
// gives none back when the thread ends; that memory is the library's, not this program's.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ATTRBYTE_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ATTRBYTE_LEAK_CHECKED)
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libtalloc.so\n";
}
// Nor is the list of suppressions used printed, on the standard error that tests read.
extern "C" const char* __lsan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "print_suppressions=0";
}
#endif

std::unique_ptr<Volume> open_smb_share(const SmbLocation& location, SmbCredentials credentials,
                                       const SmbSettings& settings) {
  return std::make_unique<SmbShare>(location, std::move(credentials), settings);
}

#endif

}  // namespace attrbyte::storage
