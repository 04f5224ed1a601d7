// Sessions, failure records and log-ins of the user-rights binding, on a fake clock and with the real
// rights library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Settings.h"
#include "Wardendll.h"
#include "rtl/codepage.h"
#include "support/warden_users.h"

namespace {

namespace fs = std::filesystem;

constexpr double kMinute = 1.0 / 1440;
constexpr double kMs = 1.0 / 86400000;
const double kStart = 46000.5;  // a fixed UTC instant

struct FakeClock {
  std::shared_ptr<double> now = std::make_shared<double>(kStart);
  TUtcClock clock() const {
    return [now = now] { return *now; };
  }
  void Advance(double days) const { *now += days; }
};

class WardenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    LifeTimeSess = 15;
    TimeLockSess = 10;
    MaxCountErr = 10;
    MaxCountIpVar = 255;
    binding_ = std::make_unique<TWardenDLL_SH>(clock_.clock());
  }
  void TearDown() override {
    binding_.reset();
    ResetSettings();
  }

  FakeClock clock_;
  std::unique_ptr<TWardenDLL_SH> binding_;
};

TEST_F(WardenTest, SessionIdleExactlyTheLifeTimeIsKeptOneMillisecondMoreExpires) {
  auto s = binding_->CreateSession("ivanov", "agent", "ip", "10.0.0.1");
  ASSERT_TRUE(s);
  clock_.Advance(15 * kMinute);
  EXPECT_TRUE(binding_->FindSession(s->SessionId, "agent", "ip", "10.0.0.1"));
  EXPECT_EQ(binding_->SessionCount(), 1);
  clock_.Advance(kMs);
  EXPECT_FALSE(binding_->FindSession(s->SessionId, "agent", "ip", "10.0.0.1"));
  EXPECT_EQ(binding_->SessionCount(), 0);
}

TEST_F(WardenTest, ZeroLifeTimeFindsASessionOnlyAtTheInstantOfItsLastAccess) {
  LifeTimeSess = 0;
  auto s = binding_->CreateSession("ivanov", "a", "", "r");
  ASSERT_TRUE(s);
  EXPECT_TRUE(binding_->FindSession(s->SessionId, "a", "", "r"));
  clock_.Advance(kMs);
  EXPECT_FALSE(binding_->FindSession(s->SessionId, "a", "", "r"));
}

TEST_F(WardenTest, TouchingASessionMovesItsExpiry) {
  auto old_one = binding_->CreateSession("a", "ua", "", "r");
  clock_.Advance(10 * kMinute);
  auto young = binding_->CreateSession("b", "ua", "", "r");
  clock_.Advance(1 * kMinute);
  ASSERT_TRUE(binding_->TouchSession(old_one->SessionId));
  clock_.Advance(14 * kMinute + kMs);  // young idle 15 min + 1 ms, old one 14 min + 1 ms
  EXPECT_TRUE(binding_->FindSession(old_one->SessionId, "ua", "", "r"));
  EXPECT_FALSE(binding_->FindSession(young->SessionId, "ua", "", "r"));
  // The list keeps the order of creation.
  auto all = binding_->Sessions();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].UserName, "a");
}

