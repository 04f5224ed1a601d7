// The log-in action through the web host, with the real rights library in the programs folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Md5unit.h"
#include "Textcodecs.h"
#include "rtl/codepage.h"
#include "support/extension_site.h"
#include "support/share_load.h"
#include "support/warden_users.h"

namespace {

using qxtest::ExtensionSite;
using qxtest::Get;
using qxtest::HttpResult;
using qxtest::Post;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Auth {
  int status = -1;
  std::string msg, newsessid, stime;
  int stzone = 9999;
};

// The auth element of a "/auth" answer; status -1 when the answer is not the log-in answer.
Auth ParseAuth(const std::string& body) {
  static const std::regex form(
      "<result><auth status=\"(\\d+)\" msg=\"([^\"]*)\" newsessid=\"([^\"]*)\" "
      "stime=\"(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3})\" stzone=\"(-?\\d+)\"></auth></result>");
  std::smatch m;
  Auth a;
  if (!std::regex_match(body, m, form)) return a;
  a.status = std::stoi(m[1]);
  a.msg = m[2];
  a.newsessid = m[3];
  a.stime = m[4];
  a.stzone = std::stoi(m[5]);
  return a;
}

// VmRSS of a process in bytes: what it holds now.
uint64_t ResidentMemory(pid_t pid) {
  const std::string status = qxtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 6)) * 1024;
}

const std::string kWrong = "Неверное имя пользователя или пароль, попробуйте еще раз";
const std::string kNotRestored = "не удалось восстановить предыдущую сессию";
const std::string kLocked = "Превышено количество попыток ввода пароля, повторите позже";
const std::string kMissing = "ошибка авторизации";

class AuthTest : public ::testing::Test {
 protected:
  void Start(const std::string& extra_options = "", const char* library = QX_WARDEN_PATH,
             const std::map<std::string, std::string>& env = {},
             const std::vector<std::string>& server_lines = {}) {
    fs::copy_file(library, site_.bin_dir() / "Warden.Dll", fs::copy_options::overwrite_existing);
    const fs::path project = site_.dir() / "project";
    ASSERT_TRUE(qxtest::AddWardenUser(project, "operator", "s3cret pw", "AC,DC"));
    ASSERT_TRUE(qxtest::AddWardenUser(project, "Иванов", "пароль", "DC"));
    std::string settings = site_.Settings();
    settings.replace(settings.find("[options]\r\n") + 11, 0, extra_options);
    site_.WriteSettings(settings);
    site_.StartHost(env, server_lines);
  }
  HttpResult Call(const std::string& query, const qxtest::Headers& headers = {}) {
    return Get(site_.url("/auth") + "?" + query, headers);
  }
  Auth LogIn(const std::string& user, const std::string& pass, const std::string& ip = "",
             const qxtest::Headers& headers = {}) {
    return ParseAuth(
        Call("COM=AUTH&USER=" + qxtest::UrlEncode(user) + "&PASS=" + qxtest::UrlEncode(pass) + "&IPVAR=" + ip,
             headers)
            .body);
  }

  ExtensionSite site_;
};

