// The report-server and trend-panel stand-ins on a small project, with values from the history stand-in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#include "histrel_control.h"
#include "servers/servers.h"
#include "standin_servers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The Id line of one.rep. OpenedReport opens the report by this id.
const std::string kReportId = "{6F1D2C3A-9B8E-4A7D-8C61-2E5F4B3A1D90}";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads two bytes little-endian; for example, bytes 0x80 0x02 give 640.
uint32_t Le16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8);
}
// Reads two bytes big-endian, as JPEG segment headers store them.
uint32_t Be16(const std::string& b, size_t at) {
  return (static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]);
}
// Reads four bytes little-endian from two Le16 reads. The result is unsigned, so a negative BMP
// height would read as a large number.
uint32_t Le32(const std::string& b, size_t at) {
  return Le16(b, at) | (Le16(b, at + 2) << 16);
}

// Width and height of a GIF, JPEG or BMP file; zeros when it is none of them.
std::pair<uint32_t, uint32_t> PictureSize(const std::string& b) {
  // Width and height follow the six-byte GIF signature, at offsets 6 and 8.
  if (b.size() > 10 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return {Le16(b, 6), Le16(b, 8)};
  // A BMP counts only if the size field at offset 2 equals the real file size. The width and
  // height are read at 18 and 22.
  if (b.size() > 26 && b.starts_with("BM") && Le32(b, 2) == b.size()) return {Le32(b, 18), Le32(b, 22)};
  // A JPEG must start with FF D8 and end with FF D9. Its segments are walked from offset 2.
  if (b.size() > 4 && b.starts_with("\xFF\xD8") && b.ends_with("\xFF\xD9")) {
    for (size_t at = 2; at + 9 < b.size();) {
      // A segment that does not start with FF stops the walk, and the result is zeros.
      if (static_cast<uint8_t>(b[at]) != 0xFF) break;
      const uint8_t marker = static_cast<uint8_t>(b[at + 1]);
      // In the two frame headers matched here (C0 and C2), the height is at +5 and the width at
      // +7. The pair is returned as width first.
      if (marker == 0xC0 || marker == 0xC2) return {Be16(b, at + 7), Be16(b, at + 5)};
      // The segment length counts its own two bytes but not the marker, hence the extra 2.
      at += 2 + Be16(b, at + 2);
    }
  }
  return {0, 0};
}

// The first quantisation value of a JPEG file's first table.
int FirstQuantValue(const std::string& b) {
  // Finds the first FF DB segment. After the marker come two length bytes and a precision/id byte,
  // so the first table value sits at +5. Without such a segment the result is -1.
  const size_t at = b.find("\xFF\xDB");
  return at == std::string::npos ? -1 : static_cast<uint8_t>(b[at + 5]);
}

class StandinsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Registered once for the whole suite, before any test creates a server.
    standin::RegisterReportServerStandin();
    standin::RegisterTrendPanelStandin();
  }
  void SetUp() override {
    project_ = dir_.emplace().path();
    fs::create_directories(project_ / "Reports");
    fs::create_directories(project_ / "Panels");
    fs::create_directories(project_ / "out");
    // Each Row names four numbers, a label and an aggregate. The 9:9:9:9 row has no archive
    // parameter behind it, and the second sheet's name carries characters that must be escaped.
    std::ofstream(project_ / "Reports" / "one.rep")
        << "; a test report\nId=" << kReportId
        << "\nName=Сводка\nSheet=Давления\nRow=1:1:1:1|Давление|avg\nRow=1:1:1:1|Давление, максимум|max\n"
           "Row=1:1:1:1|Отсчёты|count\nRow=9:9:9:9|Нет в архиве|avg\nSheet=Второй "
           "<лист>\nRow=1:1:1:1|Первое|first\n";
    // One pen on parameter 1:1:1:1, with a 3600 window and a 0..100 scale.
    std::ofstream(project_ / "Panels" / "p.pnl")
        << "Name=Давления\nWindow=3600\nMin=0\nMax=100\nPen=1:1:1:1|#ff0000|Давление на входе\n";
    histrel_ = ::dlopen(QX_HISTREL_PATH, RTLD_NOW);
    ASSERT_TRUE(histrel_);
    auto* init = reinterpret_cast<int32_t (*)(const char*, int32_t)>(::dlsym(histrel_, "INITIALIZE"));
    auto* add_param = reinterpret_cast<THistrelTestAddParam*>(::dlsym(histrel_, "HistrelTest_AddParam"));
    auto* add_samples =
        reinterpret_cast<THistrelTestAddSamples*>(::dlsym(histrel_, "HistrelTest_AddSamples"));
    // The project path is given with a trailing '/'. The added parameter's last four arguments
    // match the rows' 1:1:1:1.
    ASSERT_EQ(init((project_.string() + "/").c_str(), 0), 0);
    ASSERT_EQ(add_param("test", 1, 1, 1, 1, 1, 1), 0);
    // Four values, ten minutes apart, ending a minute ago: 20, 40, 60, 80.
    const time_t end = ::time(nullptr) - 60;
    std::vector<THistSample> samples;
    for (int i = 0; i < 4; ++i) {
      THistSample s{};
      s.Id = 1;
      // The samples fall 30, 20, 10 and 0 minutes before end, in increasing time order.
      const time_t t = end - (3 - i) * 600;
      // The same instant is stored twice: as 100-ns ticks in Time, and as fractional days in
      // TimeI.
      s.Time = static_cast<uint64_t>(t) * 10000000ull + 116444736000000000ull;
      s.TimeI = static_cast<double>(t) / 86400.0 + 25569.0;
      s.QualLow = 192;
      s.Kind = 1;
      s.Value.Analog = static_cast<float>(20 * (i + 1));
      samples.push_back(s);
    }
    ASSERT_EQ(add_samples("test", samples.data(), 4), 0);
  }
  void TearDown() override {
    EXPECT_EQ(servers::LiveServerObjects(), 0);
    // The history library is closed before the project folder is removed.
    if (histrel_) ::dlclose(histrel_);
    dir_.reset();
  }
  // Uses EXPECT rather than ASSERT because it returns a value. It returns null if creation fails,
  // so callers ASSERT on the result.
  std::unique_ptr<servers::IJReportsSrv> OpenedReport() {
    std::unique_ptr<servers::IJReportsSrv> r;
    EXPECT_EQ(servers::CreateReportServer(r), servers::kOk);
    if (!r) return r;
    // This helper gives the project with a trailing backslash, while the tests give a trailing
    // '/'.
    EXPECT_EQ(r->SetProject(project_.string() + "\\"), servers::kOk);
    EXPECT_EQ(r->OpenReportById(*servers::TryStringToGuid(kReportId)), servers::kOk);
    EXPECT_EQ(r->BuildOpenedReport(0), servers::kOk);
    return r;
  }
  std::string Out(const std::string& name) const { return (project_ / "out").string() + "\\" + name; }
  std::unique_ptr<servers::IEPanel> OpenedPanel() {
    std::unique_ptr<servers::IEPanel> p;
    EXPECT_EQ(servers::CreateTrendPanel(p), servers::kOk);
    if (!p) return p;
    servers::ComBool ok = 0;
    // Only the OpenPanel result is checked, because both calls write into the same flag.
    p->Init(project_.string() + "/", &ok);
    p->OpenPanel("Давления", project_.string() + "/", &ok);
    EXPECT_EQ(ok, servers::kComTrue);
    return p;
  }

  std::optional<qxtest::TempDir> dir_;
  fs::path project_;
  void* histrel_ = nullptr;
};

