/*
 * Tests the three report tag renderers and WholeDecimal against server fakes held by the fixture.
 * SetUp points the global settings (WebServerDir, WebProjectDir, Project, BaseURL, LogFileName) at
 * a fresh temporary directory, and TearDown clears them. TearDown also checks that no server
 * object is still alive and that the ComInitialize count is back to zero. Tests steer the fakes
 * through fields of fakes_.script, then check the calls it records, the HTML each tag returns and
 * the files left in site/temp. FillTemp and TempEntries observe the rotation of the temporary
 * folder that the tags perform.
 */
#include "Reporttags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "Log.h"
#include "Settings.h"
#include "Webmodule.h"
#include "report_fakes.h"
#include "rtl/codepage.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using rtl::operator""_a;

// Keeps the entries in the given order, each as raw "Name=value" text, so tests can pass
// duplicates or malformed entries unchanged.
rtl::TStringList Params(std::initializer_list<rtl::AnsiString> entries) {
  rtl::TStringList list;
  for (const auto& e : entries) list.Add(e);
  return list;
}

// Encodes every byte as uppercase %XX, not only unsafe ones, which matches the links the renderers
// build; for example "ab" gives "%61%62". The 4-byte buffer holds "%XX" plus the terminating NUL.
std::string PercentAll(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

// Reads in binary mode so cp1251 bytes and CR LF come back untouched; a missing file yields an
// empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ReportTagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory is created first so that root_ is valid for every path below;
    // RepList must exist because the link tag writes its stub pages there.
    root_ = dir_.emplace().path();
    fs::create_directories(Temp() / "RepList");
    WebServerDir = (root_ / "site").string();
    WebProjectDir = "scada";
    // The project path is converted to cp1251 by the _a literal, which is the form the fakes echo
    // back in "SetProject" and "Init" calls.
    Project = "C:\\Проект\\demo.prj"_a;
    BaseURL = MakeBaseURL(WebProjectDir);
    LogFileName = (root_ / "ext.log").string();
  }
  void TearDown() override {
    // These checks run before the settings are cleared. Resetting dir_ last deletes the directory
    // only after no global still points into it.
    EXPECT_EQ(servers::LiveServerObjects(), 0);
    EXPECT_EQ(servers::ComInitCount(), 0);
    WebServerDir.clear();
    WebProjectDir.clear();
    Project.clear();
    BaseURL.clear();
    LogFileName.clear();
    dir_.reset();
  }
  fs::path Temp() const { return root_ / "site" / "temp"; }
  // Builds the path with backslashes, the form that appears in the recorded calls, so GuidIn can
  // find it with a plain substring search.
  std::string TempText() const { return (root_ / "site").string() + "\\temp\\"; }
  // Fills temp with n pictures written one minute apart, the first one oldest.
  void FillTemp(int n) {
    // Starting two hours back makes every filled picture older than anything a tag writes, and
    // {P100} is the oldest, so it is the file that rotation is expected to remove first.
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (int i = 0; i < n; ++i) {
      const fs::path p = Temp() / ("{P" + std::to_string(100 + i) + "}.gif");
      std::ofstream(p) << "x";
      fs::last_write_time(p, base + std::chrono::minutes(i));
    }
  }
  size_t TempEntries() const {
    size_t n = 0;
    // The RepList folder is left out, so rotation checks count only the picture files.
    for (const auto& e : fs::directory_iterator(Temp()))
      if (e.path().filename() != "RepList") ++n;
    return n;
  }
  // The GUID that a call's path names after the temp folder.
  static std::string GuidIn(const std::string& call, const std::string& temp_text) {
    // Takes the 38 characters after the temp path, the length of a braced GUID. An empty result
    // when the path is absent then fails TryStringToGuid.
    const size_t at = call.find(temp_text);
    if (at == std::string::npos) return {};
    return call.substr(at + temp_text.size(), 38);
  }

  // Held in an optional so that TearDown can delete the directory at a chosen point.
  std::optional<qxtest::TempDir> dir_;
  fs::path root_;
  qxtest::ServerFakes fakes_;
};