TEST_F(WardenTest, FindSessionNeedsEveryClientFieldAndTheExactId) {
  auto s = binding_->CreateSession("ivanov", "Mozilla", "192.168.1.5", "10.0.0.1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SessionId.size(), 38u);
  EXPECT_EQ(s->SessionId[0], '{');
  EXPECT_EQ(s->SessionId[15], '4');  // version-4 GUID
  EXPECT_EQ(s->SessionId, rtl::AnsiUpperCase(s->SessionId));
  struct Case {
    std::string id, agent, ip, remote;
    bool found;
  } cases[] = {
      {s->SessionId, "Mozilla", "192.168.1.5", "10.0.0.1", true},
      {s->SessionId, "Opera", "192.168.1.5", "10.0.0.1", false},
      {s->SessionId, "Mozilla", "192.168.1.6", "10.0.0.1", false},
      {s->SessionId, "Mozilla", "192.168.1.5", "10.0.0.2", false},
      {s->SessionId, "Mozilla", "", "10.0.0.1", false},
      {rtl::AnsiLowerCase(s->SessionId), "Mozilla", "192.168.1.5", "10.0.0.1", false},
      {"", "Mozilla", "192.168.1.5", "10.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(binding_->FindSession(c.id, c.agent, c.ip, c.remote).has_value(), c.found)
        << c.id << " " << c.agent << " " << c.ip << " " << c.remote;
}

TEST_F(WardenTest, SessionsCountByTheJoinedClientFields) {
  binding_->CreateSession("u1", "ua", "A", "BC");
  binding_->CreateSession("u2", "ua", "AB", "C");
  binding_->CreateSession("u3", "ua", "A", "BD");
  EXPECT_EQ(binding_->CountSessionsByAddress("ABC"), 2);
  EXPECT_EQ(binding_->CountSessionsByAddress("ABD"), 1);
  EXPECT_EQ(binding_->CountSessionsByAddress(""), 0);
  EXPECT_FALSE(binding_->CreateSession("", "ua", "", "x"));
  EXPECT_EQ(binding_->SessionCount(), 3);
  clock_.Advance(16 * kMinute);
  EXPECT_EQ(binding_->CountSessionsByAddress("ABC"), 0);
}

TEST_F(WardenTest, FailureRecordsOnePerPairDroppedAfterTheLockTime) {
  ASSERT_TRUE(binding_->CreateErrSess("u", "ua", "ip", "r"));
  EXPECT_FALSE(binding_->CreateErrSess("other", "ua2", "ip", "r"));
  EXPECT_TRUE(binding_->CreateErrSess("u", "ua", "ip", "r2"));
  auto found = binding_->FindErrSess("ip", "r");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->UserName, "u");
  EXPECT_EQ(found->Limit, 10);
  EXPECT_EQ(found->FailureCount, 0);
  EXPECT_FALSE(found->Locked());
  clock_.Advance(10 * kMinute);
  EXPECT_TRUE(binding_->FindErrSess("ip", "r"));
  clock_.Advance(kMs);
  EXPECT_FALSE(binding_->FindErrSess("ip", "r"));
  binding_->RemoveErrSess("ip", "r2");
  EXPECT_FALSE(binding_->FindErrSess("ip", "r2"));
}

TEST_F(WardenTest, WithoutTheLibraryALogInIsRefusedAndCounted) {
  EXPECT_EQ(binding_->LoadWardenDLL("/nonexistent/Warden.Dll", "/tmp/"), -3);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(binding_->LogIn("u", "p", false, "ua", "", "r").Status, 1) << i;
  EXPECT_EQ(binding_->LogIn("u", "p", false, "ua", "", "r").Status, 3);
  EXPECT_EQ(binding_->FindErrSess("", "r")->FailureCount, 11);
  EXPECT_EQ(binding_->SessionCount(), 0);
}

// The real rights library over a project folder with three users.
class WardenLibraryTest : public WardenTest {
 protected:
  void SetUp() override {
    WardenTest::SetUp();
    project_ = fs::temp_directory_path() / ("qx_warden_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(project_);
    fs::create_directories(project_);
    ASSERT_TRUE(qxtest::AddWardenUser(project_, "ivanov", "secret", "AC,DC"));
    ASSERT_TRUE(qxtest::AddWardenUser(project_, "Петров", "пароль", "DC"));
    ASSERT_TRUE(qxtest::AddWardenUser(project_, "guest", "guest", "-"));
  }
  void TearDown() override {
    WardenTest::TearDown();
    fs::remove_all(project_);
  }
  int32_t Load(const char* library = QX_WARDEN_PATH) {
    return binding_->LoadWardenDLL(rtl::Utf8ToCp1251(library), rtl::Utf8ToCp1251(project_.string() + "/"));
  }
  // The library's own record of the calls it got.
  std::string CallLog() const {
    void* lib = dlopen(QX_WARDEN_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return "(not loaded)";
    auto call_log = reinterpret_cast<int32_t (*)(char*, int32_t)>(dlsym(lib, "WardenCallLog"));
    std::string text(static_cast<size_t>(call_log(nullptr, 0)) + 1, '\0');
    call_log(text.data(), static_cast<int32_t>(text.size()));
    text.pop_back();
    dlclose(lib);
    return text;
  }
  // The library keeps no call log until a test switches it on: from here on, empty.
  void StartCallLog() const {
    void* lib = dlopen(QX_WARDEN_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto* keep = reinterpret_cast<void (*)(int32_t)>(dlsym(lib, "WardenKeepCallLog"));
    EXPECT_NE(keep, nullptr);
    if (keep) keep(1);
    reinterpret_cast<void (*)()>(dlsym(lib, "WardenClearCallLog"))();
    dlclose(lib);
  }
  TSession SessionOf(const TLoginResult& r, const std::string& agent = "ua", const std::string& ip = "ip",
                     const std::string& remote = "r") {
    auto s = binding_->FindSession(r.SessionId, agent, ip, remote);
    EXPECT_TRUE(s) << "no session for " << r.SessionId;
    return s.value_or(TSession{});
  }

  fs::path project_;
};

TEST_F(WardenLibraryTest, LoadResultsOfTheLibraryAndItsVariants) {
  EXPECT_EQ(Load(QX_WARDEN_NOENTRY_PATH), -2);
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "ip", "r").Status, 1);
  binding_ = std::make_unique<TWardenDLL_SH>(clock_.clock());
  EXPECT_EQ(Load(QX_WARDEN_INITFAILS_PATH), -1);
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "ip", "r").Status, 1);
  binding_ = std::make_unique<TWardenDLL_SH>(clock_.clock());
  EXPECT_EQ(Load(), 0);
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "ip", "r").Status, 0);
}