TEST_F(AuthTest, StatusTable) {
  Start();
  // Accepted: a fresh id, Base64 of a braced upper-case GUID, 52 characters.
  auto r = Call("COM=AUTH&USER=operator&PASS=s3cret%20pw&IPVAR=10.1.1.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/xml; charset=utf-8");
  Auth a = ParseAuth(r.body);
  ASSERT_EQ(a.status, 0) << r.body;
  EXPECT_EQ(a.msg, "OK");
  ASSERT_EQ(a.newsessid.size(), 52u);
  const std::string id = Base64Decode(a.newsessid);
  EXPECT_TRUE(std::regex_match(
      id, std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}")))
      << id;

  // Restore: the client's own SESSID comes back.
  const std::string sessid = qxtest::UrlEncode(a.newsessid);
  Auth b = ParseAuth(Call("COM=&SESSID=" + sessid + "&IPVAR=10.1.1.1").body);
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(b.msg, "");
  EXPECT_EQ(b.newsessid, a.newsessid);
  // Another user agent, client address field, or none: not restored.
  EXPECT_EQ(ParseAuth(Call("COM=x&SESSID=" + sessid + "&IPVAR=10.1.1.1", {{"User-Agent", "other"}}).body).msg,
            kNotRestored);
  EXPECT_EQ(ParseAuth(Call("COM=x&SESSID=" + sessid + "&IPVAR=10.1.1.2").body).status, 2);
  EXPECT_EQ(ParseAuth(Call("COM=x&SESSID=" + sessid).body).status, 2);

  struct Case {
    std::string query;
    int status;
    std::string msg;
  } cases[] = {
      // The name in UTF-8, the password in cp1251, as clients send them.
      {"COM=auth&USER=%D0%98%D0%B2%D0%B0%D0%BD%D0%BE%D0%B2&PASS=%EF%E0%F0%EE%EB%FC", 0, "OK"},
      {"COM=auth&USER=%D0%98%D0%B2%D0%B0%D0%BD%D0%BE%D0%B2&PASS=%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C", 1,
       kWrong},
      {"COM=AUTH&USER=operator", 1, kMissing},
      {"COM=AUTH&PASS=x", 1, kMissing},
      {"COM=", 1, kMissing},  // restore without SESSID
      {"COM=AUTH&USER=operator&PASS=wrong", 1, kWrong},
      {"COM=AUTH&USER=OPERATOR&PASS=s3cret%20pw", 1, kWrong},
      {"COM=AUTH&USER=&PASS=", 1, kWrong},
      // The digest form of the password.
      {"COM=AUTH&USER=operator&HASH=1&PASS=" + Md5Hex("s3cret pw"), 0, "OK"},
      {"COM=AUTH&USER=operator&HASH=abc&PASS=s3cret%20pw", 0, "OK"},  // HASH not a number: clear password
  };
  for (const auto& c : cases) {
    Auth got = ParseAuth(Call(c.query).body);
    EXPECT_EQ(got.status, c.status) << c.query;
    EXPECT_EQ(got.msg, c.msg) << c.query;
    if (c.status != 0) {
      EXPECT_EQ(got.newsessid, "") << c.query;
    }
  }

  // No COM, or nothing at all: no answer.
  for (const std::string query : {"USER=operator&PASS=s3cret%20pw", ""}) {
    auto none = Call(query);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "") << query;
  }
}

TEST_F(AuthTest, AFieldSentOnlyInTheBodyServesTheRestore) {
  Start();
  auto r = Post(site_.url("/auth"), "COM=AUTH&USER=operator&PASS=s3cret+pw&IPVAR=172.16.0.9",
                "application/x-www-form-urlencoded");
  Auth a = ParseAuth(r.body);
  ASSERT_EQ(a.status, 0) << r.body;
  EXPECT_EQ(
      ParseAuth(Call("COM=&SESSID=" + qxtest::UrlEncode(a.newsessid) + "&IPVAR=172.16.0.9").body).status, 0);
}

TEST_F(AuthTest, LockOutAfterTheLimitAlsoForTheRightPassword) {
  Start("MaxCountErr=3\r\nTimeLockSess=10\r\n");
  auto ok = LogIn("operator", "s3cret pw", "lock");
  ASSERT_EQ(ok.status, 0);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(LogIn("operator", "bad", "lock").status, 1) << i;
  Auth locked = LogIn("operator", "bad", "lock");
  EXPECT_EQ(locked.status, 3);
  EXPECT_EQ(locked.msg, kLocked);
  EXPECT_EQ(LogIn("operator", "s3cret pw", "lock").status, 3);
  EXPECT_EQ(ParseAuth(Call("COM=&SESSID=" + qxtest::UrlEncode(ok.newsessid) + "&IPVAR=lock").body).status, 2);
  // Another client address field does not free the user at this address; another user is not locked.
  EXPECT_EQ(LogIn("operator", "s3cret pw", "free").status, 3);
  EXPECT_EQ(LogIn("Иванов", rtl::Utf8ToCp1251("пароль"), "free").status, 0);
}

