// wardenuser as a user runs it: its command line, its exit codes and what it leaves in the users file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qxtest::Quoted;
using qxtest::ReadFile;
using qxtest::RunCommand;

// Runs wardenuser under a 60 s timeout. With no input, stdin is /dev/null, so any prompt reads end
// of file instead of waiting. Otherwise the input is piped in as one line ending in a newline.
qxtest::CommandResult Wardenuser(const std::string& args, const std::string& input = "") {
  const std::string command = "timeout 60 " + std::string(QX_WARDENUSER_PATH) + " " + args;
  return RunCommand(input.empty() ? command + " </dev/null" : "printf '%s\\n' '" + input + "' | " + command);
}

// The file's line of one user, "" when it has none.
std::string UserLine(const fs::path& project, const std::string& name) {
  const std::string text = ReadFile(project / "Warden" / "Users.txt");
  // The search needs a newline before the name and a tab after it, so it only matches a whole name
  // at the start of a record: "bob" does not find "bobby".
  const size_t at = text.find("\n" + name + "\t");
  // The length keeps the record's trailing newline. For "x\nbob\tAC\n", at is 1 and the next
  // newline is at 8, giving "bob\tAC\n".
  return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at);
}

TEST(WardenuserCommand, HelpPrintsTheUsageOnStandardOutput) {
  for (const std::string args : {"-h", "--help", "/some/project --help"}) {
    // Standard error is discarded here, so the usage must appear on standard output to be found.
    const auto r = RunCommand("timeout 60 " + std::string(QX_WARDENUSER_PATH) + " " + args + " 2>/dev/null");
    EXPECT_EQ(r.exit_code, 0) << args;
    EXPECT_NE(r.output.find("usage: wardenuser PROJECT_DIR add NAME"), std::string::npos) << args << r.output;
    EXPECT_NE(r.output.find("wardenuser PROJECT_DIR delete NAME"), std::string::npos) << args << r.output;
  }
}

TEST(WardenuserCommand, UnknownOrIncompleteCommandsExit2WithTheUsage) {
  qxtest::TempDir dir;
  const std::string project = Quoted(dir / "project");
  for (const std::string& args :
       {std::string(""), std::string("--version"), project, project + " remove alice", project + " delete",
        project + " delete alice bob", project + " -h alice", project + " list extra"}) {
    // No input is given, so a command that wrongly went on to prompt for a password would read end
    // of file rather than hang.
    const auto r = Wardenuser(args);
    EXPECT_EQ(r.exit_code, 2) << args << ": " << r.output;
    EXPECT_NE(r.output.find("usage: wardenuser"), std::string::npos) << args << ": " << r.output;
  }
  // Argument checks must come before any filesystem work.
  EXPECT_FALSE(fs::exists(dir / "project")) << "a refused command made the project folder";
}

TEST(WardenuserCommand, DeleteRemovesOnlyThatUser) {
  qxtest::TempDir dir;
  const fs::path project = dir / "project";
  fs::create_directories(project);
  ASSERT_EQ(Wardenuser(Quoted(project) + " add alice AC", "secret1").exit_code, 0);
  ASSERT_EQ(Wardenuser(Quoted(project) + " add bob AC,DC", "secret2").exit_code, 0);
  ASSERT_EQ(Wardenuser(Quoted(project) + " add carol", "secret3").exit_code, 0);
  const std::string bob = UserLine(project, "bob");
  ASSERT_NE(bob, "");

  const auto deleted = Wardenuser(Quoted(project) + " delete alice");
  EXPECT_EQ(deleted.exit_code, 0) << deleted.output;
  // Each group has a fixed column: carol has none and shows "-" twice, and bob's AC,DC fills both.
  EXPECT_EQ(Wardenuser(Quoted(project) + " list").output, "bob\tAC\tDC\ncarol\t-\t-\n");
  // The others keep their records byte for byte: nothing is derived again.
  EXPECT_EQ(UserLine(project, "bob"), bob);

  // A second delete of the same name is a failure with exit code 1, not a silent success.
  const auto again = Wardenuser(Quoted(project) + " delete alice");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.output, "wardenuser: no user alice\n");
  // Names are told apart by letter case.
  EXPECT_EQ(Wardenuser(Quoted(project) + " delete Bob").exit_code, 1);

  EXPECT_EQ(Wardenuser(Quoted(project) + " delete bob").exit_code, 0);
  EXPECT_EQ(Wardenuser(Quoted(project) + " delete carol").exit_code, 0);
  const auto empty = Wardenuser(Quoted(project) + " list");
  EXPECT_EQ(empty.exit_code, 0) << empty.output;
  EXPECT_EQ(empty.output, "");
  // A deleted name can be added again.
  EXPECT_EQ(Wardenuser(Quoted(project) + " add alice DC", "secret4").exit_code, 0);
  // Alice now holds only DC, so the first column shows "-" and DC keeps its own column.
  EXPECT_EQ(Wardenuser(Quoted(project) + " list").output, "alice\t-\tDC\n");
}

TEST(WardenuserCommand, DeleteWithoutAUsersFileFails) {
  qxtest::TempDir dir;
  // The project folder is never created, so there is no users file for delete to read.
  const auto r = Wardenuser(Quoted(dir / "project") + " delete alice");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("wardenuser: no users file"), std::string::npos) << r.output;
}

}  // namespace