TEST_F(WardenLibraryTest, MalformedOrMissingUsersFileFailsTheInitialisation) {
  const fs::path users = project_ / "Warden" / "Users.txt";
  const std::string good = [&] {
    std::ifstream in(users);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;  // guest's line
  }();
  const std::string malformed[] = {
      "guest\tpbkdf2-sha256$1000$00ff\t-",                            // key part missing
      "guest\tmd5$1$00ff$" + std::string(64, '0') + "\t-",            // unknown scheme
      "guest\tpbkdf2-sha256$x$00ff$" + std::string(64, '0') + "\t-",  // iterations not a number
      "guest\tpbkdf2-sha256$1000$00ff$0011\t-",                       // key too short
      good + "\tAC",                                                  // a fourth field
      good.substr(0, good.rfind('\t')) + "\tXY",                      // unknown right
      good + "\n" + good,                                             // a user twice
  };
  for (const auto& text : malformed) {
    { std::ofstream(users, std::ios::trunc) << text << "\n"; }
    binding_ = std::make_unique<TWardenDLL_SH>(clock_.clock());
    EXPECT_EQ(Load(), -1) << text;
  }
  fs::remove(users);
  binding_ = std::make_unique<TWardenDLL_SH>(clock_.clock());
  EXPECT_EQ(Load(), -1);
}

TEST_F(WardenLibraryTest, EachSessionGetsItsUsersWriteRights) {
  ASSERT_EQ(Load(), 0);
  struct Case {
    std::string user, password;
    bool hash;
    int32_t ac, dc;
  } cases[] = {
      {"ivanov", "secret", false, 0, 0},
      // The name arrives converted to cp1251, the password as the client sent it, in cp1251 too.
      {rtl::Utf8ToCp1251("Петров"), rtl::Utf8ToCp1251("пароль"), false, 1, 0},
      {"guest", "guest", false, 1, 1},
      // The digest form: the MD5 hex of the password's bytes, in either letter case.
      {"ivanov", "5ebe2294ecd0e0f08eab7690d2a6ee69", true, 0, 0},
      {"guest", "084E0343A0486FF05530DF6C705C8BB4", true, 1, 1},
  };
  for (const auto& c : cases) {
    auto r = binding_->LogIn(c.user, c.password, c.hash, "ua", "ip", "r");
    ASSERT_EQ(r.Status, 0) << c.user;
    TSession s = SessionOf(r);
    EXPECT_EQ(s.UserName, c.user);
    EXPECT_EQ(s.RightAC, c.ac) << c.user;
    EXPECT_EQ(s.RightDC, c.dc) << c.user;
    EXPECT_EQ(s.CreateTime, kStart);
    EXPECT_EQ(s.LastAccessTime, kStart);
    EXPECT_EQ(s.LastChangeDataTime, 0);
  }
  // The digest of the password is no password of its own, nor the password a digest.
  EXPECT_EQ(binding_->LogIn("ivanov", "5ebe2294ecd0e0f08eab7690d2a6ee69", false, "ua", "ip", "r").Status, 1);
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", true, "ua", "ip", "r").Status, 1);
  EXPECT_EQ(binding_->LogIn("Ivanov", "secret", false, "ua", "ip", "r").Status, 1);
  EXPECT_EQ(binding_->LogIn(rtl::Utf8ToCp1251("Петров"), "пароль", false, "ua", "ip", "r").Status, 1);
  EXPECT_EQ(binding_->LogIn("", "", false, "ua", "ip", "r").Status, 1);
}