// The rights library reads texts up to their first zero byte; the session would keep the whole name.
TEST_F(AuthTest, ANulOrControlCharacterInNameOrPasswordIsRefused) {
  Start();
  for (const std::string query :
       {"USER=operator%00%3Cb%3Eadmin&PASS=s3cret%20pw", "USER=operator&PASS=s3cret%20pw%00junk",
        "USER=operator%0A&PASS=s3cret%20pw", "USER=operator&PASS=s3cret%20pw%1F"}) {
    Auth a = ParseAuth(Call("COM=AUTH&" + query + "&IPVAR=nul").body);
    EXPECT_EQ(a.status, 1) << query;
    EXPECT_EQ(a.msg, kWrong) << query;
    EXPECT_EQ(a.newsessid, "") << query;
  }
  EXPECT_EQ(LogIn("operator", "s3cret pw", "nul").status, 0);
}

// The client field is the client's to choose; behind a trusted proxy the forwarded address is the client's.
TEST_F(AuthTest, GuessesWithANewClientFieldEachStillLockTheUserAtThatAddress) {
  Start("MaxCountErr=10\r\nTimeLockSess=10\r\n", QX_WARDEN_PATH, {}, {"TrustedProxies=127.0.0.1"});
  const qxtest::Headers guesser = {{"X-Forwarded-For", "203.0.113.5"}};
  for (int i = 1; i <= 30; ++i) {
    const Auth a = LogIn("operator", "guess" + std::to_string(i), "ip" + std::to_string(i),
                         {{"X-Forwarded-For", "203.0.113.5"}, {"User-Agent", "agent" + std::to_string(i)}});
    EXPECT_EQ(a.status, i <= 10 ? 1 : 3) << i;
    EXPECT_EQ(a.msg, i <= 10 ? kWrong : kLocked) << i;
  }
  EXPECT_EQ(LogIn("operator", "s3cret pw", "brand-new", guesser).status, 3);
  // The right user from another address, and another user from that address, are not locked.
  EXPECT_EQ(LogIn("operator", "s3cret pw", "brand-new", {{"X-Forwarded-For", "203.0.113.6"}}).status, 0);
  EXPECT_EQ(LogIn("Иванов", rtl::Utf8ToCp1251("пароль"), "brand-new", guesser).status, 0);
}

// Other names failing at an address must not push a user's lock out of the bounded records.
TEST_F(AuthTest, ALockedUserStaysLockedWhateverElseTheAddressTries) {
  Start("MaxCountErr=10\r\nTimeLockSess=10\r\n", QX_WARDEN_PATH, {}, {"TrustedProxies=127.0.0.1"});
  const qxtest::Headers a = {{"X-Forwarded-For", "203.0.113.5"}};
  for (int i = 1; i <= 11; ++i)
    EXPECT_EQ(LogIn("operator", "guess" + std::to_string(i), "lock" + std::to_string(i), a).status,
              i <= 10 ? 1 : 3);
  // The names carry a control character, so that they are refused without the library's slow refusal.
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(LogIn("x" + n + "\t", "p", "flood" + n, a).status, 1) << i;
  }
  EXPECT_EQ(LogIn("operator", "s3cret pw", "fresh", a).status, 3);
  EXPECT_EQ(LogIn("operator", "s3cret pw", "fresh", {{"X-Forwarded-For", "203.0.113.6"}}).status, 0);
}

// Cheap guesses from many addresses (names the library never sees, each locking at once) fill every
// failure record with a lock: a right log-in from an address that never failed is still let in, while
// each flooding address stays locked.
TEST_F(AuthTest, RecordsFilledWithLocksByOtherAddressesDoNotRefuseAFreshOne) {
  Start("MaxCountErr=0\r\nTimeLockSess=10\r\n", QX_WARDEN_PATH, {}, {"TrustedProxies=127.0.0.1"});
  constexpr int kAddresses = 64, kNames = 64, kThreads = 8;
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int a = t; a < kAddresses; a += kThreads)
        for (int n = 0; n < kNames; ++n) {
          const std::string id = std::to_string(a) + "-" + std::to_string(n);
          const qxtest::Headers from = {{"X-Forwarded-For", "198.51.100." + std::to_string(a)}};
          if (LogIn("x" + id + "\t", "p", "ip" + id, from).status != 3) ++unexpected;
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  const Auth fresh = LogIn("operator", "s3cret pw", "fresh", {{"X-Forwarded-For", "203.0.113.77"}});
  EXPECT_EQ(fresh.status, 0) << fresh.msg;
  // Its session is restored too; a flooding address is still locked out.
  EXPECT_EQ(ParseAuth(Call("COM=&SESSID=" + qxtest::UrlEncode(fresh.newsessid) + "&IPVAR=fresh",
                           {{"X-Forwarded-For", "203.0.113.77"}})
                          .body)
                .status,
            0);
  EXPECT_EQ(LogIn("operator", "s3cret pw", "new", {{"X-Forwarded-For", "198.51.100.5"}}).status, 3);
}

