/*
 * Checks that WriteLogLine keeps each line whole and in per-thread order when eight threads write
 * to one file at once. The test waits until every line is on disk, then parses each
 * CRLF-terminated line and checks its format, order and the total count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "Log.h"

namespace {

TEST(LogConcurrency, LinesOfManyThreadsNeverMix) {
  // The process id in the name keeps concurrent test runs from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("qx_logmix_" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  constexpr int kThreads = 8, kLines = 300;
  // The 200-character filler makes each line long, so interleaved writes would split it visibly.
  const std::string filler(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        WriteLogLine(path.string(), "t" + std::to_string(t) + " n" + std::to_string(i) + " " + filler);
    });
  for (auto& th : threads) th.join();

  // Lines that met another thread's write are queued and written by the log's own thread soon after.
  std::string text;
  // Rereads the whole file every 10 ms until 8 × 300 = 2400 CRLF endings appear, or 10 seconds
  // pass.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    size_t lines = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
    if (lines >= kThreads * kLines || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A torn or merged line fails the full regex_match: it needs a millisecond timestamp, thread,
  // sequence number and exactly 200 x's.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: t(\d) n(\d+) x{200})");
  std::map<int, int> next;  // each thread's lines arrive in its own order
  size_t pos = 0;
  int count = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::smatch m;
    std::string one = text.substr(pos, end - pos);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    int t = std::stoi(m[1]), n = std::stoi(m[2]);
    // next[t] starts at 0 on first use, so thread t must show n0, n1, … with no gap or repeat.
    EXPECT_EQ(n, next[t]++);
    ++count;
    pos = end + 2;
  }
  EXPECT_EQ(count, kThreads * kLines);
  std::filesystem::remove(path);
}

}  // namespace