// A stand-in keeps no call log unless a test switches it on, and then only its newest lines, each cut:
// a line may carry a client's text.
TEST_F(WardenLibraryTest, TheCallLogIsKeptOnlyWhenSwitchedOnNewestLinesCut) {
  ASSERT_EQ(Load(), 0);
  void* lib = dlopen(QX_WARDEN_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto check_action =
      reinterpret_cast<int32_t (*)(int32_t, const char*, int32_t, int32_t)>(dlsym(lib, "CHECKACTION"));
  ASSERT_NE(check_action, nullptr);
  auto keep = reinterpret_cast<void (*)(int32_t)>(dlsym(lib, "WardenKeepCallLog"));
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(binding_->LogIn("ivanov", "wrong", false, "ua", "ip", "r").Status, 1);
  check_action(0, "AC", 0, 0);
  EXPECT_EQ(CallLog(), "");  // as loaded: nothing kept

  StartCallLog();
  const std::string long_action(100000, 'L');
  check_action(0, long_action.c_str(), 0, 0);
  const std::string cut = CallLog();
  EXPECT_EQ(cut.size(), 513u);
  EXPECT_TRUE(cut.starts_with("CHECKACTION LLL") && cut.ends_with("LLL\n"));

  StartCallLog();
  for (int i = 0; i <= 10000; ++i) check_action(0, ("A" + std::to_string(i)).c_str(), 0, 0);
  const std::string log = CallLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 10000);
  EXPECT_EQ(log.substr(0, log.find('\n')), "CHECKACTION A1");
  const std::string last = "CHECKACTION A10000\n";
  EXPECT_EQ(log.substr(log.size() - std::min(log.size(), last.size())), last);

  keep(0);
  check_action(0, "DC", 0, 0);
  EXPECT_EQ(CallLog(), log);
  dlclose(lib);
}

TEST_F(WardenLibraryTest, LockOutAfterMaxCountErrFailuresThenLiftedAfterTimeLockSess) {
  ASSERT_EQ(Load(), 0);
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(binding_->LogIn("ivanov", "wrong", false, "ua", "ip", "r").Status, 1) << i;
    clock_.Advance(kMinute);  // each failure moves the record's time
  }
  const double tenth_failure = *clock_.now - kMinute;
  StartCallLog();
  EXPECT_EQ(binding_->LogIn("ivanov", "wrong", false, "ua", "ip", "r").Status, 3);
  // Locked: the right password is asked of the library and still refused, a restore too.
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "ip", "r").Status, 3);
  EXPECT_EQ(CallLog(), "LOGIN ivanov\nLOGIN ivanov\n");
  auto other = binding_->LogIn("ivanov", "secret", false, "ua", "ip", "elsewhere");
  ASSERT_EQ(other.Status, 0);
  EXPECT_EQ(binding_->Restore(other.SessionId, "ua", "ip", "elsewhere").Status, 0);
  auto record = binding_->FindErrSess("ip", "r");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->FailureCount, 12);
  EXPECT_EQ(record->Time, tenth_failure);  // a locked record's time no longer moves

  *clock_.now = tenth_failure + 10 * kMinute;
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "ip", "r").Status, 3);
  *clock_.now = tenth_failure + 10 * kMinute + kMs;
  EXPECT_FALSE(binding_->FindErrSess("ip", "r"));
  EXPECT_EQ(binding_->LogIn("ivanov", "wrong", false, "ua", "ip", "r").Status, 1);
  EXPECT_EQ(binding_->FindErrSess("ip", "r")->FailureCount, 1);
}

TEST_F(WardenLibraryTest, SuccessClearsTheCountAndZeroLimitLocksAtOnce) {
  ASSERT_EQ(Load(), 0);
  for (int i = 0; i < 10; ++i) binding_->LogIn("ivanov", "wrong", false, "ua", "ip", "r");
  EXPECT_EQ(binding_->FindErrSess("ip", "r")->FailureCount, 10);
  EXPECT_FALSE(binding_->FindErrSess("ip", "r")->Locked());  // count equal to the limit
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "ip", "r").Status, 0);
  EXPECT_FALSE(binding_->FindErrSess("ip", "r"));
  EXPECT_EQ(binding_->LogIn("ivanov", "wrong", false, "ua", "ip", "r").Status, 1);
  EXPECT_EQ(binding_->FindErrSess("ip", "r")->FailureCount, 1);

  MaxCountErr = 0;
  EXPECT_EQ(binding_->LogIn("ivanov", "wrong", false, "ua", "ip", "fresh").Status, 3);
}

TEST_F(WardenLibraryTest, ClientSessionCapRefusesAndCountsAsAFailure) {
  ASSERT_EQ(Load(), 0);
  MaxCountIpVar = 2;
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "ip", "r").Status, 0);
  EXPECT_EQ(binding_->LogIn("guest", "guest", false, "ua", "ip", "r").Status, 0);
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "ip", "r").Status, 3);
  EXPECT_EQ(binding_->FindErrSess("ip", "r")->FailureCount, 1);
  // Another client of the same remote address is not capped.
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "ip2", "r").Status, 0);
  EXPECT_EQ(binding_->SessionCount(), 3);
}