// The rights library's LOGIN lines, as the stand-in wrote them to its file: microseconds and user name.
std::vector<std::pair<int64_t, std::string>> LoginLines(const fs::path& file) {
  std::vector<std::pair<int64_t, std::string>> lines;
  std::istringstream in(qxtest::ReadFile(file));
  std::string line;
  while (std::getline(in, line)) {
    const size_t blank = line.find(" LOGIN ");
    if (blank != std::string::npos)
      lines.emplace_back(std::stoll(line.substr(0, blank)), line.substr(blank + 7));
  }
  return lines;
}

// The library checks one log-in at a time. While some addresses keep several wrong log-ins each waiting,
// another address's log-in is checked after at most one of each of them (not after all that wait), and a
// log-in whose client left before its turn is not checked at all.
TEST_F(AuthTest, WaitingLogInsAreServedInTurnBetweenAddressesAndALeftOneIsNotChecked) {
  const fs::path calls = site_.dir() / "warden_calls.log";
  Start("MaxCountErr=1000\r\n", QX_WARDEN_PATH, {{"WARDEN_CALL_LOG", calls.string()}});
  ASSERT_TRUE(qxtest::AddWardenUser(site_.dir() / "project", "fresh", "fresh pw", "-"));
  constexpr int kAddresses = 4, kConnections = 6;
  const uint16_t port = site_.host().port();
  const std::string wrong = "/scada/Quintrel.dll/auth?COM=AUTH&USER=operator&PASS=wrong";
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int a = 0; a < kAddresses; ++a)
    for (int c = 0; c < kConnections; ++c)
      flood.emplace_back([&, a] {
        while (!stop) qxtest::RawGet(port, "127.0.0." + std::to_string(10 + a), wrong, 60s, &stop);
      });
  struct Stop {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Stop() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } stop_flood{stop, flood};
  // Every flooding connection has had its turn once: each has one waiting now.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (LoginLines(calls).size() < 2 * kAddresses * kConnections && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_GE(LoginLines(calls).size(), 2u * kAddresses * kConnections) << "no call log of the library";

  // Log-ins that leave after 50 ms, long before their turn could come behind the others.
  for (int i = 0; i < 4; ++i)
    qxtest::RawGet(port, "127.0.0.30", "/scada/Quintrel.dll/auth?COM=AUTH&USER=left&PASS=x", 50ms);
  const size_t before = LoginLines(calls).size();
  const qxtest::RawAnswer right =
      qxtest::RawGet(port, "127.0.0.31", "/scada/Quintrel.dll/auth?COM=AUTH&USER=fresh&PASS=fresh%20pw", 60s);
  EXPECT_NE(right.body.find("status=\"0\""), std::string::npos) << right.status << " " << right.body;
  // Within an address log-ins keep their order: once a later one of the left ones' address is answered,
  // all their turns have come.
  stop = true;
  for (auto& t : flood) t.join();
  flood.clear();
  EXPECT_NE(
      qxtest::RawGet(port, "127.0.0.30", "/scada/Quintrel.dll/auth?COM=AUTH&USER=last&PASS=x", 60s).status,
      0);
  const auto lines = LoginLines(calls);
  size_t ahead = 0;
  int left = 0;
  for (size_t i = before; i < lines.size() && lines[i].second != "fresh"; ++i) ++ahead;
  for (const auto& l : lines) left += l.second == "left" ? 1 : 0;
  // One check in progress and one of each flooding address; a queue in arrival order puts all the
  // waiting ones (some 24) ahead.
  EXPECT_LE(ahead, static_cast<size_t>(kAddresses + 2));
  EXPECT_EQ(left, 0);
  if (before < lines.size() && before + ahead < lines.size())
    std::printf("[ note ] %zu checks ahead of the fresh address's log-in, %.0f ms after the first of them\n",
                ahead, (lines[before + ahead].first - lines[before].first) / 1000.0);
}