TEST_F(ReportTagsTest, ReportLinkWritesTheStubPageAndLinksToIt) {
  // The name is percent-encoded in the URL but appears raw in the stub's file name and in the link
  // text.
  EXPECT_EQ(RenderReportLink(Params({"Name=ab"})),
            "<A HREF =\"/scada/Quintrel.dll/ShowPage?temp/RepList/rep.%61%62.html\">ab</A>");
  const std::string stub = ReadAll(Temp() / "RepList" / "rep.ab.html");
  const char* lines[] = {"<html>",         "<head>", "<title> Name </title>",
                         "<head> </head>", "<body>", "<#ReportGo Name=\"ab\">",
                         "</body>"};
  // Each stub line must carry a "yyyy-mm-dd hh:nn:ss.zzz: " prefix and end in CR LF. regex_replace
  // escapes the regex metacharacters of the expected text so that it matches literally.
  std::string pattern;
  for (const char* l : lines)
    pattern += "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}: " +
               std::regex_replace(l, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") + "\r\n";
  EXPECT_TRUE(std::regex_match(stub, std::regex(pattern))) << stub;
  // Written whole: no scratch file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(Temp() / "RepList"), fs::directory_iterator()), 1);
  // Rendering a link never creates a server.
  EXPECT_TRUE(fakes_.script.calls.empty());
}

TEST_F(ReportTagsTest, ReportLinkOfTypeViewReportRedirectsAndKeepsAnExistingStub) {
  const rtl::AnsiString name = "Сводка 1"_a;
  // On disk the stub's name is the UTF-8 form of the cp1251 name.
  std::ofstream(Temp() / "RepList" / rtl::Cp1251ToUtf8("rep." + name + ".html"), std::ios::binary) << "mine";
  // With Type=viewReport the tag returns a refresh redirect instead of an anchor, and the existing
  // stub keeps its content "mine" rather than being rewritten.
  EXPECT_EQ(RenderReportLink(Params({"Name=" + name, "Type=viewReport"})),
            "<meta http-equiv=REFRESH CONTENT=\"0;URL=/scada/Quintrel.dll/ShowPage?temp/RepList/rep." +
                PercentAll(name) + ".html\">");
  EXPECT_EQ(ReadAll(Temp() / "RepList" / rtl::Cp1251ToUtf8("rep." + name + ".html")), "mine");
}

TEST_F(ReportTagsTest, ReportGoBuildsTheWebPageAndRedirectsToItsFirstSheet) {
  const std::string out = RenderReportGo(Params({"Name=" + "Сводка"_a}));
  const auto& calls = fakes_.script.calls;
  ASSERT_EQ(calls.size(), 5u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "create report server");
  EXPECT_EQ(calls[1], "SetProject C:\\Проект\\demo.prj");
  EXPECT_EQ(calls[2], "OpenReportByName Сводка");
  EXPECT_EQ(calls[3], "BuildReport 0");
  // The GUID is fresh on each render, so it is taken from the last call and then used to check
  // both the save path and the redirect.
  const std::string guid = GuidIn(calls[4], TempText());
  ASSERT_TRUE(servers::TryStringToGuid(guid)) << calls[4];
  EXPECT_EQ(calls[4], "SaveAsWebPage " + TempText() + guid + ".html 0");
  EXPECT_EQ(
      out, "<meta http-equiv=REFRESH CONTENT='0;URL=/scada/temp/" + PercentAll(guid) + "_files/Sheet0.htm'>");
}

TEST_F(ReportTagsTest, ReportGoStopsWhenTheReportDoesNotOpenAndRedirectsEvenWhenTheBuildFails) {
  // A nonzero open result yields the error text and stops right after OpenReportByName, before any
  // rotation.
  fakes_.script.open_result = 1;
  FillTemp(50);
  EXPECT_EQ(RenderReportGo(Params({"Name=X"})), "Рапорт \"X\" не создан !"_a);
  EXPECT_EQ(fakes_.script.calls.back(), "OpenReportByName X");
  EXPECT_EQ(TempEntries(), 50u);  // no rotation before the report opened

  // Resets the recorded calls and results so that the second half starts from defaults.
  fakes_.script = {};
  fakes_.script.build_result = servers::kFail;
  const std::string out = RenderReportGo(Params({"Name=X"}));
  // A failed build ends the calls there, with no SaveAsWebPage, yet the tag still returns a
  // redirect. Before that, rotation removed exactly one of the 50 pictures.
  EXPECT_EQ(fakes_.script.calls.back(), "BuildReport 0");
  EXPECT_EQ(TempEntries(), 49u);
  EXPECT_TRUE(out.starts_with("<meta http-equiv=REFRESH CONTENT='0;URL=/scada/temp/%7B")) << out;
  EXPECT_TRUE(out.ends_with("%7D_files/Sheet0.htm'>")) << out;
}

TEST_F(ReportTagsTest, ServersThatCannotBeCreatedLeaveTheTagEmpty) {
  fakes_.script.create_report = false;
  fakes_.script.create_panel = false;
  EXPECT_EQ(RenderReportGo(Params({"Name=X"})), "");
  EXPECT_EQ(RenderHistoryPicture(Params({"PanelName=P"})), "");
  // Each renderer attempts creation once, and when creation is refused it returns an empty string
  // without making further calls.
  EXPECT_EQ(fakes_.script.calls, (std::vector<std::string>{"create report server", "create panel"}));
}

TEST_F(ReportTagsTest, AThreadInTheOtherApartmentCreatesNoServer) {
  // Once the thread sits in the multithreaded apartment, neither renderer attempts creation. The
  // count stays at the test's own 1, and uninitialising it lets TearDown see 0.
  ASSERT_EQ(servers::ComInitialize(servers::Apartment::MultiThreaded), servers::kOk);
  EXPECT_EQ(RenderReportGo(Params({"Name=X"})), "");
  EXPECT_EQ(RenderHistoryPicture(Params({"PanelName=P"})), "");
  EXPECT_TRUE(fakes_.script.calls.empty());
  EXPECT_EQ(servers::ComInitCount(), 1);
  servers::ComUninitialize();
}

// The params are appended after PanelName, and ext is the extension expected in both the save path
// and the image URL.
struct PictureCase {
  std::vector<rtl::AnsiString> params;
  std::string size;     // the SetPictureSize call
  std::string quality;  // the SetPictureQuality call, or empty
  std::string ext;
};

// Inherits the fixture so the same settings, fakes and checks in TearDown apply to every case.
class HistoryPictureTest : public ReportTagsTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(HistoryPictureTest, SizeQualityAndExtensionFollowTheParameters) {
  const PictureCase& c = GetParam();
  rtl::TStringList params = Params({"PanelName=" + "Давление"_a});
  for (const auto& p : c.params) params.Add(p);
  const std::string out = RenderHistoryPicture(params);
  std::vector<std::string> want = {"create panel", "Init C:\\Проект\\demo.prj",
                                   "OpenPanel Давление C:\\Проект\\demo.prj", c.size};
  if (!c.quality.empty()) want.push_back(c.quality);
  const auto& calls = fakes_.script.calls;
  // The +1 allows for the final SavePanelToFile call, whose path contains the new GUID and is
  // checked on its own.
  ASSERT_EQ(calls.size(), want.size() + 1) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.end() - 1), want);
  const std::string guid = GuidIn(calls.back(), TempText());
  ASSERT_TRUE(servers::TryStringToGuid(guid)) << calls.back();
  EXPECT_EQ(calls.back(), "SavePanelToFile Давление " + TempText() + guid + "." + c.ext);
  // The image URL uses "Temp" with a capital T, and the alt text is the raw cp1251 panel name.
  EXPECT_EQ(out, "<IMG  src=\"/scada/Temp/" + guid + "." + c.ext + "\" alt=\"" + "Давление"_a + "\">");
}