TEST_F(WardenLibraryTest, RestoreRefreshesTheSessionOnlyForItsOwnClient) {
  ASSERT_EQ(Load(), 0);
  auto r = binding_->LogIn("ivanov", "secret", false, "ua", "ip", "r");
  ASSERT_EQ(r.Status, 0);
  clock_.Advance(5 * kMinute);
  EXPECT_EQ(binding_->Restore(r.SessionId, "other", "ip", "r").Status, 2);
  EXPECT_EQ(binding_->Restore(r.SessionId, "ua", "", "r").Status, 2);
  EXPECT_EQ(binding_->Restore("{garbage}", "ua", "ip", "r").Status, 2);
  EXPECT_EQ(SessionOf(r).LastAccessTime, kStart);  // lookups leave the time alone
  auto restored = binding_->Restore(r.SessionId, "ua", "ip", "r");
  EXPECT_EQ(restored.Status, 0);
  EXPECT_EQ(restored.UserName, "ivanov");
  EXPECT_EQ(SessionOf(r).LastAccessTime, kStart + 5 * kMinute);
  // A refused restore is no failure; a restore clears the client's unlocked failures.
  binding_->LogIn("ivanov", "wrong", false, "ua", "ip", "r");
  EXPECT_EQ(binding_->FindErrSess("ip", "r")->FailureCount, 1);
  EXPECT_EQ(binding_->Restore(r.SessionId, "ua", "ip", "r").Status, 0);
  EXPECT_FALSE(binding_->FindErrSess("ip", "r"));
}

// The library reads texts up to their first zero byte: a name or password holding a control character
// would log in as someone it is not. Such a log-in never reaches the library and counts as a failure.
TEST_F(WardenLibraryTest, ControlCharactersInNameOrPasswordAreRefusedBeforeTheLibrary) {
  ASSERT_EQ(Load(), 0);
  const std::string nul(1, '\0');
  struct Case {
    std::string user, password;
  } cases[] = {
      {"ivanov" + nul + "<b>admin", "secret"},
      {"ivanov", "secret" + nul + "junk"},
      {"ivanov" + nul, "secret"},
      {"ivanov", "secret\t"},
      {"\x1fivanov", "secret"},
      {"ivanov\r\n", "secret"},
  };
  int failures = 0;
  for (const auto& c : cases) {
    StartCallLog();
    EXPECT_EQ(binding_->LogIn(c.user, c.password, false, "ua", "ip", "r").Status, 1) << c.user;
    EXPECT_EQ(CallLog(), "") << c.user;
    auto record = binding_->FindErrSess("ip", "r");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->FailureCount, ++failures);
  }
  EXPECT_EQ(binding_->SessionCount(), 0);
  // The byte 0x7f and cp1251 letters are no control characters.
  EXPECT_EQ(binding_->LogIn("ivanov", "secret\x7f", false, "ua", "ip", "r").Status, 1);
  EXPECT_EQ(CallLog(), "LOGIN ivanov\n");
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "ip", "r").Status, 0);
}

// The client chooses its address field and user agent: a new one per guess must not start a new count.
TEST_F(WardenLibraryTest, GuessesWithANewClientFieldEachAreCountedPerUserAndAddress) {
  ASSERT_EQ(Load(), 0);
  for (int i = 1; i <= 30; ++i) {
    const int status =
        binding_->LogIn("ivanov", "wrong", false, "ua" + std::to_string(i), "ip" + std::to_string(i), "r")
            .Status;
    EXPECT_EQ(status, i <= 10 ? 1 : 3) << i;
  }
  // Locked for that user at that address, whatever the client field: also the right password.
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "fresh", "r").Status, 3);
  // The same user from another address, and another user from the same address, are not locked.
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "fresh", "r2").Status, 0);
  EXPECT_EQ(binding_->LogIn("guest", "guest", false, "ua", "other", "r").Status, 0);
  // Another user's log-in does not reset the count, on the same pair neither.
  EXPECT_EQ(binding_->LogIn("guest", "guest", false, "ua30", "ip30", "r").Status, 0);
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua30", "ip30", "r").Status, 3);

  // The lock lifts TimeLockSess minutes after the last counted failure.
  clock_.Advance(10 * kMinute + kMs);
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "ip", "r").Status, 0);
}

