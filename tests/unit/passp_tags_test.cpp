// The live-value tags over a store of the real live-data stand-in, whose one passport each case sets to
// the kind, value and quality it needs, and the catalogue stand-in for the description tags.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>

#include "Passptags.h"
#include "Settings.h"
#include "Tagsmithdll.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "stations_fixture.h"
#include "tagsmith_control.h"

namespace {

namespace fs = std::filesystem;
using rtl::AnsiString;

// Converts a UTF-8 literal to code page 1251, the encoding of the renderer's AnsiString texts, so
// the cases can be written in UTF-8 and the results turned back with Cp1251ToUtf8 to compare them.
AnsiString A(const std::string& utf8) {
  return rtl::Utf8ToCp1251(utf8);
}

// Builds a tag's parameter list from UTF-8 "Name=Value" entries and keeps their order, which
// matters because several rules below depend on which entry comes first.
rtl::TStringList List(const std::vector<std::string>& utf8_entries) {
  rtl::TStringList l;
  for (const auto& e : utf8_entries) l.Add(A(e));
  return l;
}

// A one-station catalogue of pipe-separated lines, nested in station and group blocks that each
// close with end. Its only passport line names 1:1:0:1, the address Render appends, so the
// description tags can find it.
const char kCatalogue[] = R"(type|1|Аналоговый вход
passproot|1|0|Паспорта
  station|2|1|Северная|SRV
    group|3|1|Насос 1
      passport|1:1:0:1|1|S1.H1_PIN|Давление на входе|МПа|1.6|0|1.2|0.2|1.4|0.1
    end
  end
end
)";

// Each test gets a store holding passport 1:1:0:1 as the global Stations, and web folders that put
// picture tags under /scada/. TearDown restores every global the fixture changed and deletes the
// catalogue folder if LoadCatalogue made one.
class PasspTagsTest : public qxtest::StationsFixture {
 protected:
  void SetUp() override {
    qxtest::StationsFixture::SetUp();
    // WebServerDir and WebProjectDir are process globals read when image tags are built, so they
    // are saved here and put back in TearDown for the tests that follow.
    saved_server_dir_ = WebServerDir;
    saved_project_dir_ = WebProjectDir;
    // The folder has no drive letter and mixed separators. With project folder scada, a relative
    // picture path becomes src="/scada/...", the kImg prefix the cases expect.
    WebServerDir = "/srv/www\\scada";
    WebProjectDir = "scada";
    StartedStore({"1:1:0:1"});
    Stations = std::move(store_);
  }
  void TearDown() override {
    Stations.reset();
    Tagsmith.reset();
    WebServerDir = saved_server_dir_;
    WebProjectDir = saved_project_dir_;
    if (!project_.empty()) fs::remove_all(project_);
    qxtest::StationsFixture::TearDown();
  }

  // The process shows this for passport 1:1:0:1 from now on.
  void Show(uint8_t kind, float analog, uint8_t discrete, uint8_t quality) {
    TPasspState r = qxtest::Passp("1:1:0:1");
    r.Kind = kind;
    if (kind == PASSP_KIND_DISCRETE)
      r.Value.Discrete = discrete;
    else
      r.Value.Analog = analog;
    // Quality goes into QualHigh. The cases treat 0 as good and 6, 7 and 255 as bad, which shows
    // as Ош. followed by the number.
    r.QualHigh = quality;
    standin_.SetPassport(r);
    ASSERT_EQ(standin_.Tick(), 1);
  }

  // The replacement of a tag naming 1:1:0:1, or none when the renderer left it alone.
  std::optional<std::string> Render(const std::string& tag, std::vector<std::string> params) {
    // The address goes after the caller's entries, so a rule that takes the first matching entry
    // still sees the case's own parameters first.
    for (const char* address : {"StationID=1", "PasspType=1", "GroupID=0", "PasspID=1"})
      params.push_back(address);
    // None of the expected outputs equals this sentinel. If replace still holds it afterwards, the
    // renderer never assigned it, and Render reports nullopt, which differs from an empty result.
    const AnsiString kUntouched = "\x01untouched";
    AnsiString replace = kUntouched;
    bool repoll = false;
    RenderPasspValue(List(params), tag, replace, repoll);
    EXPECT_FALSE(repoll) << "the passport is polled already";
    if (replace == kUntouched) return std::nullopt;
    return rtl::Cp1251ToUtf8(replace);
  }