// A size is used only when both Width and Height parse as whole decimals; otherwise the size is
// 400 300, and negative or zero values pass through. "JPG", "jpg" and "x.jpg" keep their text and
// add a quality call, which is 70 when PictureQuality is missing or not a number. "jpeg", "Jpg"
// and "png" fall back to gif, while "aBMP" gives bmp.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryPictureTest,
    ::testing::Values(
        PictureCase{{"Width=640", "Height=320", "FormatFile=gif"}, "SetPictureSize 640 320", "", "gif"},
        PictureCase{{"Width=640"}, "SetPictureSize 400 300", "", "gif"},
        PictureCase{{"Width=640", "Height=3x"}, "SetPictureSize 400 300", "", "gif"},
        PictureCase{{"Width=-5", "Height=0"}, "SetPictureSize -5 0", "", "gif"},
        PictureCase{{"FormatFile=JPG"}, "SetPictureSize 400 300", "SetPictureQuality 70", "JPG"},
        PictureCase{{"FormatFile=x.jpg", "PictureQuality=85"},
                    "SetPictureSize 400 300",
                    "SetPictureQuality 85",
                    "x.jpg"},
        PictureCase{{"FormatFile=jpg", "PictureQuality=high"},
                    "SetPictureSize 400 300",
                    "SetPictureQuality 70",
                    "jpg"},
        PictureCase{{"FormatFile=jpeg"}, "SetPictureSize 400 300", "", "gif"},
        PictureCase{{"FormatFile=Jpg"}, "SetPictureSize 400 300", "", "gif"},
        PictureCase{{"FormatFile=png"}, "SetPictureSize 400 300", "", "gif"},
        PictureCase{{"FormatFile=aBMP"}, "SetPictureSize 400 300", "", "bmp"}));

