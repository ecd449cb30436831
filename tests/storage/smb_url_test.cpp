#include "storage/smb/smb_url.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "storage/smb/smb_share.hpp"
#include "storage/smb/smb_status.hpp"

namespace attrbyte::storage {
namespace {

TEST(SmbUrl, TakesEachPartAndDecodesItsEscapesOnce) {
  SmbLocation l;
  ASSERT_EQ(parse_smb_url("SMB://CORP;alice@files.example:4450/Projects%20A/Plans/Q%253/", l),
            std::nullopt);
  EXPECT_EQ(l.domain, "CORP");
  EXPECT_EQ(l.user, "alice");
  EXPECT_EQ(l.host, "files.example");
  EXPECT_EQ(l.port, 4450);
  EXPECT_EQ(l.share, "Projects A");
  EXPECT_EQ(l.directory, (std::vector<std::string>{"Plans", "Q%3"}));

  ASSERT_EQ(parse_smb_url("smb://10.0.0.7/c$", l), std::nullopt);
  EXPECT_EQ(l.host, "10.0.0.7");
  EXPECT_EQ(l.port, 0);
  EXPECT_TRUE(l.user.empty());
  EXPECT_EQ(l.share, "c$");
}

TEST(SmbUrl, RefusesWhatWouldNameSomethingElse) {
  const struct {
    const char* url;
    const char* reason;  // a part of it
  } cases[] = {
      {"smb://alice:secret@host/share", "password"},
      {"smb://alice:@host/share", "password"},
      {"smb://host", "no share"},
      {"smb://host/", "no share"},
      {"smb://@host/share", "no user name"},
      {"smb://a;b;c@host/share", "second ';'"},
      {"smb://host:0/share", "port"},
      {"smb://host:65536/share", "port"},
      {"smb://host:44x/share", "port"},
      {"smb://host:/share", "port"},
      {"smb://ho_st/share", "no host name"},
      {"smb://-host/share", "no host name"},
      {"smb://host..example/share", "no host name"},
      {"smb://host%2Fevil/share", "no host name"},
      {"smb://u@[::1]:445/share", "no IPv6 address"},
      {"smb://host/share?port=1", "'?'"},
      {"smb://host/share#x", "'?' or '#'"},
      {"smb://host/sh%2Fare", "'/'"},
      {"smb://host/share/a%5Cb", "'/'"},
      {"smb://host/share/a%00b", "control"},
      {"smb://host/share/%0a", "control"},
      {"smb://host/share/a%4", "no %XX escape"},
      {"smb://host/share/a%zz", "no %XX escape"},
      {"smb://host/sha*re", "no share name can hold"},
      {"smb://host/share/../other", "'.' or '..'"},
      {"smb://host/share/./x", "'.' or '..'"},
      {"smb:/host/share", "smb://"},
      {"smb:host/share", "smb://"},
  };
  for (const auto& c : cases) {
    SmbLocation l;
    const auto error = parse_smb_url(c.url, l);
    ASSERT_TRUE(error.has_value()) << c.url;
    EXPECT_NE(error->find(c.reason), std::string::npos) << c.url << ": " << *error;
  }
}

// The user information is split at its literal ';' first, each part decoded once, and a ':' in
// either, typed or escaped, is a password: the library would send it as part of the name.
TEST(SmbUrl, SplitsTheUserInformationAtItsSemicolonThenDecodesEachPartOnce) {
  constexpr char PASSWORD[] =
      "the URL holds a password, which every user of this machine could "
      "read in the process list; give it in --authentication-file=FILE "
      "or PASSWD";
  const struct {
    const char* userinfo;
    const char* domain;  // or the whole reason when `user` is nullptr
    const char* user;
  } cases[] = {
      {"nobody", "", "nobody"},
      {"CORP;alice", "CORP", "alice"},
      {"CO%52P;al%69ce", "CORP", "alice"},
      {"CORP;a%2540b", "CORP", "a%40b"},  // decoded once: %25 is '%', never read again
      {"a%40b", "", "a@b"},               // an escaped '@' stays in the name
      {"nobody%3AS3cr3t", PASSWORD, nullptr},
      {"nobody%3aS3cr3t", PASSWORD, nullptr},  // lower-case hex too
      {"nobody%3A", PASSWORD, nullptr},
      {"CORP;nobody%3AS3cr3t", PASSWORD, nullptr},
      {"CO%3ARP;nobody", PASSWORD, nullptr},     // in the domain
      {"CORP%3Bnobody%3As", PASSWORD, nullptr},  // no literal ';': all of it is the user
      {"nobody:S3cr3t", PASSWORD, nullptr},
      {"CORP;nobody:S3cr3t", PASSWORD, nullptr},
      {"nobody:%zz", PASSWORD, nullptr},  // the literal ':' first, whatever follows
      {"CORP;%3A", PASSWORD, nullptr},
      {"CORP%3Balice", "the user name holds a second ';'", nullptr},
      {"CORP;a%3Bb", "the user name holds a second ';'", nullptr},
      {"nobody%3", "the user name holds a '%' that is no %XX escape", nullptr},
      {"CORP%;alice", "the domain holds a '%' that is no %XX escape", nullptr},
      {"CORP;", "the URL has an '@' but no user name before it", nullptr},
  };
  for (const auto& c : cases) {
    const std::string url = std::string("smb://") + c.userinfo + "@host/share";
    SmbLocation l;
    const auto error = parse_smb_url(url, l);
    if (c.user == nullptr) {
      EXPECT_EQ(error, std::optional<std::string>(c.domain)) << url;
      continue;
    }
    ASSERT_EQ(error, std::nullopt) << url << ": " << *error;
    EXPECT_EQ(l.domain, c.domain) << url;
    EXPECT_EQ(l.user, c.user) << url;
    EXPECT_EQ(l.host, "host") << url;
  }
}

TEST(SmbUrl, LibraryUrlsCarryEveryNameAsTyped) {
  SmbLocation l;
  ASSERT_EQ(parse_smb_url("smb://bob@127.0.0.1:4450/Share%20One/Dir", l), std::nullopt);
  // The user stays out of the library's URLs; '%', '?', '#', ';', '@', ':', blanks and bytes
  // above 7Fh are escaped, so that the library decodes each name back to what was typed.
  EXPECT_EQ(library_url(l, {"50%?.txt", "a#b;c@d:e", "caf\xC3\xA9 x"}),
            "smb://127.0.0.1:4450/Share%20One/Dir/50%25%3F.txt/a%23b%3Bc%40d%3Ae/"
            "caf%C3%A9%20x");
  EXPECT_EQ(library_url(l, {}), "smb://127.0.0.1:4450/Share%20One/Dir");
  for (const std::string& bad : {std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
    EXPECT_EQ(library_url(l, {bad}), std::nullopt) << bad;
    EXPECT_EQ(library_url_below(*library_url(l, {"x"}), bad), std::nullopt) << bad;
  }
  // An entry's URL below its directory's is the one its path gives.
  EXPECT_EQ(library_url_below(*library_url(l, {"50%?.txt"}), "caf\xC3\xA9 x"),
            library_url(l, {"50%?.txt", "caf\xC3\xA9 x"}));
  EXPECT_EQ(display_name(l), "//127.0.0.1:4450/Share One/Dir");
}

TEST(SmbAttributes, ComeBackFromTheModeTheLibraryReports) {
  const struct {
    unsigned mode;
    std::uint16_t attributes;
  } cases[] = {
      {0100644, 0x00},                // no attributes: writable, no execute bits
      {0100444, 0x01},                // read only
      {0100645, 0x02},                // hidden
      {0100654, 0x04},                // system
      {0100744, 0x20},                // archive
      {0100555, 0x27},                // all four
      {0040755, 0x10},                // a directory: only read only and 10h survive in its mode
      {0040555, 0x11}, {0x21, 0x21},  // a library that reports the server's own attributes
      {0x80, 0x00},                   // ... and "normal" among them
  };
  for (const auto& c : cases)
    EXPECT_EQ(attributes_from_mode(c.mode), c.attributes) << std::oct << c.mode;
}

TEST(SmbFailure, NamesTheStatusTheLibraryLoggedElseTheOneItsErrnoStandsFor) {
  const std::string server = "//h/s";
  const struct {
    int error;
    const char* log;
    SmbStep step;
    std::uint16_t code;
    const char* reason;
  } cases[] = {
      {ENOENT, "cli_status_to_errno: 0xc0000034 -> 2\n", SmbStep::FILE, DOS_FILE_NOT_FOUND,
       "NT_STATUS_OBJECT_NAME_NOT_FOUND: no such file"},
      {ENOENT, "cli_status_to_errno: 0xc000003a -> 2\n", SmbStep::FILE, DOS_PATH_NOT_FOUND,
       "NT_STATUS_OBJECT_PATH_NOT_FOUND: no such directory"},
      {ENOENT, "", SmbStep::CONNECT, DOS_PATH_NOT_FOUND,
       "NT_STATUS_BAD_NETWORK_NAME: no such share (//h/s)"},
      {ENOENT, "Server connect ok: //h/s\ncli_status_to_errno: 0xc0000034 -> 2\n", SmbStep::CONNECT,
       DOS_FILE_NOT_FOUND, "NT_STATUS_OBJECT_NAME_NOT_FOUND: no such directory (//h/s)"},
      {EACCES, "SPNEGO login failed: The attempted logon is invalid.\n", SmbStep::CONNECT,
       DOS_ACCESS_DENIED, "NT_STATUS_LOGON_FAILURE: wrong user name or password (//h/s)"},
      {EACCES, "Server connect ok", SmbStep::CONNECT, DOS_ACCESS_DENIED,
       "NT_STATUS_ACCESS_DENIED: access denied (//h/s)"},
      {EINVAL, "gensec: SPNEGO(ntlmssp) login failed: NT_STATUS_WRONG_CREDENTIAL_HANDLE\n",
       SmbStep::CONNECT, DOS_ACCESS_DENIED, "NT_STATUS_WRONG_CREDENTIAL_HANDLE"},
      {ECONNREFUSED, "", SmbStep::CONNECT, DOS_PATH_NOT_FOUND, "NT_STATUS_CONNECTION_REFUSED"},
      {EINVAL, "resolve_hosts: getaddrinfo failed for name x\n", SmbStep::CONNECT,
       DOS_PATH_NOT_FOUND, "no such host: its name does not resolve (//h/s)"},
      {ENOENT, "cli_status_to_errno: 0xc0001234 -> 2\n", SmbStep::FILE, DOS_ACCESS_DENIED,
       "NT status 0xC0001234"},
      {EIO, "", SmbStep::FILE, DOS_FILE_NOT_FOUND, "input/output error"},
  };
  for (const auto& c : cases) {
    const Status s = smb_failure(c.error, c.log, c.step, server);
    EXPECT_EQ(s.code, c.code) << c.log;
    EXPECT_EQ(s.reason.rfind(c.reason, 0), 0U) << c.log << " gave " << s.reason;
  }
}

}  // namespace
}  // namespace attrbyte::storage
