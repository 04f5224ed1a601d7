// The history binding and "/paramhist" inside requests, over archives of the real history stand-in and
// sessions of the real rights library. Times are checked in a zone with daylight-saving time.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Histrel_dll.h"
#include "Paramhist.h"
#include "Settings.h"
#include "Stationlist.h"
#include "Tagsmithdll.h"
#include "Textcodecs.h"
#include "Wardendll.h"
#include "Webmodule.h"
#include "histrel_control.h"
#include "rtl/codepage.h"
#include "rtl/paths.h"
#include "support/fake_ecb.h"
#include "support/warden_users.h"

namespace {

using qxtest::Enc;

namespace fs = std::filesystem;

// The stand-in's control entries, from the copy the binding loaded.
struct Control {
  // The dlopen reference taken below; the destructor releases it. The library itself was loaded
  // earlier by the binding.
  void* handle = nullptr;
  THistrelTestAddParam* add_param = nullptr;
  THistrelTestAddSamples* add_samples = nullptr;
  THistrelTestForceError* force_error = nullptr;
  THistrelTestCallLog* call_log = nullptr;
  THistrelTestReset* reset = nullptr;
  explicit Control(const char* path) {
    // RTLD_NOLOAD gives a handle only if the library is already loaded. So this must run after
    // LoadHistrel_DLL, and the control entries then act on the same data the binding reads.
    // Otherwise every pointer stays null.
    handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return;
    add_param = reinterpret_cast<THistrelTestAddParam*>(::dlsym(handle, "HistrelTest_AddParam"));
    add_samples = reinterpret_cast<THistrelTestAddSamples*>(::dlsym(handle, "HistrelTest_AddSamples"));
    force_error = reinterpret_cast<THistrelTestForceError*>(::dlsym(handle, "HistrelTest_ForceError"));
    call_log = reinterpret_cast<THistrelTestCallLog*>(::dlsym(handle, "HistrelTest_CallLog"));
    reset = reinterpret_cast<THistrelTestReset*>(::dlsym(handle, "HistrelTest_Reset"));
    // The call log is switched on so that Calls can later list the reads the binding made. The
    // entry is optional, so a library without it still loads here.
    if (auto* keep = reinterpret_cast<THistrelTestKeepCallLog*>(::dlsym(handle, "HistrelTest_KeepCallLog")))
      keep(1);
  }
  ~Control() {
    if (handle) ::dlclose(handle);
  }
  // First asks call_log for the length with a null buffer, then fetches into a buffer one byte
  // longer. The string is resized to the length returned, and only the lines starting with prefix
  // are kept.
  std::vector<std::string> Calls(const std::string& prefix) const {
    std::string text(static_cast<size_t>(call_log(nullptr, 0)) + 1, '\0');
    text.resize(static_cast<size_t>(call_log(text.data(), static_cast<int32_t>(text.size()))));
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      // rfind from position 0 can only match at the start, so this is a prefix test. For example,
      // GETDBPARAMS takes both GETDBPARAMSDATA and GETDBPARAMSDATAUTC lines.
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
      // A last line without a newline gives npos and ends the loop instead of restarting from
      // position npos + 1.
      pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
};

// A UTC instant as a file time.
uint64_t FileTime(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ holds, which matters because the suite sets TZ. The
  // seconds are scaled to 100 ns ticks and moved by the gap between the Unix and file-time epochs.
  return static_cast<uint64_t>(timegm(&tm)) * 10000000ULL + 116444736000000000ULL;
}

// The default qualities 192 and 0 are what the good lines below report. TimeI is fixed, so every
// answer line carries the same timei.
THistSample Analog(int32_t id, uint64_t time, float value, uint8_t ql = 192, uint8_t qh = 0) {
  THistSample s{};
  s.Id = id;
  s.Time = time;
  s.TimeI = 46037.5;  // 2026-01-15 12:00:00
  s.QualLow = ql;
  s.QualHigh = qh;
  s.Kind = 1;
  s.Value.Analog = value;
  return s;
}

// Built on Analog so everything but Kind and the first value byte matches an analog sample,
// including time, quality and TimeI.
THistSample Discrete(int32_t id, uint64_t time, uint8_t value) {
  THistSample s = Analog(id, time, 0);
  s.Kind = HIST_KIND_DISCRETE;
  s.Value.Bytes[0] = value;
  return s;
}

// Collects every <param .../> element that is followed by CR LF and strips the CR LF, so lines
// compare without line ends. An element not followed by CR LF is not counted.
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  static const std::regex line("<param [^>]*/>\r\n");
  for (std::sregex_iterator it(body.begin(), body.end(), line), end; it != end; ++it) {
    std::string s = it->str();
    out.push_back(s.substr(0, s.size() - 2));
  }
  return out;
}

class ParamhistTest : public ::testing::Test {
 protected:
  // The zone is set once for the whole suite, so local times follow Berlin's offsets, including
  // the spring change. The old value is kept so it can be restored; a null pointer means TZ was
  // unset, which differs from an empty TZ.
  static void SetUpTestSuite() {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? new std::string(tz) : nullptr;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  static void TearDownTestSuite() {
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    delete saved_tz_;
  }

  // Each test gets a fresh project folder with a rights user, a logged-in session and a freshly
  // initialised history library. It also sets the globals the web module reads. The module is
  // built last, after everything it reads exists.
  void SetUp() override {
    project_ = fs::temp_directory_path() / ("qx_paramhist_" + std::to_string(::getpid()));
    fs::remove_all(project_);
    fs::create_directories(project_);
    ASSERT_TRUE(qxtest::AddWardenUser(project_, "reader", "pw", "-"));
    LifeTimeSess = 15;
    MaxCountIpVar = 255;
    MaxCountErr = 10;
    NuberOfDigits = 2;
    LogFileName = (project_ / "ext.log").string();
    WardenDLL = std::make_unique<TWardenDLL_SH>();
    ASSERT_EQ(WardenDLL->LoadWardenDLL(QX_WARDEN_PATH, project_.string() + "/"), 0);
    auto r = WardenDLL->LogIn("reader", "pw", false, "ua", "ip", "10.0.0.1");
    ASSERT_EQ(r.Status, 0);
    // The raw session id from the login is base64 encoded, as the SESSID value carries it.
    sessid_ = Base64Encode(r.SessionId);

    ASSERT_TRUE(LoadHistrel_DLL(QX_HISTREL_PATH));
    ASSERT_EQ(Histrel_dll::Initialize(project_.c_str(), 0), 0);
    // Zero lets the module read history; StatusAnswers sets -1 to get status 8.
    HistrelState = 0;
    control_ = std::make_unique<Control>(QX_HISTREL_PATH);
    // Without both entries the test could neither fill archives nor start from an empty library,
    // so SetUp stops here. reset puts the library into its reset state for this test.
    ASSERT_TRUE(control_->add_param && control_->reset);
    control_->reset();

    Stations = std::make_unique<TStations>();
    Tagsmith = std::make_unique<TTagsmith>(QX_TAGSMITH_PATH);
    ExtensionStarted = true;
    module_ = std::make_unique<TWebModuleMain>();
  }
  // The module goes first, before the libraries and globals it uses. The globals are then zeroed
  // and emptied so the next test starts alike.
  void TearDown() override {
    module_.reset();
    WardenDLL.reset();
    Stations.reset();
    Tagsmith.reset();
    control_.reset();
    ExtensionStarted = false;
    HistrelState = 0;
    LifeTimeSess = MaxCountIpVar = MaxCountErr = NuberOfDigits = 0;
    LogFileName.clear();
    fs::remove_all(project_);
  }

  // Runs the request through the module and keeps only the response body.
  std::string Body(const std::string& query) {
    return qxtest::Dispatch(*module_, "/paramhist", query).response_body;
  }
  std::string Session() const { return "SESSID=" + Enc(sessid_) + "&IPVAR=ip"; }
  std::string Range(const char* from, const char* to) const {
    return std::string("&FROMDATE=") + Enc(from) + "&TODATE=" + Enc(to);
  }
  // Parameters of two archives: "main" holds 1 (5:1:0:1), 2 (discrete 5:2:0:3) and 3; "aux" holds 7
  // (5:1:0:9).
  void FillArchives() {
    ASSERT_EQ(control_->add_param("main", 1, 1, 5, 1, 0, 1), 0);
    ASSERT_EQ(control_->add_param("main", 2, 2, 5, 2, 0, 3), 0);
    // Parameter 3 is in the same archive but never requested. Its sample at 10:00:40 must not
    // appear, showing that reads are limited to the ids asked for.
    ASSERT_EQ(control_->add_param("main", 3, 1, 5, 1, 0, 2), 0);
    ASSERT_EQ(control_->add_param("aux", 7, 1, 5, 1, 0, 9), 0);
    // Times are UTC; Berlin is one hour ahead in winter. The local range 11:00 to 11:02 therefore
    // keeps the samples from 10:00:00 to 10:02:00 UTC, both ends included, and drops 09:59:59 and
    // 10:02:01.
    const std::vector<THistSample> main = {
        Analog(1, FileTime(2026, 1, 15, 9, 59, 59), 9),    // before the range
        Analog(1, FileTime(2026, 1, 15, 10, 0, 0), 1.5f),  // its first instant
        Discrete(2, FileTime(2026, 1, 15, 10, 0, 30), 7),  //
        Analog(3, FileTime(2026, 1, 15, 10, 0, 40), 2),    // not asked for below
        Analog(1, FileTime(2026, 1, 15, 10, 1, 0), NAN, 0, 0),
        Discrete(2, FileTime(2026, 1, 15, 10, 1, 30), 0),     //
        Analog(1, FileTime(2026, 1, 15, 10, 2, 0), -0.125f),  // its last instant
        Analog(1, FileTime(2026, 1, 15, 10, 2, 1), 9),        // after it
    };
    ASSERT_EQ(control_->add_samples("main", main.data(), static_cast<int32_t>(main.size())), 0);
    const std::vector<THistSample> aux = {Analog(7, FileTime(2026, 1, 15, 10, 0, 10), 42)};
    ASSERT_EQ(control_->add_samples("aux", aux.data(), 1), 0);
  }

  static std::string* saved_tz_;
  fs::path project_;
  std::string sessid_;
  std::unique_ptr<Control> control_;
  std::unique_ptr<TWebModuleMain> module_;
};
std::string* ParamhistTest::saved_tz_ = nullptr;

// The head echoes the requested bounds as given. The request time changes each run, so only its
// shape is matched.
const char* kHeadOk =
    "^<paramhist status=\"0\" msg=\"OK\" reqtime=\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\" "
    "fromdate=\"2026-01-15 11:00:00\" todate=\"2026-01-15 11:02:00\">";

TEST_F(ParamhistTest, DatabaseIdsGiveTheSamplesOfTheRangeInTimeOrder) {
  FillArchives();
  const std::string body = Body(Session() + "&DBALIAS=main&DBPIDS[]=1&DBPIDS[]=2" +
                                Range("2026-01-15 11:00:00", "2026-01-15 11:02:00"));
  EXPECT_TRUE(std::regex_search(body, std::regex(kHeadOk))) << body;
  // The answer must end with the closing tag, with nothing after it.
  EXPECT_EQ(body.substr(body.size() - 12), "</paramhist>");
  const std::string ti = "\" timei=\"2026-01-15 12:00:00.000\" ";
  const std::vector<std::string> want = {
      "<param pid=\"5:1:0:1\" val=\"1.50\" timec=\"2026-01-15 11:00:00.000" + ti +
          "quall=\"192\" qualh=\"0\"/>",
      "<param pid=\"5:2:0:3\" val=\"1\" timec=\"2026-01-15 11:00:30.000" + ti + "quall=\"192\" qualh=\"0\"/>",
      "<param pid=\"5:1:0:1\" val=\"0.00\" timec=\"2026-01-15 11:01:00.000" + ti +
          "quall=\"95\" qualh=\"95\"/>",
      "<param pid=\"5:2:0:3\" val=\"0\" timec=\"2026-01-15 11:01:30.000" + ti + "quall=\"192\" qualh=\"0\"/>",
      "<param pid=\"5:1:0:1\" val=\"-0.12\" timec=\"2026-01-15 11:02:00.000" + ti +
          "quall=\"192\" qualh=\"0\"/>",
  };
  EXPECT_EQ(Lines(body), want) << body;
  // One database, one read, through the local-range entry with the ids in request order.
  const auto reads = control_->Calls("GETDBPARAMS");
  ASSERT_EQ(reads.size(), 1u);
  // "-> 5" matches the five samples inside the range. The ids are passed in the order the request
  // gave them.
  EXPECT_EQ(reads[0], "GETDBPARAMSDATA main 2026-01-15 11:00:00.000 2026-01-15 11:02:00.000 1,2 -> 5");
}

// PIDS are grouped by archive, and each archive is read once. The lines come in read order, aux
// before main, and in time order within each read.
TEST_F(ParamhistTest, PidsOfTwoDatabasesAreReadOnceEachTheLastWithLocalBounds) {
  FillArchives();
  // "aux" sorts first, so "main" is read last; an unknown passport is left out, a text that is no pid
  // ends the list.
  const std::string body =
      Body(Session() + "&PIDS[]=5:2:0:3&PIDS[]=5:1:0:9&PIDS[]=7:7:7:7&PIDS[]=5:1:0:1" +
           "&PIDS[]=x&PIDS[]=5:1:0:2" + Range("2026-01-15 11:00:00", "2026-01-15 11:02:00"));
  EXPECT_TRUE(std::regex_search(body, std::regex(kHeadOk))) << body;
  std::vector<std::string> pids;
  // 12 is the length of `<param pid="`, so this slices out each line's pid.
  for (const auto& l : Lines(body)) pids.push_back(l.substr(12, l.find('"', 12) - 12));
  EXPECT_EQ(pids,
            (std::vector<std::string>{"5:1:0:9", "5:1:0:1", "5:2:0:3", "5:1:0:1", "5:2:0:3", "5:1:0:1"}))
      << body;
  const auto reads = control_->Calls("GETDBPARAMS");
  ASSERT_EQ(reads.size(), 2u);
  // Only the last archive read uses local bounds. The earlier one goes through the UTC entry with
  // bounds one hour back, the winter offset; for example 11:00 local becomes 10:00.
  EXPECT_EQ(reads[0], "GETDBPARAMSDATAUTC aux 2026-01-15 10:00:00.000 2026-01-15 10:02:00.000 7 -> 1");
  EXPECT_EQ(reads[1], "GETDBPARAMSDATA main 2026-01-15 11:00:00.000 2026-01-15 11:02:00.000 2,1 -> 5");
}

// A failing archive sets status 10 and puts the library's message in msg, with quotes escaped as
// &quot;. The three lines read from main still come out.
TEST_F(ParamhistTest, AFailingDatabaseAnswersStatus10AndKeepsTheOthersLines) {
  FillArchives();
  control_->force_error("aux", -11);
  const std::string body = Body(Session() + "&PIDS[]=5:1:0:9&PIDS[]=5:1:0:1" +
                                Range("2026-01-15 11:00:00", "2026-01-15 11:02:00"));
  const std::string msg =
      "Попытка чтения значений параметров из базы данных &quot;aux&quot; завершилась "
      "ошибкой с кодом -11";
  EXPECT_EQ(body.rfind("<paramhist status=\"10\" msg=\"" + msg + "\" reqtime=\"", 0), 0u) << body;
  EXPECT_EQ(Lines(body).size(), 3u) << body;
  EXPECT_EQ(body.substr(body.size() - 12), "</paramhist>");

  // Both failing: the texts run together.
  control_->force_error("main", -13);
  const std::string both = Body(Session() + "&PIDS[]=5:1:0:9&PIDS[]=5:1:0:1" +
                                Range("2026-01-15 11:00:00", "2026-01-15 11:02:00"));
  EXPECT_NE(both.find("-11Попытка чтения значений параметров из базы данных &quot;main&quot; завершилась "
                      "ошибкой с кодом -13\""),
            std::string::npos)
      << both;
  EXPECT_TRUE(Lines(both).empty());
}

// A long read: samples of one passport a second, some 7 MB of answer.
constexpr int kLongRead = 60000;

// The value equals the index, so the last sample is 59999. ASSERT_ inside a void helper returns
// only from the helper, so a failed fill does not stop the calling test.
void FillLongArchive(const Control& control, const char* alias) {
  ASSERT_EQ(control.add_param(alias, 1, 1, 5, 1, 0, 1), 0);
  std::vector<THistSample> samples;
  for (int i = 0; i < kLongRead; ++i)
    samples.push_back(Analog(1, FileTime(2026, 1, 15, 0, 0, 0) + i * 10000000ULL, i));
  ASSERT_EQ(control.add_samples(alias, samples.data(), kLongRead), 0);
}

// The callback runs at each write to the client and records how many reads the call log holds so
// far. A 0 at the first write shows that output began before the read finished.
TEST_F(ParamhistTest, ALongReadIsWrittenToTheClientInBlocksWhileItIsRead) {
  FillLongArchive(*control_, "big");
  std::vector<size_t> reads_done_at_write;
  const qxtest::FakeEcb r = qxtest::Dispatch(
      *module_, "/paramhist",
      Session() + "&PIDS[]=5:1:0:1" + Range("2026-01-15 00:00:00", "2026-01-16 00:00:00"), "ua", "10.0.0.1",
      [&] { reads_done_at_write.push_back(control_->Calls("GETDBPARAMS").size()); });
  const std::string& body = r.response_body;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(
      std::regex_search(body.substr(0, 300), std::regex("^<paramhist status=\"0\" msg=\"OK\" reqtime=")))
      << body.substr(0, 300);
  EXPECT_EQ(body.substr(body.size() - 16), "/>\r\n</paramhist>");
  EXPECT_EQ(Lines(body).size(), static_cast<size_t>(kLongRead));
  EXPECT_NE(body.find("<param pid=\"5:1:0:1\" val=\"59999.00\" timec=\"2026-01-15 17:39:59.000\""),
            std::string::npos);
  // The answer goes out in bounded blocks, the first of them before the library's read has ended.
  ASSERT_GE(r.write_sizes.size(), 3u);
  // No single write may exceed 2 MiB, that is 2 << 20 bytes.
  EXPECT_LE(*std::max_element(r.write_sizes.begin(), r.write_sizes.end()), size_t{2} << 20);
  ASSERT_FALSE(reads_done_at_write.empty());
  EXPECT_EQ(reads_done_at_write.front(), 0u);
}

// "zzz" sorts after "big", so it is read last, after the head and all of big's lines have gone
// out. Its error can then only reach the log.
TEST_F(ParamhistTest, ADatabaseThatFailsAfterTheAnswerStartedLeavesItUnclosedAndIsLogged) {
  FillLongArchive(*control_, "big");
  ASSERT_EQ(control_->add_param("zzz", 7, 1, 5, 1, 0, 9), 0);
  control_->force_error("zzz", -11);
  const std::string body = Body(Session() + "&PIDS[]=5:1:0:9&PIDS[]=5:1:0:1" +
                                Range("2026-01-15 00:00:00", "2026-01-16 00:00:00"));
  // The head went out with status 0 before the failure was known; a client's parser sees the answer cut
  // short.
  EXPECT_EQ(body.rfind("<paramhist status=\"0\" msg=\"OK\"", 0), 0u) << body.substr(0, 300);
  EXPECT_EQ(Lines(body).size(), static_cast<size_t>(kLongRead));
  EXPECT_EQ(body.find("</paramhist>"), std::string::npos);
  // The log is written in cp1251, so it is converted before searching. There the message has plain
  // quotes, not &quot;.
  const std::string log = rtl::Cp1251ToUtf8(rtl::ReadFileBytes(LogFileName));
  EXPECT_NE(
      log.find("Попытка чтения значений параметров из базы данных \"zzz\" завершилась ошибкой с кодом -11"),
      std::string::npos)
      << log;
}

// The early cases stop before any read. Without SESSID the body is empty; the other cases give a
// head with no reqtime and no lines.
TEST_F(ParamhistTest, StatusAnswers) {
  FillArchives();
  const std::string range = Range("2026-01-15 11:00:00", "2026-01-15 11:02:00");
  struct Case {
    const char* name;
    std::string query;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no SESSID", "FROMDATE=1&TODATE=2&PIDS[]=5:1:0:1", ""},
      {"unknown session", "SESSID=" + Enc(Base64Encode("{nope}")) + range + "&PIDS[]=5:1:0:1",
       "<paramhist status=\"2\" msg=\"нет доступа\"></paramhist>"},
      {"no FROMDATE", Session() + "&TODATE=1&PIDS[]=5:1:0:1",
       "<paramhist status=\"3\" msg=\"не задано поле fromdate\"></paramhist>"},
      {"no TODATE", Session() + "&FROMDATE=1&PIDS[]=5:1:0:1",
       "<paramhist status=\"3\" msg=\"не задано поле todate\"></paramhist>"},
      {"no DBALIAS", Session() + range + "&DBPIDS[]=1",
       "<paramhist status=\"3\" msg=\"не задано поле dbalias\"></paramhist>"},
      {"empty DBALIAS", Session() + range + "&DBALIAS=&DBPIDS[]=1",
       "<paramhist status=\"3\" msg=\"не задано поле dbalias\"></paramhist>"},
      {"no ids", Session() + range, "<paramhist status=\"3\" msg=\"не задано поле pids[]\"></paramhist>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Body(c.query), c.body) << c.name;

  // TYPE other than full reads nothing; FULL in capitals reads; FROMPOINT changes nothing.
  for (const char* type : {"upd", "other"}) {
    const std::string body = Body(Session() + range + "&PIDS[]=5:1:0:1&TYPE=" + type);
    EXPECT_TRUE(std::regex_search(body, std::regex(std::string(kHeadOk) + "</paramhist>$"))) << type << body;
  }
  EXPECT_TRUE(control_->Calls("GETDBPARAMS").empty());
  const std::string full = Body(Session() + range + "&PIDS[]=5:1:0:1&TYPE=FULL");
  EXPECT_EQ(Lines(full).size(), 3u) << full;
  // FROMPOINT=77 must leave the lines exactly as in the full read.
  EXPECT_EQ(Lines(Body(Session() + range + "&PIDS[]=5:1:0:1&FROMPOINT=77")), Lines(full));
  // An unreadable date reads nothing and stays status 0.
  EXPECT_TRUE(Lines(Body(Session() + Range("abc", "2026-01-15 11:02:00") + "&PIDS[]=5:1:0:1")).empty());

  // Each step breaks one more dependency. The statuses show that Tagsmith is checked before
  // Stations, and Stations before HistrelState.
  HistrelState = -1;
  EXPECT_EQ(Body(Session() + range + "&PIDS[]=5:1:0:1"),
            "<paramhist status=\"8\" msg=\"нет доступа к библиотеке Histrel.dll\"></paramhist>");
  Stations.reset();
  EXPECT_EQ(Body(Session() + range + "&PIDS[]=5:1:0:1"),
            "<paramhist status=\"7\" msg=\"нет доступа к библиотеке Feedlink.dll\"></paramhist>");
  Tagsmith.reset();
  EXPECT_EQ(Body(Session() + range + "&PIDS[]=5:1:0:1"),
            "<paramhist status=\"6\" msg=\"нет доступа к библиотеке Tagsmith.dll\"></paramhist>");
}

// A DBPIDS entry that is not an integer fails before any read. The conversion message reaches msg
// escaped with &apos; and &lt;, and reaches the log raw, under a header line.
TEST_F(ParamhistTest, ADatabaseIdThatIsNoIntegerAnswersStatus10AndIsLogged) {
  FillArchives();
  const std::string body = Body(Session() + "&DBALIAS=main&DBPIDS[]=1&DBPIDS[]=x<y" +
                                Range("2026-01-15 11:00:00", "2026-01-15 11:02:00"));
  EXPECT_EQ(
      body.rfind("<paramhist status=\"10\" msg=\"&apos;x&lt;y&apos; is not a valid integer value\" reqtime=",
                 0),
      0u)
      << body;
  EXPECT_EQ(body.substr(body.size() - 12), "</paramhist>");
  EXPECT_TRUE(control_->Calls("GETDBPARAMS").empty());
  std::ifstream in(LogFileName, std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The log is not UTF-8, so the header is converted with Utf8ToAnsiText before searching. The
  // message must follow the header.
  const std::string head = Utf8ToAnsiText("Ошибка при обработке запроса paramhist:");
  const size_t at = log.find(head + "\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log.find("'x<y' is not a valid integer value\r\n", at), std::string::npos);
}

// timec follows the zone offset of each value's own instant across the change to summer time.
TEST_F(ParamhistTest, LocalTimesFollowTheOffsetOfEachValue) {
  // Berlin moves from UTC+1 to UTC+2 at 01:00 UTC on the samples' day. So 00:30 UTC shows as
  // 01:30, and 01:30 UTC as 03:30.
  ASSERT_EQ(control_->add_param("main", 1, 1, 5, 1, 0, 1), 0);
  const std::vector<THistSample> s = {Analog(1, FileTime(2026, 3, 29, 0, 30, 0), 1),
                                      Analog(1, FileTime(2026, 3, 29, 1, 30, 0), 2)};
  ASSERT_EQ(control_->add_samples("main", s.data(), 2), 0);
  const auto lines = Lines(
      Body(Session() + "&DBALIAS=main&DBPIDS[]=1" + Range("2026-03-29 00:00:00", "2026-03-29 05:00:00")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("timec=\"2026-03-29 01:30:00.000\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("timec=\"2026-03-29 03:30:00.000\""), std::string::npos) << lines[1];
}

// A library missing only EditSampleUTC still loads, with that pointer null. One missing
// R_SetParamInfo is refused and leaves that pointer null, while Initialize stays set.
TEST(HistrelBinding, LoadsWithoutOnlyTheOptionalEntry) {
  ASSERT_TRUE(LoadHistrel_DLL(QX_HISTREL_NOEDIT_PATH));
  EXPECT_EQ(Histrel_dll::EditSampleUTC, nullptr);
  EXPECT_NE(Histrel_dll::R_SetParamInfo, nullptr);
  EXPECT_FALSE(LoadHistrel_DLL(QX_HISTREL_NOENTRY_PATH));
  EXPECT_EQ(Histrel_dll::R_SetParamInfo, nullptr);
  EXPECT_NE(Histrel_dll::Initialize, nullptr);
  ASSERT_TRUE(LoadHistrel_DLL(QX_HISTREL_PATH));
  EXPECT_NE(Histrel_dll::EditSampleUTC, nullptr);
  // FreeHistrel_DLL reports true even when nothing is loaded, as after the failed load of a
  // missing file.
  EXPECT_TRUE(FreeHistrel_DLL());
  EXPECT_FALSE(LoadHistrel_DLL("/nonexistent/Histrel.dll"));
  EXPECT_TRUE(FreeHistrel_DLL());  // nothing loaded
}

TEST(HistrelBinding, ErrorDescriptions) {
  // Zero, a positive code and codes without a text, such as -16 and -34, all give an empty string.
  for (int32_t code : {0, -16, -34, 1}) EXPECT_EQ(GetErrDescription(code), "") << code;
  // The texts are stored in the ANSI code page, so they are converted before comparing. -666 gets
  // a general text rather than an empty string.
  EXPECT_EQ(AnsiToUtf8Text(GetErrDescription(-15)),
            "Передача информации из базы данных прервана по инициативе вызывающей программы");
  EXPECT_EQ(AnsiToUtf8Text(GetErrDescription(-666)), "Неизвестная ошибка");
  EXPECT_EQ(AnsiToUtf8Text(GetErrDescription(-33)),
            "Не удалось найти параметр в БД, соответствующий переданному паспорту");
}

}  // namespace
