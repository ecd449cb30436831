/*
 * Checks how the credentials for an SMB drive are read from a file and how its command-line
 * options are parsed. Each file test gets its own temporary directory, writes files with chosen
 * permissions there and reads them into shared credentials that are reset before every read. A
 * returned string is a failure's reason, and std::nullopt means success.
 */
#include "program/smb_drive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace attrbyte::program {
namespace {

class AuthenticationFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/attrbyte-auth-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The mode is set by chmod after the text is written, so the umask cannot alter it and the tests
  // get exactly the permissions they name.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::optional<std::string> read(const std::string& path) {
    credentials_ = storage::SmbCredentials{};
    return read_authentication_file(path, credentials_);
  }
  std::string dir_;
  storage::SmbCredentials credentials_;
};

// Keys match in any case, and unknown ones are passed over. The user name loses its trailing blank
// and CR, whereas the password loses only the blanks right after the equals sign.
TEST_F(AuthenticationFile, ReadsSmbclientsFormat) {
  const std::string path = write("auth",
                                 "# smbclient -A\nusername = alice \r\n; a comment\n"
                                 "password =  two  words \nDomain=CORP\nother = x\n");
  ASSERT_EQ(read(path), std::nullopt);
  EXPECT_EQ(credentials_.user, "alice");
  EXPECT_EQ(credentials_.domain, "CORP");
  ASSERT_TRUE(credentials_.has_password());
  EXPECT_EQ(credentials_.password(), "two  words ");  // blanks inside and after it are its own
}

TEST_F(AuthenticationFile, IsRefusedUnlessAPrivateRegularFileOfTheUser) {
  const std::string text = "username = a\npassword = p\n";
  const std::string group_readable = write("g", text, 0640);
  const std::string others_writable = write("o", text, 0602);
  const std::string target = write("t", text);
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir_ + "/missing";
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {group_readable, "is readable by group or others"},
      {others_writable, "is writable by group or others"},
      {link, "is a symbolic link"},
      {fifo, "is not a regular file"},  // and opening it did not wait for a writer
      {dir_, "is not a regular file"},
      {missing, "no such file or directory"},
  };
  for (const auto& c : cases) {
    const auto error = read(c.path);
    ASSERT_TRUE(error.has_value()) << c.path;
    EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
    // As read starts from empty credentials, this shows that the refused file left no password
    // behind.
    EXPECT_FALSE(credentials_.has_password()) << c.path;
  }
  // Giving a file to another user takes root, so this case is skipped for ordinary users.
  if (::geteuid() == 0) {
    const std::string foreign = write("foreign", text);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const auto error = read(foreign);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("owned by another user"), std::string::npos) << *error;
  }
}

// The accepted range is 1 to 3600, so 0 and 3601 fail just outside it. A refused value leaves the
// earlier 30 in place. smb_option cuts off an attached value but wants the whole name, so
// --timeouts is not taken for --timeout.
TEST(SmbOptions, TimeoutIsWholeSecondsWithinAnHour) {
  SmbOptions o;
  EXPECT_EQ(set_smb_option("--timeout", "30", o), std::nullopt);
  EXPECT_EQ(o.timeout_seconds, 30);
  for (const char* bad : {"0", "3601", "-1", "1.5", "", "5s", "99999"})
    EXPECT_TRUE(set_smb_option("--timeout", bad, o).has_value()) << bad;
  EXPECT_EQ(o.timeout_seconds, 30);
  EXPECT_EQ(smb_option("--timeout=3"), "--timeout");
  EXPECT_EQ(smb_option("--authentication-file"), "--authentication-file");
  EXPECT_EQ(smb_option("--timeouts"), std::nullopt);
}

}  // namespace
}  // namespace attrbyte::program