TEST_F(ReportTagsTest, PanelNotCreatedStopsBeforeDrawingAndRotation) {
  // An opening result of -100 yields the error text, with OpenPanel as the last call and all 50
  // pictures still in place.
  fakes_.script.panel_opened = -100;
  FillTemp(50);
  EXPECT_EQ(RenderHistoryPicture(Params({"PanelName=P"})), "График не создан !"_a);
  EXPECT_EQ(fakes_.script.calls.back(), "OpenPanel P C:\\Проект\\demo.prj");
  EXPECT_EQ(TempEntries(), 50u);
}

TEST_F(ReportTagsTest, EveryTagRotatesTheTemporaryFolder) {
  // After each tag the oldest picture is gone. FillTemp runs before each tag to re-create {P100}
  // as the oldest file again.
  FillTemp(50);
  RenderReportLink(Params({"Name=a"}));
  EXPECT_FALSE(fs::exists(Temp() / "{P100}.gif"));
  FillTemp(50);
  RenderReportGo(Params({"Name=a"}));
  EXPECT_FALSE(fs::exists(Temp() / "{P100}.gif"));
  FillTemp(50);
  RenderHistoryPicture(Params({"PanelName=a"}));
  EXPECT_FALSE(fs::exists(Temp() / "{P100}.gif"));
}

// Accepts only an optional sign followed by digits within the int32 range. Blanks, hex prefixes,
// fractions and exponents are rejected, and so are an empty string and a lone "-", unlike
// TryStrToInt, which accepts blanks and hex.
TEST(WholeDecimal, AcceptsOnlySignedDecimalDigitsWithin32Bits) {
  EXPECT_EQ(WholeDecimal("640"), 640);
  EXPECT_EQ(WholeDecimal("-7"), -7);
  EXPECT_EQ(WholeDecimal("+7"), 7);
  EXPECT_EQ(WholeDecimal("2147483647"), 2147483647);
  EXPECT_EQ(WholeDecimal("-2147483648"), INT32_MIN);
  for (const char* bad : {"", "-", "2147483648", " 1", "1 ", "$10", "0x10", "1.0", "1e3"})
    EXPECT_EQ(WholeDecimal(bad), std::nullopt) << bad;
}

}  // namespace
