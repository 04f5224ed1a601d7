// Pulse writes through the web host with the live stand-ins: only a pulse holds a thread for its delay, so
// only pulses are bounded.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/extension_site.h"

namespace {

using qxtest::ExtensionSite;
using qxtest::Get;

class PulseWritesSite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site_.AddLiveStandIns());
    site_.WriteSettings(site_.Settings());
    site_.StartHost();
  }
  std::string LogIn(const std::string& ipvar) {
    const auto r = Get(site_.url("/auth") + "?COM=AUTH&USER=ivanov&PASS=pw&IPVAR=" + ipvar);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.body, m, std::regex("newsessid=\"([^\"]+)\""))) << r.body;
    return "SESSID=" + qxtest::UrlEncode(m[1].str()) + "&IPVAR=" + ipvar;
  }
  // The write answer's val, or 9999 without one.
  int Write(const std::string& session, const std::string& seq, const std::string& val,
            const std::string& atime) {
    const auto r = Get(site_.url("/setparamvalatime") + "?" + session + "&PID=1%3A1%3A0%3A1&SEQ=" + seq +
                       "&VAL=" + val + "&RANGE=0&ATIME=" + atime);
    std::smatch m;
    return std::regex_search(r.body, m, std::regex("^<status val=\"(-?\\d+)\"")) ? std::stoi(m[1]) : 9999;
  }

  ExtensionSite site_;
};

TEST_F(PulseWritesSite, OneTimeWritesAreAnsweredBesideAFullPulseShare) {
  const std::string own = LogIn("a");
  const std::string other = LogIn("b");  // the same user, no pulse of its own
  for (int i = 0; i < 64; ++i) ASSERT_EQ(Write(own, "puls", "1", "600000"), 0) << i;
  // The share is full for a pulse of the session and of the user's other session.
  EXPECT_EQ(Write(own, "puls", "1", "600000"), -1);
  EXPECT_EQ(Write(other, "puls", "1", "600000"), -1);
  // Any other sequence writes once, whatever ATIME says, and is answered as ever.
  for (const char* seq : {"once", "ONCE", "x"}) {
    EXPECT_EQ(Write(own, seq, "7", "600000"), 0) << seq;
    EXPECT_EQ(Write(other, seq, "8", "0"), 0) << seq;
  }
}

}  // namespace