TEST_F(WardenLibraryTest, TheUsersOwnLogInResetsItsCountAnotherUsersDoesNot) {
  ASSERT_EQ(Load(), 0);
  for (int i = 1; i <= 10; ++i)
    EXPECT_EQ(binding_->LogIn("ivanov", "wrong", false, "ua", "ip" + std::to_string(i), "r").Status, 1);
  // Guest's log-in on a pair of ivanov's failures clears that pair's record, not ivanov's count.
  EXPECT_EQ(binding_->LogIn("guest", "guest", false, "ua", "ip10", "r").Status, 0);
  EXPECT_FALSE(binding_->FindErrSess("ip10", "r"));
  EXPECT_EQ(binding_->LogIn("ivanov", "wrong", false, "ua", "ip11", "r").Status, 3);

  clock_.Advance(10 * kMinute + kMs);
  for (int i = 1; i <= 10; ++i)
    binding_->LogIn("ivanov", "wrong", false, "ua", "ip" + std::to_string(i), "r");
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "ip", "r").Status, 0);
  EXPECT_EQ(binding_->LogIn("ivanov", "wrong", false, "ua", "ip12", "r").Status, 1);
}

// A failure record keeps at most 255 bytes of each text, and the records of one address and of all are
// bounded, the oldest giving way.
TEST_F(WardenTest, FailureRecordsAreBoundedInTextAndNumber) {
  const std::string long_ip(100000, 'i');
  EXPECT_EQ(binding_->LogIn(std::string(5000, 'u'), "p", false, std::string(5000, 'a'), long_ip, "r").Status,
            1);
  auto record = binding_->FindErrSess(long_ip, "r");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->UserName, std::string(255, 'u'));
  EXPECT_EQ(record->UserAgent, std::string(255, 'a'));
  EXPECT_EQ(record->IpVar, std::string(255, 'i'));
  EXPECT_EQ(record->FailureCount, 1);
  // A second failure of the same client finds its record again.
  binding_->LogIn("u", "p", false, "a", long_ip, "r");
  EXPECT_EQ(binding_->FindErrSess(long_ip, "r")->FailureCount, 2);

  for (int i = 0; i < 1000; ++i) binding_->CreateErrSess("u", "ua", "ip" + std::to_string(i), "r");
  EXPECT_FALSE(binding_->FindErrSess(long_ip, "r"));
  EXPECT_FALSE(binding_->FindErrSess("ip0", "r"));
  EXPECT_TRUE(binding_->FindErrSess("ip999", "r"));
  int kept = 0;
  for (int i = 0; i < 1000; ++i) kept += binding_->FindErrSess("ip" + std::to_string(i), "r") ? 1 : 0;
  EXPECT_EQ(kept, static_cast<int>(kMaxErrSessPerAddress));
  // Another address keeps its own.
  ASSERT_TRUE(binding_->CreateErrSess("u", "ua", "x", "r2"));
  EXPECT_TRUE(binding_->FindErrSess("x", "r2"));

  // Over all addresses.
  for (int i = 0; i < 10000; ++i) binding_->CreateErrSess("u", "ua", "x", "a" + std::to_string(i));
  EXPECT_FALSE(binding_->FindErrSess("x", "r2"));
  EXPECT_TRUE(binding_->FindErrSess("x", "a9999"));
  kept = 0;
  for (int i = 0; i < 10000; ++i) kept += binding_->FindErrSess("x", "a" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(kept, static_cast<int>(kMaxErrSess));

  // The failures counted per user name and address are bounded alike, and keep their texts cut.
  for (int i = 0; i < 1000; ++i) binding_->LogIn("user" + std::to_string(i), "p", false, "ua", "", "r3");
  kept = 0;
  for (int i = 0; i < 1000; ++i) kept += binding_->FindUserErrSess("user" + std::to_string(i), "r3") ? 1 : 0;
  EXPECT_EQ(kept, static_cast<int>(kMaxErrSessPerAddress));
  EXPECT_TRUE(binding_->FindUserErrSess("user999", "r3"));
  // A name over its bound never reaches the library, and so makes no record of a user at all.
  EXPECT_FALSE(binding_->FindUserErrSess(std::string(6000, 'u'), "r"));
}

// The bound on the failure records never lifts a lock: a user locked at an address stays locked however
// many other names fail there, for TimeLockSess minutes after its tenth failure.
TEST_F(WardenLibraryTest, OtherNamesFailingAtTheAddressDoNotPushALockOut) {
  ASSERT_EQ(Load(), 0);
  for (int i = 1; i <= 11; ++i) {
    EXPECT_EQ(binding_->LogIn("ivanov", "wrong", false, "ua", "ip" + std::to_string(i), "r").Status,
              i <= 10 ? 1 : 3);
    if (i == 10) clock_.Advance(kMinute);
  }
  const double tenth_failure = *clock_.now - kMinute;
  // Refused for the name's control character, without the library's slow refusal.
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(binding_->LogIn("x" + n + "\t", "p", false, "ua", "flood" + n, "r").Status, 1) << i;
  }
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "fresh", "r").Status, 3);
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "fresh", "r2").Status, 0);
  *clock_.now = tenth_failure + 10 * kMinute;
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "fresh", "r").Status, 3);
  *clock_.now = tenth_failure + 10 * kMinute + kMs;
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "fresh", "r").Status, 0);
}

