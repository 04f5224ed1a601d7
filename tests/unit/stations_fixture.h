// A live-value store over the real live-data stand-in, polled only when the test ticks, on a fixed clock
// so the simulated process stands still unless the test changes a passport.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../../scada/feedlink/standin_control.h"
#include "Da_types.h"
#include "Settings.h"
#include "Stationlist.h"
#include "Webmodule.h"
#include "rtl/codepage.h"
#include "rtl/stringlist.h"

namespace qxtest {

// 2024-03-05 12:00:00 UTC.
inline constexpr uint64_t kClock = 133541136000000000ULL;

// Parses "a:b:c:d" text. A nonzero parse result fails the current test, but the record is still
// returned.
inline TPasspState Passp(const char* pid) {
  TPasspState r{};
  if (ParsePidText(pid, r) != 0) ADD_FAILURE() << "bad pid " << pid;
  return r;
}

struct ValueLineFields {
  std::string pid, val;
  unsigned quall = 0, qualh = 0;
  std::string timec;
};

inline std::vector<ValueLineFields> ParseLines(const rtl::TStringList& lines) {
  // Compiled once. A line must be the whole param element with a millisecond timestamp; any other
  // line fails the test and is skipped, so the result can be shorter than the input.
  static const std::regex shape(
      R"re(<param pid="([^"]*)" val="([^"]*)" quall="(\d+)" qualh="(\d+)" timec="(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"/>)re");
  std::vector<ValueLineFields> out;
  for (const auto& line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, shape)) {
      ADD_FAILURE() << "not a value line: " << line;
      continue;
    }
    out.push_back(
        {m[1], m[2], static_cast<unsigned>(std::stoul(m[3])), static_cast<unsigned>(std::stoul(m[4])), m[5]});
  }
  return out;
}

// "pid=val" of each line, for compact expectations.
inline std::vector<std::string> PidVals(const rtl::TStringList& lines) {
  std::vector<std::string> out;
  for (const auto& l : ParseLines(lines)) out.push_back(l.pid + "=" + l.val);
  return out;
}

// Turns request entries such as "PIDS[]=1:1:0:1" into the list the reads take.
inline rtl::TStringList Fields(const std::vector<std::string>& entries) {
  rtl::TStringList l;
  for (const auto& e : entries) l.Add(e);
  return l;
}

class StationsFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // The initializers follow Saved's field order: value, quality, time, max_count, timeout,
    // digits, period, current, log.
    saved_ = Saved{ChangeParamValue, ChangeParamQuality,      ChangeParamTime, MaxCountSnapShots, TimeOutUpd,
                   NuberOfDigits,    PeriodPollingGroupPassp, Current,         LogFileName};
    ChangeParamValue = true;
    ChangeParamQuality = true;
    ChangeParamTime = false;
    MaxCountSnapShots = 100000;
    TimeOutUpd = 2000;
    NuberOfDigits = 2;
    PeriodPollingGroupPassp = 1000;
    Current = 0;
    log_ = std::filesystem::temp_directory_path() /
           ("qx_stations_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
    std::filesystem::remove(log_);
    LogFileName = log_.string();
    standin_.SetManualTick(true);
    standin_.SetClock(kClock);
  }
  void TearDown() override {
    store_.reset();
    standin_.Reset();
    ChangeParamValue = saved_.value;
    ChangeParamQuality = saved_.quality;
    ChangeParamTime = saved_.time;
    MaxCountSnapShots = saved_.max_count;
    TimeOutUpd = saved_.timeout;
    NuberOfDigits = saved_.digits;
    PeriodPollingGroupPassp = saved_.period;
    Current = saved_.current;
    LogFileName = saved_.log;
    std::filesystem::remove(log_);
  }

  // A store whose library is the stand-in, ready for passports.
  TStations& MakeStore() {
    store_ = std::make_unique<TStations>();
    EXPECT_EQ(store_->StartFeedlink(QX_FEEDLINK_PATH, "C:\\Project\\proj.prj"), 0);
    return *store_;
  }
  // The passports joined and the polling started.
  TStations& StartedStore(const std::vector<const char*>& pids) {
    TStations& s = MakeStore();
    // Every passport is added before StartPollingGroups; adding one later needs a restart of the
    // polling.
    for (const char* pid : pids) EXPECT_EQ(s.AddPasspToPoll(Passp(pid)), 0) << pid;
    EXPECT_EQ(s.StartPollingGroups(), 0);
    return s;
  }

  // The process shows this value and quality for the passport from the next poll on.
  void SetAnalog(const char* pid, float value, uint8_t quall = 0, uint8_t qualh = 0) {
    TPasspState r = Passp(pid);
    r.Kind = PASSP_KIND_ANALOG;
    r.Value.Analog = value;
    r.QualLow = quall;
    r.QualHigh = qualh;
    standin_.SetPassport(r);
  }
  void SetDiscrete(const char* pid, bool on) {
    TPasspState r = Passp(pid);
    r.Kind = PASSP_KIND_DISCRETE;
    r.Value.Discrete = on ? 1 : 0;
    standin_.SetPassport(r);
  }

  std::vector<std::string> LogMessages() const {
    std::ifstream in(log_, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // Lines may end in CR LF; the '\r' is dropped, then a fixed 25-character prefix is cut from
      // lines at least that long before they are converted to UTF-8.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(rtl::Cp1251ToUtf8(line.size() >= 25 ? line.substr(25) : line));
    }
    return out;
  }

  struct Saved {
    bool value, quality, time;
    int32_t max_count, timeout, digits, period, current;
    std::string log;
  };
  Saved saved_{};
  std::filesystem::path log_;
  FeedlinkStandin standin_;
  std::unique_ptr<TStations> store_;
};

}  // namespace qxtest
