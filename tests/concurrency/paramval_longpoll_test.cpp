// Many more long-polling clients than module instances, through the web host, with the live-data stand-in
// polling on its own clock: every client sees every change after its number, or a "full" resend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/extension_site.h"
#include "support/warden_users.h"

namespace {

using qxtest::ExtensionSite;
using qxtest::Get;
namespace fs = std::filesystem;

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

TEST(ParamValLongPoll, TwoHundredClientsEachSeeEveryChangeOrAFullAnswer) {
  ExtensionSite site;
  for (const char* lib : {QX_FEEDLINK_PATH, QX_TAGSMITH_PATH, QX_WARDEN_PATH})
    fs::copy_file(lib, site.bin_dir() / fs::path(lib).filename());
  const fs::path project = site.dir() / "project";
  fs::create_directories(project / "Tagsmith");
  fs::copy_file(fs::path(QX_SOURCE_DIR) / "tests/fixtures/tagsmith/tree/Tagsmith/Catalogue.txt",
                project / "Tagsmith" / "Catalogue.txt");
  ASSERT_TRUE(qxtest::AddWardenUser(project, "ivanov", "pw", "AC,DC"));
  std::string settings = site.Settings();
  settings.replace(settings.find("TimeOutUpd=15000"), 16, "TimeOutUpd=3000\r\nPeriodPollingGroupPassp=200");
  site.WriteSettings(settings);
  // All 200 clients connect from 127.0.0.1.
  site.StartHost({}, {"MaxConnectionsPerClient=256"});

  // A few sessions shared by all clients, as browser tabs of one user share theirs.
  std::vector<std::string> sessions;
  for (int i = 0; i < 4; ++i) {
    auto r = Get(site.url("/auth") + "?COM=AUTH&USER=ivanov&PASS=pw&IPVAR=tab" + std::to_string(i));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.body, m, std::regex("newsessid=\"([^\"]+)\""))) << r.body;
    sessions.push_back("SESSID=" + qxtest::UrlEncode(m[1].str()) + "&IPVAR=tab" + std::to_string(i));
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

}  // namespace
