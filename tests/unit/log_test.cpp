/*
 * Checks that WriteLogLine appends one line per call: a millisecond timestamp, a colon and blank,
 * the message, then CR LF. A newline inside the message comes out as CR LF, and an empty message
 * still gives a line. A path that cannot be opened drops the line without creating any folder.
 */
#include "Log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

// Reads in binary mode so the CR LF pairs reach the regex exactly as written, with no newline
// translation.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WriteLogLine, TimeSeparatorMessageAndCrLf) {
  // The process id keeps concurrent runs from sharing one file. Removing the file first makes the
  // three appends the whole content.
  auto path = std::filesystem::temp_directory_path() / ("qx_log_" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  WriteLogLine(path.string(), "first");
  WriteLogLine(path.string(), "two\nlines");
  WriteLogLine(path.string(), "");
  const std::string text = ReadAll(path);
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: first\r\n)"
                         R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: two\r\nlines\r\n)"
                         R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: \r\n)");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  std::filesystem::remove(path);
}

TEST(WriteLogLine, DropsTheLineWhenItCannotWrite) {
  WriteLogLine("", "nothing");
  // The folder is absent, so the write must fail rather than create it, which the check below
  // confirms.
  WriteLogLine("/nonexistent-folder-qx/x.log", "nothing");
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-folder-qx"));
}

}  // namespace