TEST_F(StandinsTest, AWebPageHasItsSheetsWithTheAggregatesOfTheArchive) {
  auto r = OpenedReport();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->SaveAsWebPage(Out("{G}.html"), 0), servers::kOk);
  const std::string page = ReadAll(project_ / "out" / "{G}.html");
  // The main page links to per-sheet pages in a "_files" folder named after the page.
  EXPECT_NE(page.find("href=\"{G}_files/Sheet1.htm\""), std::string::npos) << page;
  const std::string sheet0 = ReadAll(project_ / "out" / "{G}_files" / "Sheet0.htm");
  // Average of 20, 40, 60 and 80 is 50, written with three decimals.
  EXPECT_NE(sheet0.find("<td>Давление</td><td>avg</td><td>50.000</td>"), std::string::npos) << sheet0;
  EXPECT_NE(sheet0.find("<td>max</td><td>80.000</td>"), std::string::npos) << sheet0;
  EXPECT_NE(sheet0.find("<td>count</td><td>4</td>"), std::string::npos) << sheet0;
  // A row with no archived data shows "-".
  EXPECT_NE(sheet0.find("<td>Нет в архиве</td><td>avg</td><td>-</td>"), std::string::npos) << sheet0;
  const std::string sheet1 = ReadAll(project_ / "out" / "{G}_files" / "Sheet1.htm");
  EXPECT_NE(sheet1.find("<h2>Второй &lt;лист&gt;</h2>"), std::string::npos) << sheet1;
  // The first value in time order is 20.
  EXPECT_NE(sheet1.find("<td>first</td><td>20.000</td>"), std::string::npos) << sheet1;
}