// Behind a proxy that adds a line of its own, the client's own line must not choose its address.
TEST_F(AuthTest, TheForwardedAddressIsTheLastEntryOfAllItsLines) {
  Start("MaxCountErr=10\r\nTimeLockSess=10\r\n", QX_WARDEN_PATH, {}, {"TrustedProxies=127.0.0.1"});
  const qxtest::Headers two_lines = {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "5.5.5.5"}};
  for (int i = 1; i <= 10; ++i)
    EXPECT_EQ(LogIn("operator", "bad", "p", {{"X-Forwarded-For", "5.5.5.5"}}).status, 1) << i;
  // The eleventh failure is 5.5.5.5's, which locks it, also for the right password.
  EXPECT_EQ(LogIn("operator", "bad", "p", two_lines).status, 3);
  EXPECT_EQ(LogIn("operator", "s3cret pw", "p", two_lines).status, 3);
  EXPECT_EQ(LogIn("operator", "s3cret pw", "p", {{"X-Forwarded-For", "6.6.6.6"}}).status, 0);
}

// No text a client sends is kept at its size: huge fields in refused or would-be log-ins leave the host's
// resident memory where it was.
TEST_F(AuthTest, FloodsOfHugeFieldsLeaveTheHostsMemoryAlone) {
  std::map<std::string, std::string> env;
  int user_flood = 1000, ip_flood = 600;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer holds freed memory back for a while; here the host's own holding is measured. Its
  // parsing of a megabyte is slow: a tenth of each flood still grows an unbounded host by 100 MB.
  const char* options = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(options ? options : "") + ":quarantine_size_mb=1";
  user_flood /= 10;
  ip_flood /= 10;
#endif
  Start("", QX_WARDEN_PATH, env);
  ASSERT_TRUE(qxtest::AddWardenUser(site_.dir() / "project", "guest", "guest", "-"));
  const auto post = [&](const std::string& body) {
    return ParseAuth(Post(site_.url("/auth"), body, "application/x-www-form-urlencoded").body).status;
  };
  // Each body just fits the host's default limit of 1 MiB.
  const std::string huge(1048576 - 64, 'u');
  ASSERT_EQ(post("COM=AUTH&USER=" + huge + "&PASS=x&IPVAR=warm"), 1);
  ASSERT_EQ(LogIn("guest", "guest", "warm").status, 0);

  const uint64_t start = ResidentMemory(site_.host().pid());
  int accepted = 0;
  for (int i = 0; i < user_flood; ++i)
    accepted += post("COM=AUTH&USER=" + huge + "&PASS=x&IPVAR=user") == 0 ? 1 : 0;
  const uint64_t after_user = ResidentMemory(site_.host().pid());
  std::string ip = huge;
  for (int i = 0; i < ip_flood; ++i) {
    const std::string n = std::to_string(i);
    ip.replace(0, n.size(), n);
    accepted += post("COM=AUTH&USER=guest&PASS=guest&IPVAR=" + ip) == 0 ? 1 : 0;
  }
  const uint64_t after_ip = ResidentMemory(site_.host().pid());
  EXPECT_EQ(accepted, 0);
  std::printf(
      "[ note ] webhost resident: %.1f MiB at start, %.1f MiB after %d log-ins with a 1 MiB USER, %.1f MiB "
      "after %d with a 1 MiB IPVAR\n",
      start / 1048576.0, after_user / 1048576.0, user_flood, after_ip / 1048576.0, ip_flood);
  EXPECT_LT(after_user, start + (32ull << 20));
  EXPECT_LT(after_ip, start + (32ull << 20));
  EXPECT_EQ(LogIn("operator", "s3cret pw", "after").status, 0);
}

// A password holding Cyrillic letters works as clients send it, in cp1251 (its digest form too).
TEST_F(AuthTest, ACyrillicPasswordLogsInAsClientsSendIt) {
  Start();
  ASSERT_TRUE(qxtest::AddWardenUser(site_.dir() / "project", "Сидоров", "Пароль Ёжика №1", "AC"));
  const std::string cp = rtl::Utf8ToCp1251("Пароль Ёжика №1");
  EXPECT_EQ(LogIn("Сидоров", cp).status, 0);
  EXPECT_EQ(
      ParseAuth(Call("COM=AUTH&USER=" + qxtest::UrlEncode("Сидоров") + "&HASH=1&PASS=" + Md5Hex(cp)).body)
          .status,
      0);
  EXPECT_EQ(LogIn("Сидоров", "Пароль Ёжика №1").status, 1);  // its UTF-8 bytes are another password
  // A password with a character cp1251 lacks cannot be set at all.
  EXPECT_FALSE(qxtest::AddWardenUser(site_.dir() / "project", "Петров", "пароль ✓", "AC"));
}

