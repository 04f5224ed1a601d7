// The demo as a user meets it: scripts/demo run into a temporary folder on a free port, driven over HTTP;
// and its history archiver and simulated process on their own.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../scada/feedlink/standin_control.h"
#include "histrel_api.h"
#include "rtl/codepage.h"
#include "support/http_client.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qxtest::Get;
using qxtest::ReadFile;
using qxtest::TempDir;

const fs::path kDemoProject = fs::path(QX_SOURCE_DIR) / "demo" / "project";
const std::string kDemoReport = "{6F1D2C3A-9B8E-4A7D-8C61-2E5F4B3A1D90}";
// The passports the demo archives, as scripts/demo names them.
const std::vector<std::string> kArchived = {"1:1:1:1", "1:1:1:2", "1:1:1:3", "2:1:1:1", "2:1:1:2", "1:2:1:6"};

struct Range {
  double low, high, warn_low, warn_high, alarm_low, alarm_high;
};

// The analog passports of the demo catalogue with their scales and limits.
std::map<std::string, Range> DemoScales() {
  std::map<std::string, Range> scales;
  std::ifstream in(kDemoProject / "Tagsmith" / "Catalogue.txt");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string item; std::getline(fields, item, '|');) f.push_back(item);
    if (f.size() < 12 || f[0].find("passport") == std::string::npos || f[2] != "1") continue;
    scales.emplace(f[1], Range{std::stod(f[7]), std::stod(f[6]), std::stod(f[9]), std::stod(f[8]),
                               std::stod(f[11]), std::stod(f[10])});
  }
  return scales;
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A command run in a process group of its own with its output in a file; the whole group is stopped
// with it.
class Background {
 public:
  Background(const std::string& command, const fs::path& output) : output_(output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { Stop(); }

  // The exit code, or 128 + the signal; -1 when it was not running.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // The rest of the group (the archiver) goes too.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool Exited() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_; }
  // Waits until the output holds the text; false when the command ends first or the deadline passes.
  bool WaitFor(const std::string& text, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (ReadFile(output_).find(text) != std::string::npos) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string output() const { return ReadFile(output_); }
  pid_t pid() const { return pid_; }

 private:
  fs::path output_;
  pid_t pid_ = -1;
};

ino_t Inode(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string Attribute(const std::string& text, const std::string& name) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(name + "=\"([^\"]*)\"")) ? m[1].str() : "";
}

// "yyyy-mm-dd hh:nn:ss" of local time, seconds ago.
std::string LocalText(long long seconds_ago) {
  const time_t t = std::time(nullptr) - seconds_ago;
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct HistLine {
  std::string pid, val, timec;
};

std::vector<HistLine> HistLines(const std::string& answer) {
  std::vector<HistLine> lines;
  const std::regex line("<param pid=\"([0-9:]+)\" val=\"([^\"]*)\" timec=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(answer.begin(), answer.end(), line); it != std::sregex_iterator(); ++it)
    lines.push_back({(*it)[1].str(), (*it)[2].str(), (*it)[3].str()});
  return lines;
}

// An archive made by an older demo: the last day up to two hours ago, so that only a start that fills
// the gap gives the last minutes.
void SeedOldArchive(const fs::path& project) {
  fs::create_directories(project);
  const std::string fill = "timeout 60 " + std::string(QX_HISTRELFILL_PATH) + " " + QX_HISTREL_PATH + " " +
                           project.string() + " demo 86400 60 " +
                           std::to_string(static_cast<long long>(std::time(nullptr)) - 7200) +
                           " 1:1:1:1 1:1:1:2 1:1:1:3 2:1:1:1 2:1:1:2 1:2:1:6:d";
  ASSERT_EQ(std::system(fill.c_str()), 0) << fill;
}

class DemoScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SeedOldArchive(dir_ / "data" / "project"));
    port_ = FreePort();
    // Bounded by the wait below and the stop: the whole group goes then.
    demo_.emplace("exec bash " + qxtest::Quoted(fs::path(QX_SOURCE_DIR) / "scripts" / "demo") + " --port " +
                      std::to_string(port_) + " --data " + qxtest::Quoted(dir_ / "data") + " --build " +
                      qxtest::Quoted(QX_BUILD_DIR),
                  dir_ / "demo.out");
    // A warm build: the script's build step has nothing to do; the events database takes a few seconds.
    ASSERT_TRUE(demo_->WaitFor("webhost: listening on", 240s)) << demo_->output();
  }
  void TearDown() override {
    if (demo_) {
      EXPECT_EQ(demo_->Stop(), 0) << demo_->output();
    }
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The users of demo-credentials: name -> password.
  std::map<std::string, std::string> Users() const {
    std::map<std::string, std::string> users;
    const std::regex line("user=(\\S+) password=(\\S+) rights=(\\S+)");
    const std::string text = ReadFile(dir_ / "data" / "demo-credentials");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
      users[(*it)[1].str()] = (*it)[2].str();
    return users;
  }
  std::string LogIn(const std::string& user, const std::string& password) {
    const auto r = Get(Url("/scada/Quintrel.dll/auth") + "?COM=AUTH&USER=" + user +
                       "&PASS=" + qxtest::UrlEncode(password) + "&IPVAR=ip");
    return Attribute(r.body, "newsessid");
  }

  TempDir dir_;
  uint16_t port_ = 0;
  std::optional<Background> demo_;
};

TEST_F(DemoScript, KeepsAndPrintsEveryUsersPassword) {
  const auto users = Users();
  ASSERT_EQ(users.size(), 3u) << ReadFile(dir_ / "data" / "demo-credentials");
  const std::string out = demo_->output();
  for (const auto& [user, password] : users) {
    EXPECT_NE(out.find("user=" + user + " password=" + password), std::string::npos) << out;
    EXPECT_NE(LogIn(user, password), "") << user;
  }
  EXPECT_EQ((fs::status(dir_ / "data" / "demo-credentials").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
}

// A second start on the running demo's folder refuses, names the running one and touches nothing: the first
// goes on answering with the libraries it mapped, and stops cleanly at the end.
TEST_F(DemoScript, SecondStartOnItsFolderRefusesAndLeavesItAnswering) {
  const fs::path data = dir_ / "data";
  const auto dll = fs::last_write_time(data / "ext" / "Quintrel.dll");
  // Another port, so that only the folder is shared; bounded in case it does not refuse.
  const auto second =
      qxtest::RunCommand("timeout 60 bash " + qxtest::Quoted(fs::path(QX_SOURCE_DIR) / "scripts" / "demo") +
                         " --port " + std::to_string(FreePort()) + " --data " + qxtest::Quoted(data) +
                         " --build " + qxtest::Quoted(QX_BUILD_DIR));
  EXPECT_EQ(second.exit_code, 1) << second.output;
  // The script becomes the host, so its pid is the running host's.
  EXPECT_NE(second.output.find("demo: a demo is already running on " + fs::canonical(data).string() +
                               " (pid=" + std::to_string(demo_->pid()) + " "),
            std::string::npos)
      << second.output;
  EXPECT_NE(second.output.find("url=http://127.0.0.1:" + std::to_string(port_) + "/scada/"),
            std::string::npos)
      << second.output;
  EXPECT_EQ(fs::last_write_time(data / "ext" / "Quintrel.dll"), dll);

  EXPECT_FALSE(demo_->Exited()) << demo_->output();
  EXPECT_EQ(Get(Url("/scada/Quintrel.dll/test")).status, 200);
  EXPECT_EQ(Get(Url("/scada/index.html")).status, 200);
  const auto users = Users();
  ASSERT_TRUE(users.contains("viewer"));
  EXPECT_NE(LogIn("viewer", users.at("viewer")), "");
}

// A start on a folder whose webhost runs alone (the demo stopped, webhost started on its settings) lays the
// libraries and the site out anew without touching the files that webhost has mapped or open.
TEST_F(DemoScript, AStartBesideAWebhostRunningAloneLeavesItServing) {
  ASSERT_EQ(demo_->Stop(), 0) << demo_->output();
  demo_.reset();
  const uint16_t alone_port = port_;
  Background alone(
      "exec " + std::string(QX_WEBHOST_PATH) + " " + qxtest::Quoted(dir_ / "data" / "webhost.ini"),
      dir_ / "alone.out");
  ASSERT_TRUE(alone.WaitFor("webhost: listening on", 30s)) << alone.output();
  // Files in use are replaced, never written into: each gets a new inode, and the old one stays intact
  // for whoever has it mapped.
  const std::vector<fs::path> in_use = {dir_ / "data" / "ext" / "Quintrel.dll",
                                        dir_ / "data" / "bin" / "Warden.Dll",
                                        dir_ / "data" / "site" / "scada" / "index.html"};
  std::vector<ino_t> inodes;
  for (const auto& file : in_use) inodes.push_back(Inode(file));
  port_ = FreePort();
  demo_.emplace("exec bash " + qxtest::Quoted(fs::path(QX_SOURCE_DIR) / "scripts" / "demo") + " --port " +
                    std::to_string(port_) + " --data " + qxtest::Quoted(dir_ / "data") + " --build " +
                    qxtest::Quoted(QX_BUILD_DIR),
                dir_ / "demo2.out");
  ASSERT_TRUE(demo_->WaitFor("webhost: listening on", 240s)) << demo_->output();

  for (size_t i = 0; i < in_use.size(); ++i) EXPECT_NE(Inode(in_use[i]), inodes[i]) << in_use[i];
  const std::string old_url = "http://127.0.0.1:" + std::to_string(alone_port);
  EXPECT_EQ(Get(old_url + "/scada/Quintrel.dll/test").status, 200) << alone.output();
  EXPECT_EQ(Get(old_url + "/scada/index.html").status, 200);
  const auto users = Users();
  ASSERT_TRUE(users.contains("viewer"));
  const auto login = Get(old_url + "/scada/Quintrel.dll/auth?COM=AUTH&USER=viewer&PASS=" +
                         qxtest::UrlEncode(users.at("viewer")) + "&IPVAR=ip");
  EXPECT_NE(Attribute(login.body, "newsessid"), "") << login.body;
  EXPECT_EQ(alone.Stop(), 0) << alone.output();
}

// The files that /getreport lists are fetched at /scada/reports/<dir>/<name>, and each sheet links to the
// others.
TEST_F(DemoScript, ServesTheReportFilesItsAnswerLists) {
  const auto users = Users();
  ASSERT_TRUE(users.contains("operator"));
  const std::string sessid = LogIn("operator", users.at("operator"));
  ASSERT_NE(sessid, "");
  const std::string answer =
      Get(Url("/scada/Quintrel.dll/getreport") + "?SESSID=" + qxtest::UrlEncode(sessid) +
              "&IPVAR=ip&REPID=" + qxtest::UrlEncode(kDemoReport) + "&FT=1",
          {}, {std::chrono::milliseconds(60000)})
          .body;
  const std::string dir = Attribute(answer, "dir");
  ASSERT_NE(dir, "") << answer;
  const std::vector<std::string> sheets = {"sheet0.html", "sheet1.html", "sheet2.html"};
  for (const auto& sheet : sheets) {
    const auto r = Get(Url("/scada/reports/" + qxtest::UrlEncode(dir) + "/" + sheet));
    EXPECT_EQ(r.status, 200) << sheet << " of " << answer;
    for (const auto& other : sheets) {
      const bool linked = r.body.find("<a href=\"" + other + "\">") != std::string::npos;
      EXPECT_EQ(linked, other != sheet) << sheet << " and " << other << ":\n" << r.body;
    }
  }
}

// The history holds the minutes before the start, though the archive was made hours before, and every
// analog value lies inside its passport's scale.
TEST_F(DemoScript, HistoryReachesTheLastMinutesInsideTheScales) {
  const auto users = Users();
  ASSERT_TRUE(users.contains("viewer"));
  const std::string sessid = LogIn("viewer", users.at("viewer"));
  ASSERT_NE(sessid, "");
  std::string query = "?SESSID=" + qxtest::UrlEncode(sessid) +
                      "&IPVAR=ip&TYPE=full&FROMDATE=" + qxtest::UrlEncode(LocalText(600)) +
                      "&TODATE=" + qxtest::UrlEncode(LocalText(-60));
  for (const auto& pid : kArchived) query += "&PIDS[]=" + pid;
  const std::string answer = Get(Url("/scada/Quintrel.dll/paramhist") + query).body;
  const auto lines = HistLines(answer);
  const auto scales = DemoScales();
  std::map<std::string, std::string> newest;
  for (const auto& l : lines) {
    newest[l.pid] = std::max(newest[l.pid], l.timec);
    if (const auto it = scales.find(l.pid); it != scales.end()) {
      const double v = std::stod(l.val);
      EXPECT_TRUE(v >= it->second.low && v <= it->second.high) << l.pid << " " << l.val << " at " << l.timec;
    }
  }
  // The newest value is at most a minute and a half old (one a minute, plus a slow start).
  for (const auto& pid : kArchived) EXPECT_GE(newest[pid], LocalText(90)) << pid << " in\n" << answer;
}

// ---- the archiver on its own ----

// The history stand-in's archive read in this process: the sample times per parameter id, in seconds.
class ArchiveReader {
 public:
  explicit ArchiveReader(const fs::path& project) : handle_(dlopen(QX_HISTREL_PATH, RTLD_NOW)) {
    auto init = reinterpret_cast<THistInitialize*>(dlsym(handle_, "INITIALIZE"));
    read_ = reinterpret_cast<THistGetDBParamsData*>(dlsym(handle_, "GETDBPARAMSDATAUTC"));
    ok_ = init && read_ && init(project.c_str(), 0) == 0;
  }
  ~ArchiveReader() { dlclose(handle_); }
  bool ok() const { return ok_; }

  struct Sample {
    long long time;
    THistSample raw;
  };
  std::map<int32_t, std::vector<Sample>> Read(std::vector<int32_t> ids, long long from, long long to) const {
    std::map<int32_t, std::vector<Sample>> out;
    read_(
        "demo", static_cast<int32_t>(ids.size()), ids.data(), from / 86400.0 + 25569.0,
        to / 86400.0 + 25569.0,
        [](void* context, THistSample* s) -> THistrelBool {
          auto& o = *static_cast<std::map<int32_t, std::vector<Sample>>*>(context);
          o[s->Id].push_back({static_cast<long long>((s->Time - 116444736000000000ULL) / 10000000ULL), *s});
          return 1;
        },
        &out);
    return out;
  }

 private:
  void* handle_;
  THistGetDBParamsData* read_ = nullptr;
  bool ok_ = false;
};

// Following, it runs under a Background, which bounds and stops it.
std::string ArchiveCommand(const fs::path& project, const std::string& period, bool follow) {
  std::string command = std::string(follow ? "exec " : "timeout 60 ") + std::string(QX_HISTRELARCHIVE_PATH) +
                        " " + QX_FEEDLINK_PATH + " " + QX_HISTREL_PATH + " " + qxtest::Quoted(project / "") +
                        " demo 86400 " + period + (follow ? " --follow" : "");
  for (const auto& pid : kArchived) command += " " + pid;
  return command;
}

void CopyDemoCatalogue(const fs::path& project) {
  fs::create_directories(project / "Tagsmith");
  fs::copy_file(kDemoProject / "Tagsmith" / "Catalogue.txt", project / "Tagsmith" / "Catalogue.txt");
}

// An archive that ends two hours ago is continued minute by minute up to now, without a gap or a repeat.
TEST(DemoArchiver, FillsTheGapSinceTheNewestSample) {
  TempDir dir;
  const fs::path project = dir / "project";
  ASSERT_NO_FATAL_FAILURE(SeedOldArchive(project));
  CopyDemoCatalogue(project);
  const long long seeded_end = static_cast<long long>(std::time(nullptr)) - 7200;
  const auto r = qxtest::RunCommand(ArchiveCommand(project, "60", false));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const long long now = static_cast<long long>(std::time(nullptr));

  ArchiveReader archive(project);
  ASSERT_TRUE(archive.ok());
  const auto samples = archive.Read({1, 2, 3, 4, 5, 6}, seeded_end - 300, now + 60);
  const auto scales = DemoScales();
  for (int32_t id = 1; id <= 6; ++id) {
    ASSERT_TRUE(samples.contains(id)) << id;
    const auto& s = samples.at(id);
    // The archive continues at whole minutes: the first new sample comes within a minute of the old last.
    for (size_t i = 1; i < s.size(); ++i) {
      const long long step = s[i].time - s[i - 1].time;
      if (s[i - 1].time <= seeded_end)
        EXPECT_TRUE(step > 0 && step <= 60) << id << " at " << i << ": " << step;
      else
        EXPECT_EQ(step, 60) << id << " at " << i;
    }
    EXPECT_GT(s.back().time, now - 60) << id;
    EXPECT_EQ(s.back().raw.Kind, id == 6 ? HIST_KIND_DISCRETE : 1) << id;
    // The new samples are the simulated process, inside its scale.
    if (id == 6) continue;
    const Range scale = scales.at(kArchived[static_cast<size_t>(id - 1)]);
    for (const auto& x : s) {
      if (x.time > seeded_end + 60) {
        EXPECT_TRUE(x.raw.Value.Analog >= scale.low && x.raw.Value.Analog <= scale.high)
            << x.raw.Value.Analog;
      }
    }
  }
  // A second run with nothing to add adds nothing.
  const auto again = qxtest::RunCommand(ArchiveCommand(project, "60", false));
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(archive.Read({1}, seeded_end - 300, now + 60).at(1).size(), samples.at(1).size());
}

// Following, it appends each period's values as the period ends, and stops cleanly on SIGTERM.
TEST(DemoArchiver, FollowingAppendsEachPeriod) {
  TempDir dir;
  const fs::path project = dir / "project";
  CopyDemoCatalogue(project);
  const long long started = static_cast<long long>(std::time(nullptr));
  Background follow(ArchiveCommand(project, "1", true), dir / "archiver.out");
  ArchiveReader archive(project);
  // The archive's own times tell: wait until three periods after the start have been archived.
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::map<int32_t, std::vector<ArchiveReader::Sample>> samples;
  while (std::chrono::steady_clock::now() < until) {
    samples = archive.Read({1, 6}, started - 86400, started + 3600);
    if (samples.contains(1) && samples.at(1).back().time >= started + 3) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(archive.ok());
  ASSERT_TRUE(samples.contains(1)) << follow.output();
  EXPECT_GE(samples.at(1).back().time, started + 3) << follow.output();
  const auto& s = samples.at(1);
  for (size_t i = 1; i < s.size(); ++i) EXPECT_EQ(s[i].time - s[i - 1].time, 1) << i;
  EXPECT_EQ(samples.at(6).size(), s.size());
  EXPECT_EQ(follow.Stop(), 0) << follow.output();
}

// ---- the demo project's definitions ----

struct Passport {
  std::string name, unit;
  double low = 0, high = 0;
};

std::map<std::string, Passport> DemoPassports() {
  std::map<std::string, Passport> passports;
  std::ifstream in(kDemoProject / "Tagsmith" / "Catalogue.txt");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string item; std::getline(fields, item, '|');) f.push_back(item);
    if (f.size() < 8 || f[0].find("passport") == std::string::npos) continue;
    passports.emplace(f[1], Passport{f[4], f[5], std::stod(f[7]), std::stod(f[6])});
  }
  return passports;
}

// "Key=Value" lines of a definition file, comments left out.
std::vector<std::pair<std::string, std::string>> DefinitionLines(const fs::path& file) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (const size_t eq = line.find('='); !line.starts_with(";") && eq != std::string::npos)
      lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  return lines;
}

// Each report row is labelled with its passport's name, then its unit; each panel's pens carry their
// passports' names, its scale holds every pen's scale, and its unit is theirs.
TEST(DemoProject, ReportsAndPanelsSayWhatTheyShow) {
  const auto passports = DemoPassports();
  ASSERT_GT(passports.size(), 20u);
  int rows = 0, pens = 0;
  for (const auto& entry : fs::directory_iterator(kDemoProject / "Reports")) {
    if (entry.path().extension() != ".rep") continue;
    for (const auto& [key, value] : DefinitionLines(entry.path())) {
      if (key != "Row") continue;
      ++rows;
      const std::string pid = value.substr(0, value.find('|'));
      const std::string label = value.substr(pid.size() + 1, value.rfind('|') - pid.size() - 1);
      ASSERT_TRUE(passports.contains(pid)) << entry.path() << ": " << value;
      const Passport& p = passports.at(pid);
      EXPECT_TRUE(label == p.name || label.starts_with(p.name + ", ")) << entry.path() << ": " << value;
      if (!p.unit.empty()) {
        EXPECT_TRUE(label.starts_with(p.name + ", " + p.unit)) << entry.path() << ": " << value;
      }
    }
  }
  for (const auto& entry : fs::directory_iterator(kDemoProject / "Panels")) {
    if (entry.path().extension() != ".pnl") continue;
    std::map<std::string, std::string> keys;
    std::vector<std::string> pen_lines;
    for (const auto& [key, value] : DefinitionLines(entry.path())) {
      if (key == "Pen")
        pen_lines.push_back(value);
      else
        keys[key] = value;
    }
    ASSERT_TRUE(keys.contains("Min") && keys.contains("Max")) << entry.path();
    for (const std::string& pen : pen_lines) {
      ++pens;
      const std::string pid = pen.substr(0, pen.find('|'));
      ASSERT_TRUE(passports.contains(pid)) << entry.path() << ": " << pen;
      const Passport& p = passports.at(pid);
      EXPECT_EQ(pen.substr(pen.rfind('|') + 1), p.name) << entry.path();
      EXPECT_EQ(keys["Unit"], p.unit) << entry.path() << ": " << pen;
      EXPECT_LE(std::stod(keys["Min"]), p.low) << entry.path() << ": " << pen;
      EXPECT_GE(std::stod(keys["Max"]), p.high) << entry.path() << ": " << pen;
    }
  }
  EXPECT_GT(rows, 0);
  EXPECT_GT(pens, 0);
}

// ---- the simulated process ----

// Over a simulated day every analog passport of the demo stays inside its scale, spends most of the time
// between its warning limits, and now and then stands beyond a warning or an alarm limit.
TEST(DemoProcess, EachPassportStaysInsideItsScaleWithExcursions) {
  qxtest::FeedlinkStandin standin;
  void* lib = dlopen(QX_FEEDLINK_PATH, RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  auto init = reinterpret_cast<TFeedlinkInitialize*>(dlsym(lib, "INITIALIZE"));
  auto read = reinterpret_cast<TFeedlinkReadHistory*>(dlsym(lib, "READHISTORYPASSPORT"));
  const std::string project = (kDemoProject / "").string();
  const TInitRecord record{nullptr, project.c_str(), QX_FEEDLINK_PATH};
  ASSERT_EQ(init(0, &record), 0);
  const auto scales = DemoScales();
  ASSERT_GT(scales.size(), 20u);
  int warned = 0, alarmed = 0;
  for (const auto& [pid, scale] : scales) {
    TPasspState address{};
    unsigned st, ty, gr, nu;
    ASSERT_EQ(std::sscanf(pid.c_str(), "%u:%u:%u:%u", &st, &ty, &gr, &nu), 4);
    address.Station = static_cast<uint8_t>(st);
    address.PasspType = static_cast<uint8_t>(ty);
    address.Group = static_cast<uint8_t>(gr);
    address.Number = static_cast<uint16_t>(nu);
    int normal = 0, beyond_warning = 0, beyond_alarm = 0, total = 0;
    constexpr uint64_t kStart = 134000000000000000ULL;  // a day in 2025
    for (uint64_t s = 0; s < 86400; s += 10, ++total) {
      TPasspState state = address;
      ASSERT_EQ(read(0, &state, kStart + s * 10000000ULL), 0);
      const double v = state.Value.Analog;
      ASSERT_TRUE(v >= scale.low && v <= scale.high) << pid << " = " << v << " at " << s;
      if (v > scale.alarm_high || v < scale.alarm_low)
        ++beyond_alarm;
      else if (v > scale.warn_high || v < scale.warn_low)
        ++beyond_warning;
      else
        ++normal;
    }
    EXPECT_GT(normal, total * 9 / 10) << pid;
    warned += beyond_warning > 0;
    alarmed += beyond_alarm > 0;
  }
  // Each passport draws its own excursions; nearly every one visits both kinds of band in a day.
  EXPECT_GT(warned, static_cast<int>(scales.size()) * 3 / 4);
  EXPECT_GT(alarmed, static_cast<int>(scales.size()) * 3 / 4);
  dlclose(lib);
}

}  // namespace