// A discrete passport's sum is a count of its samples at 1 and is written as one, as are its 0/1 extremes;
// its mean keeps the decimals, and an analog passport's whole values keep them too.
TEST_F(StandinsTest, ADiscretePassportsAggregatesAreWholeNumbersButItsMean) {
  auto* add_param = reinterpret_cast<THistrelTestAddParam*>(::dlsym(histrel_, "HistrelTest_AddParam"));
  auto* add_samples = reinterpret_cast<THistrelTestAddSamples*>(::dlsym(histrel_, "HistrelTest_AddSamples"));
  // A discrete parameter whose last four arguments (1, 2, 1, 6) match the 1:2:1:6 rows of
  // pump.rep.
  ASSERT_EQ(add_param("test", 2, HIST_KIND_DISCRETE, 1, 2, 1, 6), 0);
  const time_t end = ::time(nullptr) - 60;
  std::vector<THistSample> samples;
  for (const int value : {1, 0, 1, 1}) {
    THistSample s{};
    s.Id = 2;
    // Values are placed 0, 10, 20 and 30 minutes before end, so the list runs backwards in time.
    const time_t t = end - static_cast<time_t>(samples.size()) * 600;
    s.Time = static_cast<uint64_t>(t) * 10000000ull + 116444736000000000ull;
    s.TimeI = static_cast<double>(t) / 86400.0 + 25569.0;
    s.QualLow = 192;
    s.Kind = HIST_KIND_DISCRETE;
    s.Value.Discrete = static_cast<uint8_t>(value);
    samples.push_back(s);
  }
  ASSERT_EQ(add_samples("test", samples.data(), static_cast<int32_t>(samples.size())), 0);
  std::ofstream(project_ / "Reports" / "pump.rep")
      << "Id={11111111-2222-3333-4444-555555555555}\nName=Насос\nSheet=Насос\nRow=1:2:1:6|В работе|sum\n"
         "Row=1:2:1:6|В работе|max\nRow=1:2:1:6|В работе|min\nRow=1:2:1:6|В работе|avg\n"
         "Row=1:1:1:1|Давление|max\n";
  std::unique_ptr<servers::IJReportsSrv> r;
  ASSERT_EQ(servers::CreateReportServer(r), servers::kOk);
  r->SetProject(project_.string() + "/");
  ASSERT_EQ(r->OpenReportByName("Насос"), servers::kOk);
  ASSERT_EQ(r->BuildOpenedReport(0), servers::kOk);
  ASSERT_EQ(r->ExportSingleFile(Out("pump.html"), 0), servers::kOk);
  const std::string sheet = ReadAll(project_ / "out" / "pump.html");
  // Three of the four values are 1, so the sum is 3 and the mean is 0.750. The analog row keeps
  // its decimals: 80.000.
  for (const char* cell : {"<td>sum</td><td>3</td>", "<td>max</td><td>1</td>", "<td>min</td><td>0</td>",
                           "<td>avg</td><td>0.750</td>", "<td>max</td><td>80.000</td>"})
    EXPECT_NE(sheet.find(cell), std::string::npos) << cell << " in\n" << sheet;
}

TEST_F(StandinsTest, ThePeriodLimitsTheValues) {
  std::unique_ptr<servers::IJReportsSrv> r;
  ASSERT_EQ(servers::CreateReportServer(r), servers::kOk);
  r->SetProject(project_.string() + "/");
  ASSERT_EQ(r->OpenReportByName("Сводка"), servers::kOk);
  // A period before every sample.
  r->SetPeriod(40000, 40001);
  ASSERT_EQ(r->BuildOpenedReport(0), servers::kOk);
  ASSERT_EQ(r->ExportSingleFile(Out("all.html"), 0), servers::kOk);
  const std::string all = ReadAll(project_ / "out" / "all.html");
  // No values in the period gives a count of 0. The second sheet is still written.
  EXPECT_NE(all.find("<td>count</td><td>0</td>"), std::string::npos) << all;
  EXPECT_NE(all.find("Второй &lt;лист&gt;"), std::string::npos);
}

