// credscramble's output, written into Configurator\Events.ini, logs the extension in to a real Firebird
// server (the one the test command starts): a user of its own with a scrambled name and password, and
// SYSDBA with a scrambled password, under a credential key of Quintrel.secrets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/extension_site.h"
#include "support/firebird_server.h"
#include "support/http_client.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"
#include "support/warden_users.h"

namespace {

namespace fs = std::filesystem;

// Written below as the CredentialKey line of the secrets file that every Scrambled call in the
// fixture reads.
const std::string kKey = "k3y!Ключ";

// credscramble's line for the credential, with the secrets file given; "" when it fails.
std::string Scrambled(const fs::path& secrets, const std::string& credential, bool sysdba) {
  // The credential reaches credscramble on standard input with a trailing newline, stderr is
  // merged into the output so any diagnostic shows up there, and timeout bounds a command that
  // hangs; "--sysdba" is added only when sysdba is true.
  const auto r = qxtest::RunCommand("printf '%s\\n' " + qxtest::Quoted(credential) + " | timeout 60 " +
                                    QX_CREDSCRAMBLE_PATH + (sysdba ? " --sysdba " : " ") +
                                    qxtest::Quoted(secrets) + " 2>&1");
  // A non-zero exit, empty output or output without a final newline gives "", which the callers
  // assert against; otherwise only that newline is cut, so "00610062\n" becomes "00610062".
  if (r.exit_code != 0 || r.output.empty() || r.output.back() != '\n') return "";
  return r.output.substr(0, r.output.size() - 1);
}

class CredentialScramble : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the shared server the whole fixture is skipped; the user name carries the process id
    // so runs sharing one server do not collide.
    server_ = qxtest::SharedFirebirdServer();
    if (!server_) GTEST_SKIP() << "no Firebird server (QX_FB_HOST, QX_FB_PASSWORD: scripts/firebird.sh)";
    user_ = "QXCRED" + std::to_string(::getpid());
    database_ = dir_ / "events.fdb";
    // The user owns nothing: it reads the events through the grants alone.
    qxtest::CreateServerDatabase(
        server_->host, server_->password, database_,
        "CREATE OR ALTER USER " + user_ + " PASSWORD '" + password_ + "' USING PLUGIN Srp;\nCOMMIT;\n" +
            qxtest::ReadFile(fs::path(QX_SOURCE_DIR) / "tests/fixtures/events/ddl_eventlist.sql") +
            "INSERT INTO LIST_EVENTS (GROUP_ID, EVENT_TIMESTAMP, EVENT_TEXT, \"NUMBER\") VALUES (1, "
            "TIMESTAMP '2026-01-10 12:00:00', 'pump on', 1);\n"
            "GRANT SELECT ON LIST_EVENTS TO USER " +
            user_ + ";\nGRANT SELECT ON CATEGORIES_LIST TO USER " + user_ +
            ";\nGRANT SELECT ON GROUPS_LIST TO USER " + user_ + ";\n");
    // Set only once CreateServerDatabase has returned, so TearDown drops nothing after a skip.
    user_made_ = true;
  }
  void TearDown() override {
    if (user_made_) {
      try {
        // Connects as SYSDBA to drop the user and then the database; a failure is recorded with
        // ADD_FAILURE instead of leaving TearDown by an exception.
        qxtest::RunIsql("CONNECT " + qxtest::Quoted(server_->host + ":" + database_.string()) +
                        " USER 'SYSDBA' PASSWORD '" + server_->password + "';\nDROP USER " + user_ +
                        " USING PLUGIN Srp;\nCOMMIT;\nDROP DATABASE;\n");
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }

  // The head of an event list of the day of the row, by an extension whose Events.ini holds the lines.
  std::string EventListHead(const std::string& credential_lines) {
    // Each call builds its own site and host, so every case's Events.ini is read afresh.
    qxtest::ExtensionSite site;
    const fs::path project = site.dir() / "project";
    fs::copy_file(QX_WARDEN_PATH, site.bin_dir() / "Warden.Dll", fs::copy_options::overwrite_existing);
    EXPECT_TRUE(qxtest::AddWardenUser(project, "operator", "pw", "-"));
    // The host gets a copy of the same secrets file the scrambled forms were made with.
    qxtest::WriteFile(site.ext_dir() / "Quintrel.secrets", qxtest::ReadFile(secrets_));
    qxtest::WriteFile(project / "Configurator/Events.ini",
                      "[EventsDataBase]\r\nServerIsStation=0\r\nServerName=" + server_->host +
                          "\r\nDBFileName=" + database_.string() + "\r\n" + credential_lines);
    site.WriteSettings(site.Settings());
    site.StartHost();
    // Logs in as the Warden user added above to get a session for the event list.
    const auto auth = qxtest::Get(site.url("/auth") + "?COM=AUTH&USER=operator&PASS=pw&IPVAR=ip");
    const size_t at = auth.body.find("newsessid=\"");
    if (at == std::string::npos) return "no log-in: " + auth.body;
    // Takes the text between the 11 characters of `newsessid="` and the next quote.
    const std::string sessid = auth.body.substr(at + 11, auth.body.find('"', at + 11) - at - 11);
    const std::string body = qxtest::Get(site.url("/eventlist") + "?SESSID=" + qxtest::UrlEncode(sessid) +
                                         "&IPVAR=ip&FROMDATE=2026-01-09&TODATE=2026-01-12&COLUMN[]=text")
                                 .body;
    // Returns the answer's first tag, up to its first '>', and appends "+row" when the inserted
    // row's text appears; a logged-in answer thus yields something ending in `count="1">+row`.
    return body.substr(0, body.find('>') + 1) +
           (body.find("text=\"pump on\"") != std::string::npos ? "+row" : "");
  }

  // Stays empty when no shared server exists, and SetUp then skips.
  std::optional<qxtest::SharedFbServer> server_;
  qxtest::TempDir dir_;
  std::string user_;
  const std::string password_ = "Pw-7x!q";
  fs::path database_;
  // Initialised from dir_, which is declared earlier and so is already constructed.
  fs::path secrets_ = dir_ / "Quintrel.secrets";
  bool user_made_ = false;
};

TEST_F(CredentialScramble, TheScrambledFormsLogInAndThePlainOnesDoNot) {
  // Must be written before the Scrambled calls below, since they read this file.
  qxtest::WriteFile(secrets_, "[events]\r\nCredentialKey=" + kKey + "\r\n");
  const std::string user = Scrambled(secrets_, user_, false);
  const std::string password = Scrambled(secrets_, password_, false);
  const std::string sysdba_password = Scrambled(secrets_, server_->password, true);
  ASSERT_NE(user, "");
  ASSERT_NE(password, "");
  ASSERT_NE(sysdba_password, "");
  EXPECT_NE(sysdba_password, server_->password) << "the key changes the form";

  struct Case {
    const char* what;
    std::string lines;
    bool logs_in;
  };
  // Only the scrambled forms are expected to reach the database; each other form is expected to
  // end in the no-connection error.
  const std::vector<Case> cases = {
      {"own user, scrambled", "UserName=" + user + "\r\nPassword=" + password + "\r\n", true},
      {"SYSDBA, scrambled password", "UserName=SYSDBA\r\nPassword=" + sysdba_password + "\r\n", true},
      {"own user, plain password", "UserName=" + user + "\r\nPassword=" + password_ + "\r\n", false},
      {"own user in the SYSDBA form",
       "UserName=" + user + "\r\nPassword=" + Scrambled(secrets_, password_, true) + "\r\n", false},
      {"SYSDBA, plain password", "UserName=SYSDBA\r\nPassword=" + server_->password + "\r\n", false},
  };
  for (const Case& c : cases) {
    const std::string head = EventListHead(c.lines);
    if (c.logs_in) {
      EXPECT_NE(head.find("status=\"0\" msg=\"Ok\""), std::string::npos) << c.what << ": " << head;
      EXPECT_NE(head.find("count=\"1\">+row"), std::string::npos) << c.what << ": " << head;
    } else {
      EXPECT_NE(
          head.find(
              "status=\"-1\" msg=\"Ошибка при чтении событий из БД 'БД событий': Нет соединения с БД\""),
          std::string::npos)
          << c.what << ": " << head;
    }
  }
}

// The same line without a key is the identity for SYSDBA's password and the hex form for the others; a
// secrets file that does not exist is refused rather than read as no key.
TEST(CredentialScrambleCommand, KeyFileAndForms) {
  qxtest::TempDir dir;
  const auto run = [](const std::string& args) {
    return qxtest::RunCommand("printf 'ab\\n' | timeout 60 " + std::string(QX_CREDSCRAMBLE_PATH) + " " +
                              args + " 2>&1");
  };
  // Without a key file, the SYSDBA form returns the input unchanged.
  EXPECT_EQ(run("--sysdba").output, "ab\n");
  // For other credentials the output shows 'a' and 'b' as 0061 and 0062.
  EXPECT_EQ(run("").output, "00610062\n");
  const auto missing = run(qxtest::Quoted(dir / "none.secrets"));
  // A secrets file path that does not exist exits with 1 instead of running keyless.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find("credscramble: no file"), std::string::npos) << missing.output;
  // An unknown option exits with 2, which sets it apart from the missing-file case.
  EXPECT_EQ(run("--bogus").exit_code, 2);
  const auto help = run("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("usage: credscramble"), std::string::npos);
}

}  // namespace