TEST_F(AuthTest, ClientSessionCap) {
  Start("MaxCountIpVar=2\r\n");
  EXPECT_EQ(LogIn("operator", "s3cret pw", "cap").status, 0);
  EXPECT_EQ(LogIn("operator", "s3cret pw", "cap").status, 0);
  Auth third = LogIn("operator", "s3cret pw", "cap");
  EXPECT_EQ(third.status, 3);
  EXPECT_EQ(third.msg, kLocked);
}

TEST_F(AuthTest, BadInputGetsClearAnswersAndTheExtensionKeepsServing) {
  Start();
  // A user name in invalid UTF-8.
  EXPECT_EQ(ParseAuth(Call("COM=AUTH&USER=%FF%FE%C0&PASS=x").body).status, 1);
  // A password just under the body limit is refused by the library; one over it by the host.
  const std::string head = "COM=AUTH&USER=operator&PASS=";
  const std::string under = head + std::string(1048576 - head.size(), 'p');
  auto big = Post(site_.url("/auth"), under, "application/x-www-form-urlencoded");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(ParseAuth(big.body).status, 1) << big.body.substr(0, 200);
  auto over = Post(site_.url("/auth"), under + "p", "application/x-www-form-urlencoded");
  EXPECT_EQ(over.status, 413);
  // A SESSID of random bytes.
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    std::string noise(1 + rng() % 200, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    auto r = Call("COM=&SESSID=" + qxtest::UrlEncode(noise));
    EXPECT_EQ(ParseAuth(r.body).status, 2) << r.body;
  }
  // A SESSID with markup is echoed escaped, never as markup: here it matches no session.
  EXPECT_EQ(ParseAuth(Call("COM=&SESSID=%22%3E%3Cx%3E").body).status, 2);
  EXPECT_EQ(Get(site_.url("/test")).status, 200);
  EXPECT_EQ(LogIn("operator", "s3cret pw").status, 0);
  // The password never reaches the log.
  EXPECT_EQ(site_.LogBytes().find("s3cret"), std::string::npos);
}

TEST_F(AuthTest, ZoneBiasIsMinusOneEightyThreeHoursEastOfUtc) {
  Start("", QX_WARDEN_PATH, {{"TZ", "MSK-3"}});
  Auth a = LogIn("operator", "s3cret pw");
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.stzone, -180);
  Auth refused = LogIn("operator", "bad");
  EXPECT_EQ(refused.stzone, -180);
}

TEST(AuthLibrary, StartUpLogsTheLoadResultAndANotReadyLibraryRefusesLogIns) {
  struct Case {
    const char* library;
    std::string line;
  } cases[] = {
      {QX_WARDEN_NOENTRY_PATH, "Ошибка инициализации библиотеки -2 "},
      {QX_WARDEN_INITFAILS_PATH, "Ошибка инициализации библиотеки -1 "},
      {QX_WARDEN_PATH, "Успешная загрузка "},
      {nullptr, "Не загружена библиотека "},
  };
  for (const auto& c : cases) {
    ExtensionSite site;
    if (c.library) fs::copy_file(c.library, site.bin_dir() / "Warden.Dll");
    ASSERT_TRUE(qxtest::AddWardenUser(site.dir() / "project", "operator", "pw", "AC,DC"));
    site.WriteSettings(site.Settings());
    site.StartHost();
    Auth a = ParseAuth(Get(site.url("/auth") + "?COM=AUTH&USER=operator&PASS=pw").body);
    EXPECT_EQ(a.status, c.library && std::string(c.library) == QX_WARDEN_PATH ? 0 : 1) << c.line;
    const std::string expected = c.line + site.bin_dir().string() + "\\Warden.Dll";
    bool logged = false;
    for (const auto& line : site.LogMessages()) logged = logged || line == expected;
    EXPECT_TRUE(logged) << expected << "\n" << qxtest::Joined(site.LogMessages());
  }
}

}  // namespace