TEST_F(StandinsTest, UnknownReportsDoNotOpenAndNothingIsWrittenBeforeABuild) {
  std::unique_ptr<servers::IJReportsSrv> r;
  ASSERT_EQ(servers::CreateReportServer(r), servers::kOk);
  r->SetProject(project_.string() + "/");
  EXPECT_NE(r->OpenReportByName("Нет такого"), servers::kOk);
  // A freshly made GUID matches no report file.
  EXPECT_NE(r->OpenReportById(servers::NewGuid()), servers::kOk);
  // A build with nothing opened fails.
  EXPECT_NE(r->BuildOpenedReport(0), servers::kOk);
  ASSERT_EQ(r->OpenReportByName("Сводка"), servers::kOk);
  // An opened but unbuilt report exports nothing, not even an empty file.
  EXPECT_NE(r->ExportPdf(Out("r.pdf"), 0), servers::kOk);
  EXPECT_FALSE(fs::exists(project_ / "out" / "r.pdf"));
}

TEST_F(StandinsTest, SheetExportWritesOneFileASheetAndListsThem) {
  auto r = OpenedReport();
  ASSERT_TRUE(r);
  // The names are written into the caller's zeroed buffer through the pointer passed by address.
  std::vector<char> buffer(1000, 0);
  char* names = buffer.data();
  int32_t count = 0;
  ASSERT_EQ(r->ExportSheets(Out("sheet"), 0, &names, &count), servers::kOk);
  // Each name is followed by '|', including the last. The names are raw, without escaping.
  EXPECT_EQ(std::string(buffer.data()), "Давления|Второй <лист>|");
  EXPECT_EQ(count, 2);
  EXPECT_NE(ReadAll(project_ / "out" / "sheet0.html").find("50.000"), std::string::npos);
  EXPECT_TRUE(fs::exists(project_ / "out" / "sheet1.html"));
}

TEST_F(StandinsTest, SheetNamesThatDoNotFitTheBufferAreNotListed) {
  std::ofstream def(project_ / "Reports" / "many.rep");
  def << "Name=Много\n";
  // Thirty sheets of 60 letters each. This report has no Id line and is opened by name.
  for (int i = 0; i < 30; ++i) def << "Sheet=" << std::string(60, 'a' + i % 26) << "\n";
  def.close();
  std::unique_ptr<servers::IJReportsSrv> r;
  ASSERT_EQ(servers::CreateReportServer(r), servers::kOk);
  r->SetProject(project_.string() + "/");
  ASSERT_EQ(r->OpenReportByName("Много"), servers::kOk);
  ASSERT_EQ(r->BuildReport(0), servers::kOk);
  std::vector<char> buffer(1000, 0);
  char* names = buffer.data();
  int32_t count = 0;
  ASSERT_EQ(r->ExportSheets(Out("s"), 0, &names, &count), servers::kOk);
  // Each listed name takes 61 bytes with its '|'. 16 × 61 = 976 fits, but 17 × 61 = 1037 would
  // pass the 999 bytes left before the final zero. All 30 sheet files are still written, up to
  // s29.
  EXPECT_EQ(count, 16);  // 16 names of 61 bytes fit before the final zero
  EXPECT_EQ(std::strlen(buffer.data()), 16u * 61);
  EXPECT_TRUE(fs::exists(project_ / "out" / "s29.html"));
}

TEST_F(StandinsTest, PdfExportWritesADocument) {
  auto r = OpenedReport();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->ExportPdf(Out("r.pdf"), 0), servers::kOk);
  const std::string pdf = ReadAll(project_ / "out" / "r.pdf");
  // Only the PDF header and end marker are checked, not the content.
  EXPECT_TRUE(pdf.starts_with("%PDF-")) << pdf.substr(0, 10);
  EXPECT_NE(pdf.find("%%EOF"), std::string::npos);
  EXPECT_NE(pdf.find("/Count 2"), std::string::npos);  // one page a sheet
}

