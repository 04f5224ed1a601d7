// The users file as the service's layout has it: written by root with wardenuser, read by the rights library
// in a web host that runs as another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/extension_site.h"
#include "support/shell_command.h"
#include "support/warden_users.h"

namespace {

namespace fs = std::filesystem;
using qxtest::ExtensionSite;
using qxtest::Quoted;
using qxtest::RunCommand;

constexpr uid_t kServiceUid = 65534;  // nobody
constexpr gid_t kServiceGid = 65534;  // nogroup

struct stat StatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

std::string Wardenuser(const fs::path& project, const std::string& args, const std::string& password = "") {
  const std::string input = password.empty() ? "" : "printf '%s\\n' '" + password + "' | ";
  const auto r = RunCommand(input + "timeout 30 " + std::string(QX_WARDENUSER_PATH) + " " + Quoted(project) +
                            " " + args);
  return r.exit_code == 0 ? "" : "exit " + std::to_string(r.exit_code) + ": " + r.output;
}

// The status of a log-in answer; -1 when the answer is no log-in answer.
int LogInStatus(ExtensionSite& site, const std::string& user, const std::string& password) {
  const auto r = qxtest::Get(site.url("/auth") + "?COM=AUTH&USER=" + qxtest::UrlEncode(user) +
                             "&PASS=" + qxtest::UrlEncode(password) + "&IPVAR=");
  std::smatch m;
  if (!std::regex_search(r.body, m, std::regex("<auth status=\"(\\d+)\""))) return -1;
  return std::stoi(m[1]);
}

// The lines the rights library itself wrote to the host's stderr.
int RightsLibraryLines(const std::string& text) {
  int lines = text.starts_with("Warden.Dll: ") ? 1 : 0;
  for (size_t at = text.find("\nWarden.Dll: "); at != std::string::npos;
       at = text.find("\nWarden.Dll: ", at + 1))
    ++lines;
  return lines;
}

class UsersFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as root and as the service user";
  }
  fs::path project() const { return site_.dir() / "project"; }
  fs::path users() const { return project() / "Warden" / "Users.txt"; }

  // The whole layout belongs to the service user, as the unit's folders do, and the host runs as that user.
  void StartAsServiceUser() {
    ASSERT_TRUE(site_.AddLiveStandIns());
    site_.WriteSettings(site_.Settings());
    const fs::path wrapper = site_.dir() / "webhost-as-nobody";
    qxtest::WriteFile(wrapper, "#!/bin/sh\nexec setpriv --reuid=" + std::to_string(kServiceUid) +
                                   " --regid=" + std::to_string(kServiceGid) + " --clear-groups " +
                                   QX_WEBHOST_PATH + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    ASSERT_EQ(RunCommand("chown -R " + std::to_string(kServiceUid) + ":" + std::to_string(kServiceGid) + " " +
                         Quoted(site_.dir().path()))
                  .exit_code,
              0);
    // The test program's own temporary folder is root's; the service user needs to pass through it.
    for (fs::path up = site_.dir().path().parent_path(); up != up.root_path(); up = up.parent_path())
      fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
    site_.SetHostExecutable(wrapper);
    site_.StartHost();
  }

  ExtensionSite site_;
};

// A new file takes the project folder's group and mode 0640, and every rewrite keeps owner, group and mode.
TEST_F(UsersFileTest, WardenuserKeepsTheFilesOwnerGroupAndMode) {
  fs::create_directories(project());
  ASSERT_EQ(::chown(project().c_str(), 0, kServiceGid), 0);
  ASSERT_EQ(Wardenuser(project(), "add first AC", "pw1"), "");
  struct stat st = StatOf(users());
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kServiceGid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  st = StatOf(project() / "Warden");
  EXPECT_EQ(st.st_gid, kServiceGid);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  ASSERT_EQ(::chown(users().c_str(), kServiceUid, 0), 0);
  ASSERT_EQ(::chmod(users().c_str(), 0604), 0);
  const struct {
    const char* args;
    const char* password;
  } rewrites[] = {{"passwd first", "pw2"}, {"rights first DC", ""}, {"add second -", "pw3"}};
  for (const auto& r : rewrites) {
    SCOPED_TRACE(r.args);
    ASSERT_EQ(Wardenuser(project(), r.args, r.password), "");
    st = StatOf(users());
    EXPECT_EQ(st.st_uid, kServiceUid);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
  }
  EXPECT_FALSE(fs::exists(users().string() + ".new"));
}

// root changes a password as the documents show; the service reads the new one at the next log-in.
TEST_F(UsersFileTest, ServiceUserReadsAPasswordRootChanged) {
  StartAsServiceUser();
  ASSERT_EQ(LogInStatus(site_, "ivanov", "pw"), 0);
  ASSERT_EQ(Wardenuser(project(), "passwd ivanov", "new pw"), "");
  EXPECT_EQ(LogInStatus(site_, "ivanov", "new pw"), 0) << site_.host().stderr_text();
  EXPECT_NE(LogInStatus(site_, "ivanov", "pw"), 0);
  EXPECT_EQ(RightsLibraryLines(site_.host().stderr_text()), 0) << site_.host().stderr_text();
}

// A users file the service cannot read: log-ins get the wrong-password answer and the host's stderr says
// why, once however many log-ins come within the minute.
TEST_F(UsersFileTest, AnUnreadableUsersFileIsLoggedOnceAMinute) {
  StartAsServiceUser();
  ASSERT_EQ(LogInStatus(site_, "ivanov", "pw"), 0);
  const fs::path replaced = users().string() + ".root";
  fs::copy_file(users(), replaced);
  ASSERT_EQ(::chown(replaced.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(replaced.c_str(), 0600), 0);
  fs::rename(replaced, users());

  for (int i = 0; i < 3; ++i) EXPECT_EQ(LogInStatus(site_, "nobody-known", "x"), 1);
  const std::string text = site_.host().stderr_text();
  const std::string line = "Warden.Dll: cannot read " + users().string() + ": Permission denied\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(RightsLibraryLines(text), 1) << text;
}

}  // namespace