// When every record an address may hold is a lock, the address itself is locked: a new name, or a new
// client address field, would otherwise go uncounted. Another address is not; the lock ends when the
// first of them expires.
TEST_F(WardenLibraryTest, AnAddressWhoseRecordsAreAllLocksIsLockedUntilOneExpires) {
  ASSERT_EQ(Load(), 0);
  MaxCountErr = 0;  // each first failure locks
  for (size_t i = 0; i < kMaxErrSessPerAddress; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(binding_->LogIn("x" + n + "\t", "p", false, "ua", "ip" + n, "r").Status, 3) << i;
    if (i == 0) clock_.Advance(kMinute);
  }
  const double first_lock = kStart;
  EXPECT_EQ(binding_->LogIn("guest", "guest", false, "ua", "new", "r").Status, 3);
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "ip0", "r").Status, 3);
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "new", "r2").Status, 0);
  auto other = binding_->LogIn("guest", "guest", false, "ua", "ip", "r3");
  ASSERT_EQ(other.Status, 0);
  *clock_.now = first_lock + 10 * kMinute;
  EXPECT_EQ(binding_->LogIn("ivanov", "secret", false, "ua", "new", "r").Status, 3);
  // Once the first lock expires the address is free again, for a user and client field with no lock there
  // of their own (ivanov's refusals above were counted for ivanov).
  *clock_.now = first_lock + 10 * kMinute + kMs;
  EXPECT_EQ(binding_->LogIn(rtl::Utf8ToCp1251("Петров"), rtl::Utf8ToCp1251("пароль"), false, "ua", "own", "r")
                .Status,
            0);
}

// A log-in whose texts pass their bounds is refused before the library, counted like a wrong password,
// and its record keeps the texts cut; at the bound it is asked as any other.
TEST_F(WardenLibraryTest, OverLongNamePasswordClientFieldOrAgentIsRefusedAndCounted) {
  ASSERT_EQ(Load(), 0);
  struct Case {
    std::string user, password, agent, ip;
    bool asked;  // reaches the library
  } cases[] = {
      {std::string(255, 'u'), "p", "ua", "ip", true},
      {std::string(256, 'u'), "p", "ua", "ip", false},
      {"ivanov", std::string(255, 'p'), "ua", "ip", true},
      {"ivanov", std::string(256, 'p'), "ua", "ip", false},
      {"ivanov", "secret", std::string(1025, 'a'), "ip", false},
      {"ivanov", "secret", "ua", std::string(1025, 'i'), false},
      {"ivanov", "secret", "ua", std::string(1 << 20, 'i'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.user.size()) + "/" + std::to_string(c.password.size()) + "/" +
                 std::to_string(c.agent.size()) + "/" + std::to_string(c.ip.size()));
    binding_->RemoveErrSess(c.ip, "r");
    binding_->RemoveUserErrSess(c.user, "r");
    StartCallLog();
    const TLoginResult r = binding_->LogIn(c.user, c.password, false, c.agent, c.ip, "r");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(CallLog().empty(), !c.asked);
    const auto record = binding_->FindErrSess(c.ip, "r");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->FailureCount, 1);
    EXPECT_EQ(record->UserName, c.user.substr(0, 255));
    EXPECT_EQ(record->UserAgent, c.agent.substr(0, 255));
    EXPECT_EQ(record->IpVar, c.ip.substr(0, 255));
  }
  EXPECT_EQ(binding_->SessionCount(), 0);
  // A client field and an agent of 1 KiB log in, and their session keeps them.
  const std::string agent(1024, 'a'), ip(1024, 'i');
  const TLoginResult ok = binding_->LogIn("ivanov", "secret", false, agent, ip, "r");
  ASSERT_EQ(ok.Status, 0);
  EXPECT_EQ(SessionOf(ok, agent, ip, "r").IpVar, ip);
}