struct PictureCase {
  std::string ext;
  int32_t width, height;
  // Requested and expected picture size. The expected size shows where the panel clamps the
  // request.
  uint32_t want_width, want_height;
};

class PanelPictureTest : public StandinsTest, public ::testing::WithParamInterface<PictureCase> {};

// The file is written for the requested extension, and its size is read back from the bytes. Since
// PictureSize knows only GIF, BMP and JPEG, every case's file must be one of those.
TEST_P(PanelPictureTest, PicturesHaveTheAskedSizeWithinTheLimits) {
  const PictureCase& c = GetParam();
  auto p = OpenedPanel();
  ASSERT_TRUE(p);
  p->SetPictureSize(c.width, c.height);
  servers::ComBool ok = 0;
  ASSERT_EQ(p->SavePanelToFile("Давления", Out("{G}." + c.ext), &ok), servers::kOk);
  EXPECT_EQ(ok, servers::kComTrue);
  const auto size = PictureSize(ReadAll(project_ / "out" / ("{G}." + c.ext)));
  EXPECT_EQ(size, std::make_pair(c.want_width, c.want_height)) << c.ext;
  // Every format is the service's and its group's only (webhost serves it as the service), whatever the
  // umask.
  const auto perms = fs::status(project_ / "out" / ("{G}." + c.ext)).permissions();
  // Only the permission bits are compared. Masking with 0777 drops the file-type bits.
  EXPECT_EQ(static_cast<mode_t>(perms) & 0777, 0640u) << c.ext;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PanelPictureTest,
    ::testing::Values(PictureCase{"gif", 640, 320, 640, 320}, PictureCase{"jpg", 641, 321, 641, 321},
                      PictureCase{"JPG", 5, 17, 16, 17}, PictureCase{"bmp", 33, 15, 33, 16},
                      PictureCase{"BMP", 9000, 20, 8192, 20}, PictureCase{"x.jpg", 100, 100, 100, 100},
                      PictureCase{"png", 50, 40, 50, 40}));

TEST_F(StandinsTest, TheArchivedValuesAreDrawnInThePensColour) {
  auto p = OpenedPanel();
  ASSERT_TRUE(p);
  // 400 × 300 at 3 bytes a pixel gives rows of 1200 bytes. That is a multiple of 4, so the rows
  // carry no padding.
  p->SetPictureSize(400, 300);
  servers::ComBool ok = 0;
  ASSERT_EQ(p->SavePanelToFile("Давления", Out("a.bmp"), &ok), servers::kOk);
  const std::string bmp = ReadAll(project_ / "out" / "a.bmp");
  ASSERT_EQ(PictureSize(bmp), std::make_pair(400u, 300u));
  // Red pixels inside the plot, above the captions.
  int red = 0;
  for (int y = 30; y < 250; ++y)
    for (int x = 100; x < 380; ++x) {
      // Past the 54-byte header, rows are stored bottom-up, so picture row y is stored row 299 -
      // y. Each pixel is blue, green, red.
      const size_t at = 54 + static_cast<size_t>(299 - y) * 1200 + static_cast<size_t>(x) * 3;
      const auto b = static_cast<uint8_t>(bmp[at]), g = static_cast<uint8_t>(bmp[at + 1]),
                 r = static_cast<uint8_t>(bmp[at + 2]);
      // Strongly red with little green and blue: the pen colour, not the gray or black of the
      // axes.
      if (r > 180 && g < 120 && b < 120) ++red;
    }
  EXPECT_GT(red, 20);
}

