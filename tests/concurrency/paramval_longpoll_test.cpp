// Many more long-polling clients than module instances, through the web host, with the live-data stand-in
// polling on its own clock: every client sees every change after its number, or a "full" resend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/extension_site.h"

namespace {

using qxtest::ExtensionSite;
using qxtest::Get;

struct Answer {
  long http = 0;
  std::string type;
  int frompoint = -1, topoint = -1, countpassp = -1;
  int lines = 0;
};

Answer Parse(const qxtest::HttpResult& r) {
  Answer a;
  a.http = r.status;
  const std::string head = r.body.substr(0, r.body.find('>'));
  std::smatch m;
  if (std::regex_search(head, m, std::regex("type=\"([^\"]*)\""))) a.type = m[1];
  auto attr = [&](const char* name) {
    std::smatch v;
    return std::regex_search(head, v, std::regex(std::string(" ") + name + "=\"(-?\\d+)\"")) ? std::stoi(v[1])
                                                                                             : -1;
  };
  a.frompoint = attr("frompoint");
  a.topoint = attr("topoint");
  a.countpassp = attr("countpassp");
  for (size_t at = r.body.find("<param "); at != std::string::npos; at = r.body.find("<param ", at + 1))
    ++a.lines;
  return a;
}

// The live-data, catalogue and rights stand-ins with the tree catalogue and a user who may write, the
// options given in place of the site's TimeOutUpd line, then the host.
void StartLiveSite(ExtensionSite& site, const std::string& options, const std::string& snapshot_options = "",
                   const std::vector<std::string>& server_lines = {}) {
  ASSERT_TRUE(site.AddLiveStandIns());
  std::string settings = site.Settings();
  settings.replace(settings.find("TimeOutUpd=15000"), 16, options);
  if (!snapshot_options.empty()) settings += "\r\n[snapshot_option]\r\n" + snapshot_options;
  site.WriteSettings(settings);
  site.StartHost({}, server_lines);
}

// "SESSID=...&IPVAR=..." of a new session of the user.
std::string Login(ExtensionSite& site, const std::string& ipvar) {
  auto r = Get(site.url("/auth") + "?COM=AUTH&USER=ivanov&PASS=pw&IPVAR=" + ipvar);
  std::smatch m;
  if (!std::regex_search(r.body, m, std::regex("newsessid=\"([^\"]+)\""))) {
    ADD_FAILURE() << r.body;
    return {};
  }
  return "SESSID=" + qxtest::UrlEncode(m[1].str()) + "&IPVAR=" + ipvar;
}

TEST(ParamValLongPoll, TwoHundredClientsEachSeeEveryChangeOrAFullAnswer) {
  ExtensionSite site;
  // All 200 clients connect from 127.0.0.1.
  ASSERT_NO_FATAL_FAILURE(StartLiveSite(site, "TimeOutUpd=3000\r\nPeriodPollingGroupPassp=200", "",
                                        {"MaxConnectionsPerClient=256"}));

  // A few sessions shared by all clients, as browser tabs of one user share theirs.
  std::vector<std::string> sessions;
  for (int i = 0; i < 4; ++i) {
    sessions.push_back(Login(site, "tab" + std::to_string(i)));
    ASSERT_FALSE(sessions.back().empty());
  }
  const Answer first = Parse(Get(site.url("/paramval") + "?TYPE=FULL&" + sessions[0]));
  ASSERT_EQ(first.countpassp, 4);

  constexpr int kClients = 200;
  constexpr int kRounds = 3;
  std::vector<std::vector<Answer>> seen(kClients);
  std::vector<std::thread> clients;
  qxtest::RequestOptions options;
  options.timeout = std::chrono::seconds(40);  // the long poll plus the wait for a free module instance
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      int from = first.topoint;
      for (int round = 0; round < kRounds; ++round) {
        const Answer a = Parse(Get(site.url("/paramval") + "?TYPE=UPD&FROMPOINT=" + std::to_string(from) +
                                       "&" + sessions[c % sessions.size()],
                                   {}, options));
        seen[c].push_back(a);
        if (a.http != 200 || a.topoint < 0) return;
        from = a.topoint;
      }
    });
  for (auto& t : clients) t.join();

  int changes = 0, fulls = 0;
  for (int c = 0; c < kClients; ++c) {
    ASSERT_EQ(seen[c].size(), static_cast<size_t>(kRounds)) << "client " << c;
    int from = first.topoint;
    for (const Answer& a : seen[c]) {
      ASSERT_EQ(a.http, 200) << "client " << c;
      EXPECT_EQ(a.countpassp, a.lines) << "client " << c;
      if (a.type == "full") {
        ++fulls;
      } else {
        EXPECT_EQ(a.type, "UPD");
        EXPECT_EQ(a.frompoint, from) << "client " << c;
        // Gap-free: one line per number the answer covers.
        EXPECT_EQ(a.topoint - from, a.lines) << "client " << c;
        changes += a.lines;
      }
      from = a.topoint;
    }
  }
  EXPECT_GT(changes, 0) << "the stand-in's values never changed";
  RecordProperty("full_answers", fulls);
}