  void LoadCatalogue() {
    // The folder name carries the process id so parallel runs do not share it. It is cleared first
    // in case an earlier run left it behind.
    project_ = fs::temp_directory_path() / ("qx_passptags_" + std::to_string(::getpid()));
    fs::remove_all(project_);
    fs::create_directories(project_ / "Tagsmith");
    std::ofstream(project_ / "Tagsmith" / "Catalogue.txt", std::ios::binary) << kCatalogue;
    Tagsmith = std::make_unique<TTagsmith>(QX_TAGSMITH_PATH);
    ASSERT_TRUE(Tagsmith->Loaded) << Tagsmith->ErrorText;
    // Must come after the TTagsmith constructor, because KeepCatalogueCalls opens the library with
    // RTLD_NOLOAD, which succeeds only for a library that is already loaded.
    KeepCatalogueCalls();
    ASSERT_TRUE(Tagsmith->SPINITIALIZE(0, 0, (project_.string() + "/").c_str()));
  }
  static void KeepCatalogueCalls() {
    // RTLD_NOLOAD returns a handle to the copy TTagsmith loaded instead of loading another, and
    // dlclose only drops the reference this call added.
    void* lib = dlopen(QX_TAGSMITH_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    reinterpret_cast<TTagsmithTestKeepCallLog*>(dlsym(lib, "TagsmithTest_KeepCallLog"))(1);
    dlclose(lib);
  }
  static std::string CatalogueCalls() {
    void* lib = dlopen(QX_TAGSMITH_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return "";
    auto* log = reinterpret_cast<TTagsmithTestCallLog*>(dlsym(lib, "TagsmithTest_CallLog"));
    // The first call, with no buffer, returns the log's length. The buffer gets one extra byte for
    // the terminator, and the second call's return value, the length written, trims it.
    std::string text(static_cast<size_t>(log(nullptr, 0)) + 1, '\0');
    text.resize(static_cast<size_t>(log(text.data(), static_cast<int32_t>(text.size()))));
    dlclose(lib);
    return text;
  }

  AnsiString saved_server_dir_, saved_project_dir_;
  fs::path project_;
};

constexpr uint8_t A1 = PASSP_KIND_ANALOG, D2 = PASSP_KIND_DISCRETE, K3 = 3;

// One rendering case: kind, analog, discrete and quality go to Show, tag and params go to Render,
// and rule labels the case in failure messages.
struct RuleCase {
  const char* rule;
  const char* tag;
  std::vector<std::string> params;
  uint8_t kind;
  float analog;
  uint8_t discrete;
  uint8_t quality;
  std::optional<std::string> want;  // none: the tag is left alone
};

const std::string kImg = "<IMG  src=\"/scada/";

TEST_F(PasspTagsTest, BadQualityRules) {
  // With quality 6 and up, the outcome depends on kind and parameters. For an analog passport,
  // Type must be Pictures exactly as written to get an image; PICTURES yields the bare text, and
  // [error] without Type leaves the tag alone. For a discrete passport, PicE wins over [error],
  // pictures matches in any case, and without Type the error code shows. Backslashes in picture
  // paths become slashes.
  const std::vector<RuleCase> cases = {
      {"B1 quality tag", "PasspQuality", {"Precision=2"}, A1, 1, 0, 7, "Ош.7"},
      {"B1 time stamp, any case", "passptimestamp", {}, A1, 1, 0, 7, "Ош.7"},
      {"B1 InOut", "PasspValue", {"InOut=Вкл/Откл", "[error]=x.gif", "Type=TEXTS"}, D2, 0, 1, 7, "Ош.7"},
      {"B1 from 6 on", "PasspValue", {"InOut=a/b"}, D2, 0, 1, 6, "Ош.6"},
      {"B2 Pictures as written",
       "PasspValue",
       {"[error]=pic\\err.gif", "Type=Pictures"},
       A1,
       1,
       0,
       7,
       kImg + "pic/err.gif\">"},
      {"B2 PICTURES is a text here",
       "PasspValue",
       {"[error]=err.gif", "Type=PICTURES"},
       A1,
       1,
       0,
       7,
       "err.gif"},
      {"B2 other Type", "PasspValue", {"[error]=Нет связи", "Type=TEXTS"}, A1, 1, 0, 7, "Нет связи"},
      {"B3 [error] without Type",
       "PasspValue",
       {"[error]=err.gif", "Precision=2"},
       A1,
       1,
       0,
       7,
       std::nullopt},
      {"B4 no [error]", "PasspValue", {"Precision=2", "Type=PICTURES"}, A1, 1, 0, 255, "Ош.255"},
      {"B5 PicE first",
       "PasspValue",
       {"[error]=err.gif", "Type=PICTURES", "PicE=bad.gif"},
       D2,
       0,
       1,
       7,
       kImg + "bad.gif\">"},
      {"B5 empty PicE", "PasspValue", {"PicE=", "[error]=err.gif"}, D2, 0, 1, 7, ""},
      {"B6 empty [error]", "PasspValue", {"[error]=", "Type=TEXTS"}, D2, 0, 1, 7, ""},
      {"B6 pictures upper-cased",
       "PasspValue",
       {"[error]=err.gif", "Type=pictures"},
       D2,
       0,
       1,
       7,
       kImg + "err.gif\">"},
      {"B6 text", "PasspValue", {"[error]=Нет связи", "Type=TEXTS"}, D2, 0, 1, 7, "Нет связи"},
      {"B6 without Type", "PasspValue", {"[error]=Нет связи"}, D2, 0, 1, 7, "Ош.7"},
      {"B7", "PasspValue", {"Type=TEXTS", "[true]=Да"}, D2, 0, 1, 7, "Ош.7"},
      {"B8 other kind", "PasspValue", {"[error]=err.gif", "Type=TEXTS", "PicE=bad.gif"}, K3, 1, 0, 7, "Ош.7"},
  };
  for (const auto& c : cases) {
    Show(c.kind, c.analog, c.discrete, c.quality);
    EXPECT_EQ(Render(c.tag, c.params), c.want) << c.rule;
  }
}

TEST_F(PasspTagsTest, GoodQualityRules) {
  // The default entry comes first and the two ranges share the bound 5, so the value 5 picks
  // [0..5] because the first matching range wins.
  const std::vector<std::string> ranges = {"[...]=def.gif", "[0..5]=low.gif", "[5..10]=high.gif"};
  auto with = [&](std::vector<std::string> p, const std::vector<std::string>& more) {
    p.insert(p.end(), more.begin(), more.end());
    return p;
  };
  // Quality 0 is good. PasspQuality is matched only as written; in lower case it falls through to
  // the value rules, which give Ош.! for a bare analog. If Precision is not a number, 2.5 is shown
  // with no decimals as 3. InOut splits at the first slash: the left part when the byte is
  // non-zero, otherwise the rest, and the whole text when there is no slash. Analog ranges need a
  // [...] entry and a Type of pictures, texts or alarm.
  const std::vector<RuleCase> cases = {
      {"G1 quality as written", "PasspQuality", {"Precision=2"}, A1, 1, 0, 5, "5"},
      {"G1 lower case falls through", "passpquality", {}, A1, 1, 0, 0, "Ош.!"},
      {"G3 analog", "PasspValue", {"Precision=2", "Type=TEXTS", "[...]=x"}, A1, 3.14159f, 0, 0, "3,14"},
      {"G3 not a number", "PasspValue", {"Precision=x"}, A1, 2.5f, 0, 0, "3"},
      {"G3 discrete", "PasspValue", {"Precision=2", "InOut=a/b"}, D2, 0, 1, 0, "Ош.!"},
      {"G4 bounds inclusive, first wins", "PasspValue", ranges, A1, 5, 0, 0, kImg + "low.gif\">"},
      {"G4 default", "PasspValue", ranges, A1, 11, 0, 0, kImg + "def.gif\">"},
      {"G5 on", "PasspValue", {"InOut=Вкл/Откл", "Pic0=off.gif"}, D2, 0, 1, 0, "Вкл"},
      {"G5 any byte but 0 is on", "PasspValue", {"InOut=Вкл/Откл"}, D2, 0, 9, 0, "Вкл"},
      {"G5 off", "PasspValue", {"InOut=Вкл/Откл"}, D2, 0, 0, 0, "Откл"},
      {"G5 first slash", "PasspValue", {"InOut=a/b/c"}, D2, 0, 0, 0, "b/c"},
      {"G5 no slash, on", "PasspValue", {"InOut=Работа"}, D2, 0, 1, 0, "Работа"},
      {"G5 no slash, off", "PasspValue", {"InOut=Работа"}, D2, 0, 0, 0, "Работа"},
      {"G5 empty", "PasspValue", {"InOut="}, D2, 0, 1, 0, "Ош.!"},
      {"G6 on", "PasspValue", {"Pic0=off.gif", "Pic1=on.gif", "Type=TEXTS"}, D2, 0, 1, 0, kImg + "on.gif\">"},
      {"G6 off", "PasspValue", {"Pic0=off.gif", "Pic1=on.gif"}, D2, 0, 0, 0, kImg + "off.gif\">"},
      {"G6 no Pic1", "PasspValue", {"Pic0=off.gif"}, D2, 0, 1, 0, kImg + "\">"},
      {"G7 a bare analog tag", "PasspValue", {}, A1, 1, 0, 0, "Ош.!"},
      {"G8", "PasspValue", with(ranges, {"Type=pictures"}), A1, 7.5f, 0, 0, kImg + "high.gif\">"},
      {"G8 no [...]", "PasspValue", {"Type=PICTURES", "[0..5]=low.gif"}, A1, 1, 0, 0, std::nullopt},
      {"G9 found", "PasspValue", {"Type=Texts", "[...]=Норма", "[0..5]=Мало"}, A1, 0, 0, 0, "Мало"},
      {"G9 default", "PasspValue", {"Type=TEXTS", "[...]=Норма", "[0..5]=Мало"}, A1, 6, 0, 0, "Норма"},
      {"G10 found",
       "PasspValue",
       {"Type=ALARM", "[...]=quiet.mp3", "[90..100]=siren.mp3"},
       A1,
       95,
       0,
       0,
       "<audio autoplay loop=loop><source src=siren.mp3 type=audio/mpeg></audio>"},
      {"G10 default",
       "PasspValue",
       {"Type=alarm", "[...]=quiet.mp3", "[90..100]=siren.mp3"},
       A1,
       10,
       0,
       0,
       "<audio autoplay loop=loop><source src=quiet.mp3 type=audio/mpeg></audio>"},
      // An empty sound would make the browser fetch "type=audio/mpeg" on every refresh.
      {"G10 empty sound found",
       "PasspValue",
       {"Type=ALARM", "[...]=quiet.mp3", "[90..100]="},
       A1,
       95,
       0,
       0,
       ""},
      {"G10 empty default", "PasspValue", {"Type=ALARM", "[...]=", "[90..100]=siren.mp3"}, A1, 10, 0, 0, ""},
      {"G11 other Type", "PasspValue", with(ranges, {"Type=SOUND"}), A1, 1, 0, 0, std::nullopt},
      {"G12",
       "PasspValue",
       {"Type=Pictures", "[true]=on.gif", "[false]=off.gif"},
       D2,
       0,
       0,
       0,
       kImg + "off.gif\">"},
      {"G13", "PasspValue", {"Type=texts", "[true]=Да", "[false]=Нет"}, D2, 0, 1, 0, "Да"},
      {"G14 other Type", "PasspValue", {"Type=ALARM", "[true]=Да"}, D2, 0, 1, 0, std::nullopt},
      {"G15 on", "PasspValue", {}, D2, 0, 4, 0, "1"},
      {"G15 off", "PasspValue", {"[true]=Да"}, D2, 0, 0, 0, "0"},
      {"G16 other kind", "PasspValue", {"Type=TEXTS", "[...]=x"}, K3, 1, 0, 0, "Ош.!"},
  };
  for (const auto& c : cases) {
    Show(c.kind, c.analog, c.discrete, c.quality);
    EXPECT_EQ(Render(c.tag, c.params), c.want) << c.rule;
  }
}

TEST_F(PasspTagsTest, TheTimeStampIsTheValuesTimeInLocalTime) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "MSK-3", 1);
  ::tzset();
  // Kind analog and quality 0, so PasspTimeStamp shows the value's time. MSK-3 is UTC+3 with no
  // daylight rule, so 12:00 UTC prints as 15:00, written day.month.year.
  Show(A1, 1, 0, 0);
  // kClock is 12:00 UTC; the value was read on that clock.
  EXPECT_EQ(Render("PasspTimeStamp", {}), "05.03.2024 15:00:00");
  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST_F(PasspTagsTest, APassportNotPolledYetJoinsThePollingAndAsksForARepoll) {
  LoadCatalogue();
  const int32_t before = Stations->GetPasspCount();
  const rtl::TStringList params = List({"StationID=1", "PasspType=1", "GroupID=0", "PasspID=300"});
  AnsiString replace;
  bool repoll = false;
  RenderPasspValue(params, "PasspValue", replace, repoll);
  // The first render adds the passport to the store, asks the catalogue for its information, and
  // answers Ош.254 with a request to poll again.
  EXPECT_EQ(rtl::Cp1251ToUtf8(replace), "Ош.254");
  EXPECT_TRUE(repoll);
  EXPECT_EQ(Stations->GetPasspCount(), before + 1);
  EXPECT_NE(CatalogueCalls().find("SPGETPASSPORTINFORMATION 1:1:0:300"), std::string::npos)
      << CatalogueCalls();

  // Until the library writes it the record holds the key's qualities.
  repoll = false;
  RenderPasspValue(params, "PasspValue", replace, repoll);
  // The second render finds the record just added, whose qualities are the 255 TagPasspKey gives a
  // key, so no repoll is asked.
  EXPECT_EQ(rtl::Cp1251ToUtf8(replace), "Ош.255");
  EXPECT_FALSE(repoll);
}

TEST_F(PasspTagsTest, AddressParametersAreCutToTheirFieldsAndDefaultToZero) {
  // 257 keeps its low 8 bits, 1; the non-number x becomes 0; 65537 keeps its low 16 bits, 1; and
  // -1 becomes 255. PidText writes station, type, group, number, hence 1:0:255:1.
  const TPasspState key = TagPasspKey(List({"StationID=257", "PasspType=x", "PasspID=65537", "GroupID=-1"}));
  EXPECT_EQ(PidText(key), "1:0:255:1");
  EXPECT_EQ(key.QualLow, 255);
  EXPECT_EQ(key.QualHigh, 255);
  EXPECT_EQ(key.Kind, 0);
  EXPECT_EQ(PidText(TagPasspKey(rtl::TStringList())), "0:0:0:0");
}

TEST_F(PasspTagsTest, WithoutTheStoreTheValueTagsPointToTheLog) {
  Stations.reset();
  AnsiString replace;
  bool repoll = false;
  // Without a store, the value tags answer with a fixed two-line message naming the library and
  // the log file, and never ask for a repoll.
  RenderPasspValue(List({"PasspID=1"}), "PasspValue", replace, repoll);
  EXPECT_EQ(rtl::Cp1251ToUtf8(replace),
            "Ошибка инициализации библиотеки Feedlink.dll\n  Смотрите QUINTREL.log ");
  EXPECT_FALSE(repoll);
}

TEST_F(PasspTagsTest, DescriptionTagsTakeTheCataloguesTexts) {
  // Before any catalogue is loaded, the description tags answer Ош. with no number.
  EXPECT_EQ(rtl::Cp1251ToUtf8(RenderPasspInfo(List({"PasspID=1"}), "PasspName")), "Ош.");
  LoadCatalogue();
  const std::vector<std::string> known = {"StationID=1", "PasspType=1", "GroupID=0", "PasspID=1"};
  EXPECT_EQ(rtl::Cp1251ToUtf8(RenderPasspInfo(List(known), "PasspName")), "Давление на входе");
  EXPECT_EQ(rtl::Cp1251ToUtf8(RenderPasspInfo(List(known), "PasspCipher")), "S1.H1_PIN");
  EXPECT_EQ(rtl::Cp1251ToUtf8(RenderPasspInfo(List(known), "PasspMeasure")), "МПа");
  const int32_t before = Stations->GetPasspCount();
  // An address the catalogue does not know, with GroupID defaulting to 0, answers " ? ". Unlike
  // the value tags, it adds nothing to the store.
  EXPECT_EQ(RenderPasspInfo(List({"StationID=1", "PasspType=1", "PasspID=99"}), "PasspName"), " ? ");
  EXPECT_EQ(Stations->GetPasspCount(), before);
}

// A relative path is joined under /WebProjectDir/. When the site folder has a drive, a path on the
// same drive, compared without case, becomes relative to the site folder with one ../ per level
// climbed: from C:\inetpub\wwwroot\scada, C:\c.gif lies three levels up. A path on another drive
// stays absolute, with its backslashes turned to slashes.
TEST(MakeImgTag, RelativeAndDrivePaths) {
  const AnsiString saved_server = WebServerDir, saved_project = WebProjectDir;
  struct Case {
    const char* site;
    const char* path;
    const char* want;
  } cases[] = {
      {"/srv/www\\scada", "pics\\pump.gif", "<IMG  src=\"/scada/pics/pump.gif\">"},
      {"/srv/www\\scada", "pics/pump.gif", "<IMG  src=\"/scada/pics/pump.gif\">"},
      // The site folder has no drive: a path with one lies on another drive.
      {"/srv/www\\scada", "C:\\pics\\pump.gif", "<IMG  src=\"C:/pics/pump.gif\">"},
      {"C:\\inetpub\\wwwroot\\scada", "C:\\inetpub\\wwwroot\\scada\\pics\\a.gif",
       "<IMG  src=\"pics/a.gif\">"},
      {"C:\\inetpub\\wwwroot\\scada", "c:\\INETPUB\\wwwroot\\img\\b.gif", "<IMG  src=\"../img/b.gif\">"},
      {"C:\\inetpub\\wwwroot\\scada", "C:\\c.gif", "<IMG  src=\"../../../c.gif\">"},
      {"C:\\inetpub\\wwwroot\\scada", "D:\\inetpub\\c.gif", "<IMG  src=\"D:/inetpub/c.gif\">"},
      {"C:\\inetpub\\wwwroot\\scada", "pics\\a.gif", "<IMG  src=\"/scada/pics/a.gif\">"},
      {"", "a.gif", "<IMG  src=\"/scada/a.gif\">"},
  };
  WebProjectDir = "scada";
  for (const auto& c : cases) {
    WebServerDir = c.site;
    EXPECT_EQ(MakeImgTag(c.path), c.want) << c.site << " " << c.path;
  }
  WebServerDir = saved_server;
  WebProjectDir = saved_project;
}

// The source goes in as given, blanks and all, with no quoting, and an empty source writes no tag
// at all.
TEST(MakeAudioTag, TakesTheSourceUnchangedAndWritesNothingWithoutOne) {
  EXPECT_EQ(MakeAudioTag("snd/a b.mp3"),
            "<audio autoplay loop=loop><source src=snd/a b.mp3 type=audio/mpeg></audio>");
  EXPECT_EQ(MakeAudioTag(""), "");
}

// FindRangeEntry returns the name, the part before =, of the first entry after [...] whose
// inclusive bounds hold the value. Bounds are read in the regional format with a comma, and blanks
// and exponents are allowed. An entry whose bounds do not read as numbers is skipped.
TEST(FindRangeEntry, Boundaries) {
  struct Case {
    const char* what;
    std::vector<std::string> params;
    float value;
    const char* want;  // null: not found
  } cases[] = {
      {"upper bound included, first wins", {"[...]=d", "[0..5]=a", "[5..10]=b"}, 5, "[0..5]"},
      {"lower bound included", {"[...]=d", "[0..5]=a", "[5..10]=b"}, 0, "[0..5]"},
      {"between", {"[...]=d", "[0..5]=a", "[5..10]=b"}, 5.5f, "[5..10]"},
      {"outside", {"[...]=d", "[0..5]=a"}, -0.5f, nullptr},
      {"entries before [...] are never examined", {"[0..5]=a", "[...]=d", "[5..10]=b"}, 1, nullptr},
      {"no [...]", {"[0..5]=a"}, 1, nullptr},
      {"bounds that are no numbers are skipped",
       {"[...]=d", "[a..5]=x", "[0..b]=y", "[0..9]=z"},
       1,
       "[0..9]"},
      {"the point is not the decimal separator",
       {"[...]=d", "[0.5..1.5]=x", "[0,5..1,5]=y"},
       1,
       "[0,5..1,5]"},
      {"negative bounds", {"[...]=d", "[-10..-1]=n"}, -5, "[-10..-1]"},
      {"blanks around the numbers", {"[...]=d", "[ 1 .. 2 ]=b"}, 2, "[ 1 .. 2 ]"},
      {"exponents", {"[...]=d", "[1e2..2E2]=b"}, 150, "[1e2..2E2]"},
      {"an entry without = has no name", {"[...]=d", "[0..5]", "=[0..5]", "[0..9]=z"}, 1, "[0..9]"},
      {"an open range is no range", {"[...]=d", "[2..3", "[2..3=x", "[1..]=y", "[..1]=z"}, 2, nullptr},
      {"compared as 32-bit floats", {"[...]=d", "[0,1..0,2]=f"}, 0.2f, "[0,1..0,2]"},
      {"lower bound as a 32-bit float", {"[...]=d", "[0,1..0,2]=f"}, 0.1f, "[0,1..0,2]"},
      {"a value of NaN", {"[...]=d", "[-1e38..1e38]=all"}, std::numeric_limits<float>::quiet_NaN(), nullptr},
  };
  // As a double, 0.2f is slightly above 0.2, so it lies inside [0,1..0,2] only because the bound
  // 0,2 is read as a float too.
  for (const auto& c : cases) {
    AnsiString found = "none";
    const bool ok = FindRangeEntry(List(c.params), c.value, found);
    EXPECT_EQ(ok, c.want != nullptr) << c.what;
    if (c.want) {
      EXPECT_EQ(found, c.want) << c.what;
    }
  }
}

TEST(FloatToFixedText, RegionalSeparatorAndFifteenSignificantDigits) {
  struct Case {
    double value;
    int32_t digits;
    const char* want;
  } cases[] = {
      {3.14159f, 2, "3,14"},
      {2.5, 0, "3"},
      {-2.5, 0, "-3"},
      {9.996, 2, "10,00"},
      {-0.001, 2, "0,00"},
      {0.006, 2, "0,01"},
      {0.5, 3, "0,500"},
      {1234567.0f, 1, "1234567,0"},
      {100, -1, "100"},
      {0, 2, "0,00"},
      // A float carries more digits than fifteen: past them only zeros follow.
      {1.0f / 3.0f, 18, "0,333333343267441000"},
      {1.0f / 3.0f, 25, "0,333333343267441000"},
      {123456789012345.0, 2, "123456789012345,00"},
      {std::numeric_limits<double>::quiet_NaN(), 2, "NAN"},
      {-std::numeric_limits<double>::infinity(), 2, "-INF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FloatToFixedText(c.value, c.digits), c.want) << c.value << " " << c.digits;
}

// Only a comma is accepted as the decimal point. Blanks around the number, a sign and an exponent
// are allowed, while a blank after the sign, a trailing character or a word such as inf fail. An
// exponent past the float range reads as infinity and one below it as 0, and both count as
// success.
TEST(TryTextToFloat, TheRegionalFormatOnly) {
  struct Case {
    const char* text;
    std::optional<float> want;
  } cases[] = {
      {"1,5", 1.5f}, {" -2 ", -2.0f}, {"+,5", 0.5f}, {"5,", 5.0f},        {"1e3", 1000.0f},
      {"1.5", {}},   {"", {}},        {",", {}},     {"1,5x", {}},        {"1e", {}},
      {"1,2,3", {}}, {"inf", {}},     {"- 1", {}},   {"1e400", INFINITY}, {"1e-400", 0.0f},
  };
  for (const auto& c : cases) {
    float v = -99;
    const bool ok = TryTextToFloat(c.text, v);
    EXPECT_EQ(ok, c.want.has_value()) << c.text;
    if (ok && c.want) {
      EXPECT_EQ(v, *c.want) << c.text;
    }
  }
}

}  // namespace