// The scale's unit is drawn above the scale's labels, left of the title; without Unit= that corner stays
// blank.
TEST_F(StandinsTest, TheUnitIsDrawnAboveTheScale) {
  std::ofstream(project_ / "Panels" / "unit.pnl")
      << "Name=С единицей\nWindow=3600\nMin=0\nMax=1.6\nUnit=МПа\nPen=1:1:1:1|#ff0000|Давление на входе\n";
  // Counts near-black pixels in the top-left corner of a 400 × 300 BMP. The same index rule
  // applies as in the red-pixel test.
  const auto dark_in_corner = [&](const std::string& panel) {
    std::unique_ptr<servers::IEPanel> p;
    EXPECT_EQ(servers::CreateTrendPanel(p), servers::kOk);
    servers::ComBool ok = 0;
    p->Init(project_.string() + "/", &ok);
    p->OpenPanel(panel, project_.string() + "/", &ok);
    p->SetPictureSize(400, 300);
    EXPECT_EQ(p->SavePanelToFile(panel, Out("corner.bmp"), &ok), servers::kOk) << panel;
    const std::string bmp = ReadAll(project_ / "out" / "corner.bmp");
    EXPECT_EQ(PictureSize(bmp), std::make_pair(400u, 300u));
    int dark = 0;
    // Left of the plot (48 px at this height) and above the top label (which starts below y 18).
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 46; ++x) {
        const size_t at = 54 + static_cast<size_t>(299 - y) * 1200 + static_cast<size_t>(x) * 3;
        // The bounds check keeps a short file from being read past its end.
        if (at + 2 < bmp.size() && static_cast<uint8_t>(bmp[at]) < 100 &&
            static_cast<uint8_t>(bmp[at + 1]) < 100 && static_cast<uint8_t>(bmp[at + 2]) < 100)
          ++dark;
      }
    return dark;
  };
  EXPECT_EQ(dark_in_corner("Давления"), 0);
  EXPECT_GT(dark_in_corner("С единицей"), 10);
}

TEST_F(StandinsTest, QualityIsClampedToItsRange) {
  // Each call opens a new panel, so no quality setting carries over between saves.
  auto save = [&](int32_t quality) {
    auto p = OpenedPanel();
    servers::ComBool ok = 0;
    p->SetPictureQuality(quality, &ok);
    const std::string name = "q" + std::to_string(quality) + ".jpg";
    EXPECT_EQ(p->SavePanelToFile("Давления", Out(name), &ok), servers::kOk);
    return FirstQuantValue(ReadAll(project_ / "out" / name));
  };
  // Above 100 is treated as 100, and below 1 as 1. At 100 the first table value is 1, and a lower
  // quality gives larger values.
  EXPECT_EQ(save(500), save(100));
  EXPECT_EQ(save(100), 1);
  EXPECT_EQ(save(-3), save(1));
  EXPECT_GT(save(1), save(50));
}

TEST_F(StandinsTest, AnExtensionThatNamesFoldersIsNotWritten) {
  auto p = OpenedPanel();
  ASSERT_TRUE(p);
  auto refused = [&](const std::string& ext) {
    // ok starts true, so a refusal has to set it false explicitly as well as return an error.
    servers::ComBool ok = servers::kComTrue;
    const bool written = p->SavePanelToFile("Давления", Out("{G}." + ext), &ok) == servers::kOk;
    return !written && ok == servers::kComFalse;
  };
  // Any separator or ".." in the extension is refused, even "g..if", which climbs nowhere.
  for (const std::string ext : {"jpg/../../evil.jpg", "x\\y.gif", "x/y.bmp", "..gif", "g..if"})
    EXPECT_TRUE(refused(ext)) << ext;
  // Climbing out of a folder that exists is refused as well.
  fs::create_directories(project_ / "out" / "{G}.x");
  for (const std::string ext : {"x\\..\\..\\evil.gif", "x/../../evil.gif", "x/../.."})
    EXPECT_TRUE(refused(ext)) << ext;
  EXPECT_TRUE(fs::is_empty(project_ / "out" / "{G}.x"));
  EXPECT_FALSE(fs::exists(project_ / "evil.gif"));
  EXPECT_FALSE(fs::exists(project_ / "evil.jpg"));
  // After all refusals, out/ holds only the {G}.x folder made above, and that folder is empty.
  EXPECT_EQ(std::distance(fs::directory_iterator(project_ / "out"), fs::directory_iterator()), 1);
}

TEST_F(StandinsTest, AnUnknownPanelIsNotCreated) {
  std::unique_ptr<servers::IEPanel> p;
  ASSERT_EQ(servers::CreateTrendPanel(p), servers::kOk);
  servers::ComBool ok = 0;
  p->Init(project_.string() + "/", &ok);
  p->OpenPanel("Нет такой", project_.string() + "/", &ok);
  // An unknown panel reports -100 in the flag, and saving it afterwards fails without writing a
  // file.
  EXPECT_EQ(ok, -100);
  EXPECT_NE(p->SavePanelToFile("Нет такой", Out("a.gif"), &ok), servers::kOk);
  EXPECT_FALSE(fs::exists(project_ / "out" / "a.gif"));
}

}  // namespace