// More long polls than the pool has module instances, all of one session and parked in the wait for a
// change: another session's write is answered at once, and its change wakes every one of them.
TEST(ParamValLongPoll, ParkedLongPollsLeaveRoomForAWriteThatWakesThemAll) {
  ExtensionSite site;
  // The wait is far longer than anything below: an answer with the written value came from the write.
  // Only values count as changes, so the written passport stays still between the two writes.
  // Every poll comes from one address, as from one browser: more than the host's default per-client limit.
  ASSERT_NO_FATAL_FAILURE(StartLiveSite(site, "TimeOutUpd=60000\r\nPeriodPollingGroupPassp=200",
                                        "ChangeParamQuality=0\r\nChangeParamTime=0\r\n",
                                        {"MaxConnectionsPerClient=64"}));
  const std::string pollers = Login(site, "pollers");
  const std::string writer = Login(site, "writer");
  ASSERT_FALSE(pollers.empty());
  ASSERT_FALSE(writer.empty());
  const std::string pid = "PID=1%3A1%3A0%3A1";
  const std::string pids = "PIDS%5B%5D=1%3A1%3A0%3A1";

  // A first write holds the simulated passport at a value of its own; the polls start once it is journalled.
  ASSERT_NE(Get(site.url("/setparamval") + "?" + pid + "&VAL=123.5&" + writer).body.find("val=\"0\""),
            std::string::npos);
  Answer start;
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto r = Get(site.url("/paramval") + "?TYPE=FULL&" + pids + "&" + pollers);
    start = Parse(r);
    if (r.body.find("val=\"123.500000\"") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), settled) << r.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  constexpr int kPolls = 40;
  std::vector<qxtest::HttpResult> answers(kPolls);
  std::vector<std::thread> polls;
  qxtest::RequestOptions options;
  options.timeout = std::chrono::seconds(90);
  for (int i = 0; i < kPolls; ++i)
    polls.emplace_back([&, i] {
      // The full answer shows the records as last polled, which may be ahead of the journal: the first
      // write's entry may still come, and the poll then goes on from it.
      int from = start.topoint;
      for (int round = 0; round < 5; ++round) {
        answers[i] = Get(site.url("/paramval") + "?TYPE=UPD&FROMPOINT=" + std::to_string(from) + "&" + pids +
                             "&" + pollers,
                         {}, options);
        const Answer a = Parse(answers[i]);
        if (a.http != 200 || a.lines != 1 || answers[i].body.find("val=\"123.500000\"") == std::string::npos)
          return;
        from = a.topoint;
      }
    });
  // Time for every poll to reach its wait; one that is late still has to be answered by the write.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const auto t0 = std::chrono::steady_clock::now();
  const auto write = Get(site.url("/setparamval") + "?" + pid + "&VAL=321.25&" + writer, {}, options);
  const auto write_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(write.status, 200);
  EXPECT_NE(write.body.find("val=\"0\""), std::string::npos) << write.body;
  // Generous for sanitizer builds on a loaded machine; a write queued behind the polls waits for the pool's
  // 30 s timeout and gets 503.
  EXPECT_LT(write_ms, 10000);
  for (auto& t : polls) t.join();
  const auto woken_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

  for (int i = 0; i < kPolls; ++i) {
    SCOPED_TRACE("poll " + std::to_string(i));
    const Answer a = Parse(answers[i]);
    ASSERT_EQ(a.http, 200);
    EXPECT_EQ(a.type, "UPD");
    EXPECT_EQ(a.lines, 1);
    EXPECT_NE(answers[i].body.find("<param pid=\"1:1:0:1\" val=\"321.250000\""), std::string::npos)
        << answers[i].body;
  }
  RecordProperty("write_ms", std::to_string(write_ms));
  RecordProperty("all_woken_ms", std::to_string(woken_ms));
}

}  // namespace