// Past the overall bound the oldest record gives way, a lock too: records of other addresses never lock out
// a fresh one. An address's own locks still hold it, and one holding locks only is locked out.
TEST_F(WardenTest, FilledWithLocksTheRecordsStillCountAFreshAddressAndTheOldestLockGivesWay) {
  MaxCountErr = 0;  // each first failure locks
  const size_t addresses = kMaxErrSess / kMaxErrSessPerAddress;
  for (size_t a = 0; a < addresses; ++a)
    for (size_t u = 0; u < kMaxErrSessPerAddress; ++u)
      EXPECT_EQ(
          binding_->LogIn("u" + std::to_string(u), "p", false, "ua", "", "a" + std::to_string(a)).Status, 3);
  EXPECT_TRUE(binding_->TakePushedLocks().empty());
  ASSERT_TRUE(binding_->FindUserErrSess("u0", "a0"));
  MaxCountErr = 10;
  const TLoginResult fresh = binding_->LogIn("u", "p", false, "ua", "", "new");
  EXPECT_EQ(fresh.Status, 1);
  ASSERT_TRUE(binding_->FindUserErrSess("u", "new"));
  EXPECT_EQ(binding_->FindUserErrSess("u", "new")->FailureCount, 1);
  // The oldest lock made the room, and only it.
  EXPECT_FALSE(binding_->FindUserErrSess("u0", "a0"));
  EXPECT_TRUE(binding_->FindUserErrSess("u1", "a0"));
  EXPECT_EQ(binding_->LogIn("u1", "p", false, "ua", "x", "a0").Status, 3);
  // An address of locks only stays locked out, for a name it never tried too.
  EXPECT_EQ(binding_->LogIn("zz", "p", false, "ua", "x", "a" + std::to_string(addresses - 1)).Status, 3);
}

// A guess refused before the library (a name holding a control character, or over-long) names no user
// that could log in: it makes no record of a user, so such cheap guesses cannot fill those records with
// locks. The client's own record counts it as before.
TEST_F(WardenLibraryTest, AGuessRefusedBeforeTheLibraryMakesNoRecordOfAUser) {
  ASSERT_EQ(Load(), 0);
  MaxCountErr = 0;
  for (const std::string& name : {std::string("x\t"), std::string("ivanov\n"), std::string(256, 'u')}) {
    EXPECT_EQ(binding_->LogIn(name, "p", false, "ua", "ip", "r").Status, 3);
    EXPECT_FALSE(binding_->FindUserErrSess(name, "r")) << name.size();
    binding_->RemoveErrSess("ip", "r");
  }
  EXPECT_EQ(binding_->LogIn("ivanov", "p\t", false, "ua", "ip2", "r").Status, 3);
  EXPECT_FALSE(binding_->FindUserErrSess("ivanov", "r"));
  EXPECT_EQ(binding_->FindErrSess("ip2", "r")->FailureCount, 1);
  // The library's refusal does make it.
  EXPECT_EQ(binding_->LogIn("ivanov", "wrong", false, "ua", "ip3", "r").Status, 3);
  EXPECT_TRUE(binding_->FindUserErrSess("ivanov", "r"));
}

// How long a refusal takes must not tell whether the name exists: the library derives one key of the same
// iterations for a known and an unknown name, whatever form the password has.
TEST_F(WardenLibraryTest, AKnownAndAnUnknownNameCostTheSameWorkInEveryMode) {
  ASSERT_EQ(Load(), 0);
  void* lib = dlopen(QX_WARDEN_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto spent = reinterpret_cast<uint64_t (*)()>(dlsym(lib, "WardenIterationsSpent"));
  dlclose(lib);
  ASSERT_NE(spent, nullptr);
  struct Case {
    const char* mode;
    std::string password;
    bool hash;
  } cases[] = {
      {"plain", "wrong", false},
      {"digest", "0123456789abcdef0123456789abcdef", true},
      {"digest of another length", "0123456789abcdef", true},
      {"digest with a non-hex digit", "0123456789abcdef0123456789abcdeZ", true},
      {"empty digest", "", true},
  };
  for (const auto& c : cases) {
    uint64_t cost[2];
    const char* names[] = {"ivanov", "nobody"};
    for (int n = 0; n < 2; ++n) {
      const uint64_t before = spent();
      EXPECT_EQ(binding_->LogIn(names[n], c.password, c.hash, "ua", "ip", std::string("r-") + c.mode).Status,
                1);
      cost[n] = spent() - before;
    }
    EXPECT_GT(cost[0], 0u) << c.mode;
    EXPECT_EQ(cost[0], cost[1]) << c.mode;
  }
}

TEST_F(WardenLibraryTest, UsersAddedWhileRunningLogInWithoutARestart) {
  ASSERT_EQ(Load(), 0);
  EXPECT_EQ(binding_->LogIn("sidorov", "pw", false, "ua", "ip", "r").Status, 1);
  ASSERT_TRUE(qxtest::AddWardenUser(project_, "sidorov", "pw", "AC"));
  auto r = binding_->LogIn("sidorov", "pw", false, "ua", "ip", "r");
  ASSERT_EQ(r.Status, 0);
  EXPECT_EQ(SessionOf(r).RightAC, 0);
  EXPECT_EQ(SessionOf(r).RightDC, 1);
}

}  // namespace
