// The history stand-in's conversion of local times to UTC, in a zone with summer time: the same local time
// gives the same instant whatever the process converted before, also in the hours the clock repeats or
// skips.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "histrel_api.h"

namespace {

constexpr double kUnixEpochDays = 25569.0;

double DateTime(int y, int mo, int d, int h, int mi) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return static_cast<double>(timegm(&tm)) / 86400.0 + kUnixEpochDays;
}

class HistrelZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    handle_ = ::dlopen(QX_HISTREL_PATH, RTLD_NOW);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    to_utc_ = reinterpret_cast<THistTimeConvert*>(::dlsym(handle_, "LOCALTIMETOUTC"));
    ASSERT_NE(to_utc_, nullptr);
  }
  void TearDown() override {
    if (handle_) ::dlclose(handle_);
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // Minutes between the converted instant and the expected one.
  double MinutesOff(double local, double expected_utc) const {
    return std::round((to_utc_(local) - expected_utc) * 1440.0);
  }

  std::optional<std::string> saved_tz_;
  void* handle_ = nullptr;
  THistTimeConvert* to_utc_ = nullptr;
};

TEST_F(HistrelZone, LocalToUtcDependsOnlyOnItsInput) {
  struct Case {
    const char* what;
    double local, utc;
  };
  // 2026: summer time from 8 March 02:00 (clocks to 03:00) to 1 November 02:00 (clocks back to 01:00).
  const Case cases[] = {
      {"winter", DateTime(2026, 1, 15, 12, 0), DateTime(2026, 1, 15, 17, 0)},
      {"summer", DateTime(2026, 7, 15, 12, 0), DateTime(2026, 7, 15, 16, 0)},
      // The repeated hour: its first occurrence, in summer time.
      {"repeated hour", DateTime(2026, 11, 1, 1, 30), DateTime(2026, 11, 1, 5, 30)},
      {"repeated hour's start", DateTime(2026, 11, 1, 1, 0), DateTime(2026, 11, 1, 5, 0)},
      {"after the repeated hour", DateTime(2026, 11, 1, 2, 0), DateTime(2026, 11, 1, 7, 0)},
      {"before the repeated hour", DateTime(2026, 11, 1, 0, 59), DateTime(2026, 11, 1, 4, 59)},
      // The skipped hour, read in standard time: the instant the clock reached as 03:30.
      {"skipped hour", DateTime(2026, 3, 8, 2, 30), DateTime(2026, 3, 8, 7, 30)},
      {"after the skipped hour", DateTime(2026, 3, 8, 3, 0), DateTime(2026, 3, 8, 7, 0)},
  };
  // Each case after each other case (and after itself): a conversion must not steer the next.
  for (const Case& before : cases) {
    for (const Case& c : cases) {
      (void)to_utc_(before.local);
      EXPECT_EQ(MinutesOff(c.local, c.utc), 0) << c.what << " after " << before.what;
    }
  }
}

}  // namespace
