// Full answers of "/paramval" read while the stand-in's polls change every passport: a client that starts
// from a full answer and follows its topoint misses no change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Tagsmithdll.h"
#include "Textcodecs.h"
#include "Wardendll.h"
#include "stations_fixture.h"
#include "support/fake_ecb.h"
#include "support/warden_users.h"

namespace {

using qxtest::Enc;

namespace fs = std::filesystem;
using qxtest::Passp;

class FullAnswers : public qxtest::StationsFixture {
 protected:
  void SetUp() override {
    qxtest::StationsFixture::SetUp();
    LifeTimeSess = 15;
    MaxCountIpVar = 255;
    MaxCountErr = 10;
    project_ = fs::temp_directory_path() / ("qx_full_answers_" + std::to_string(::getpid()));
    fs::remove_all(project_);
    fs::create_directories(project_);
    ASSERT_TRUE(qxtest::AddWardenUser(project_, "reader", "pw", "-"));
    WardenDLL = std::make_unique<TWardenDLL_SH>();
    ASSERT_EQ(WardenDLL->LoadWardenDLL(QX_WARDEN_PATH, project_.string() + "/"), 0);
    const auto login = WardenDLL->LogIn("reader", "pw", false, "ua", "ip", "10.0.0.1");
    ASSERT_EQ(login.Status, 0);
    session_ = "SESSID=" + Enc(Base64Encode(login.SessionId)) + "&IPVAR=ip";
    Tagsmith = std::make_unique<TTagsmith>(QX_TAGSMITH_PATH);
    ExtensionStarted = true;
  }
  void TearDown() override {
    WardenDLL.reset();
    Stations.reset();
    Tagsmith.reset();
    ExtensionStarted = false;
    LifeTimeSess = MaxCountIpVar = MaxCountErr = 0;
    qxtest::StationsFixture::TearDown();
    fs::remove_all(project_);
  }

  fs::path project_;
  std::string session_;
};

struct Answer {
  int32_t topoint = -1;
  std::map<std::string, double> values;
};

Answer ParseAnswer(const std::string& body) {
  Answer a;
  const size_t head_end = body.find('>');
  const size_t topoint = body.find(" topoint=\"");
  if (topoint != std::string::npos && topoint < head_end) a.topoint = std::stoi(body.substr(topoint + 10));
  for (size_t at = body.find("<param pid=\""); at != std::string::npos;
       at = body.find("<param pid=\"", at + 1)) {
    const size_t pid_end = body.find('"', at + 12);
    const size_t val = body.find("val=\"", pid_end) + 5;
    a.values[body.substr(at + 12, pid_end - at - 12)] = std::stod(body.substr(val));
  }
  return a;
}

// Every value of an answer is at least as new as the journal's state at the answer's topoint. Values only
// rise, so an older one is a change the client would never see.
TEST_F(FullAnswers, EveryFullAnswerHoldsTheJournalStateAtItsTopoint) {
  constexpr int kPassports = 300, kReaders = 4, kAnswers = 60;
  std::vector<std::string> pids;
  for (int i = 1; i <= kPassports; ++i) pids.push_back("7:1:0:" + std::to_string(i));
  std::vector<const char*> names;
  for (const auto& pid : pids) names.push_back(pid.c_str());
  StartedStore(names);
  Stations = std::move(store_);
  const auto set_all = [&](int k) {
    for (const auto& pid : pids) SetAnalog(pid.c_str(), static_cast<float>(k));
  };
  set_all(0);
  ASSERT_EQ(standin_.Tick(0), 1);
  const int32_t start = Stations->LastNumber();

  std::vector<std::unique_ptr<TWebModuleMain>> modules;
  for (int r = 0; r < kReaders; ++r) modules.push_back(std::make_unique<TWebModuleMain>());
  std::vector<std::vector<Answer>> answers(kReaders);
  std::atomic<int> readers_left{kReaders};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      for (int i = 0; i < kAnswers; ++i)
        answers[r].push_back(
            ParseAnswer(qxtest::Dispatch(*modules[r], "/paramval", "TYPE=FULL&" + session_).response_body));
      --readers_left;
    });
  // Every tick changes every passport; the journal keeps them all.
  int ticks = 0;
  while (readers_left > 0 && (ticks + 2) * kPassports < MaxCountSnapShots) {
    set_all(++ticks);
    standin_.Tick(0);
  }
  for (auto& t : readers) t.join();
  ASSERT_GT(ticks, 0);

  // The journal replayed in order up to each answer's topoint.
  const int32_t last = Stations->LastNumber();
  std::map<std::string, double> state;
  for (const auto& pid : pids) state[pid] = 0;
  std::vector<const Answer*> by_topoint;
  for (const auto& list : answers)
    for (const auto& a : list) by_topoint.push_back(&a);
  std::sort(by_topoint.begin(), by_topoint.end(),
            [](const Answer* a, const Answer* b) { return a->topoint < b->topoint; });
  int32_t replayed = start;
  int stale = 0;
  for (const Answer* a : by_topoint) {
    ASSERT_GE(a->topoint, start);
    ASSERT_LE(a->topoint, last);
    for (; replayed < a->topoint; ++replayed) {
      const auto e = Stations->FindJournalEntry(replayed + 1);
      ASSERT_TRUE(e) << replayed + 1;
      state[PidText(e->State)] = e->State.Value.Analog;
    }
    ASSERT_EQ(a->values.size(), pids.size());
    // The library writes a record before its callback journals it, so a value may be ahead of the
    // journal, never behind it.
    for (const auto& pid : pids) stale += a->values.at(pid) < state[pid];
  }
  EXPECT_EQ(stale, 0) << "stale values in " << by_topoint.size() << " answers over " << ticks << " ticks";
}

}  // namespace
