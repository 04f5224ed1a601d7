// Many requests reaching a fresh host at once: one start-up, every answer from a started extension, one
// tear-down however many module instances were made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "support/extension_site.h"

namespace {

using qxtest::ExtensionSite;

int Count(const std::vector<std::string>& lines, const std::string& what) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), what));
}

TEST(StartupConcurrency, SixtyFourRequestsAtAFreshHostStartOnce) {
  ExtensionSite site;
  site.WriteSettings(site.Settings());
  // All 64 requests come from 127.0.0.1 at once.
  auto& host = site.StartHost({}, {"MaxConnectionsPerClient=64"});

  constexpr int kRequests = 64;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<qxtest::HttpResult> results(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      // /CFG answers the settings file only once the start-up has read it.
      results[i] = qxtest::Get(site.url(i % 2 ? "/CFG" : "/test"));
    });
  while (ready.load() < kRequests) std::this_thread::yield();
  go = true;
  for (auto& t : threads) t.join();

  const std::string ini = qxtest::ReadFile(site.ini_path());
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(results[i].status, 200) << i << " " << results[i].error;
    if (i % 2)
      EXPECT_EQ(results[i].body, ini);
    else
      EXPECT_EQ(results[i].body.rfind("<HTML><BODY>Remote IP address :127.0.0.1<BR>", 0), 0u);
  }
  auto lines = site.LogMessages();
  EXPECT_EQ(Count(lines, "Начинается инициализация..."), 1) << qxtest::Joined(lines);
  EXPECT_EQ(Count(lines, "Инициализация завершена..."), 1);
  EXPECT_EQ(lines.back(), std::string(34, '='));

  EXPECT_EQ(host.Stop(), 0);
  lines = site.LogMessages();
  EXPECT_EQ(Count(lines, "Деинициализация завершена..."), 1) << qxtest::Joined(lines);
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.rfind("Выгрузка библиотеки Quintrel.dll ", 0) == 0; }),
            1);
}

}  // namespace
