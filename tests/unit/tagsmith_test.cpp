// The catalogue binding against the catalogue stand-in: loading all forty entries or refusing, the
// descriptions with their defaults, the address rule, the stand-in's browse position and catalogue file,
// and the binding's lock around walks.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Tagsmithdll.h"
#include "rtl/codepage.h"
#include "tagsmith_control.h"

namespace {

namespace fs = std::filesystem;
using rtl::AnsiString;
using rtl::operator""_a;

// Both project paths end with a delimiter, so they name the folder itself.
const std::string kTreeProject = std::string(QX_SOURCE_DIR) + "/tests/fixtures/tagsmith/tree/";
const std::string kDemoProject = std::string(QX_SOURCE_DIR) + "/demo/project/";

// Value-initialised, so kind, qualities, time and value bytes are all zero and only the address is
// set.
TPasspState Passp(uint8_t station, uint8_t type, uint8_t group, uint16_t number) {
  TPasspState p{};
  p.Station = station;
  p.PasspType = type;
  p.Group = group;
  p.Number = number;
  return p;
}

// The stand-in's control entries, through a handle of its own on the same file (so the same state).
class TagsmithControl {
 public:
  // Opens its own handle on the same file, which the loader maps once, so the control entries act
  // on the state the binding sees. Throws if the file or any control entry is missing; the library
  // is reset and its call log switched on before any test call.
  explicit TagsmithControl(const char* path = QX_TAGSMITH_PATH)
      : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error(dlerror());
    Bind(call_log_, "TagsmithTest_CallLog");
    Bind(clear_log_, "TagsmithTest_ClearCallLog");
    Bind(last_error_, "TagsmithTest_LastError");
    Bind(position_, "TagsmithTest_Position");
    Bind(refuse_, "TagsmithTest_RefuseGroup");
    Bind(reset_, "TagsmithTest_Reset");
    TTagsmithTestKeepCallLog* keep_call_log = nullptr;
    Bind(keep_call_log, "TagsmithTest_KeepCallLog");
    reset_();
    keep_call_log(1);
  }
  // The reset before closing leaves no state behind for the next binding that opens the library.
  ~TagsmithControl() {
    reset_();
    dlclose(handle_);
  }
  TagsmithControl(const TagsmithControl&) = delete;
  TagsmithControl& operator=(const TagsmithControl&) = delete;

  // Splits the log at newlines; text after the last newline is not returned, so every entry counts
  // only once it ends with one.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::string line;
    for (char c : Text(call_log_)) {
      if (c != '\n') {
        line += c;
        continue;
      }
      lines.push_back(line);
      line.clear();
    }
    return lines;
  }
  // An entry matches a whole line or a line starting with it and a space, so "SPDEINITIALIZE"
  // matches that call with or without arguments.
  bool Called(const std::string& entry) const {
    for (const auto& line : Calls())
      if (line == entry || line.rfind(entry + " ", 0) == 0) return true;
    return false;
  }
  void ClearCalls() { clear_log_(); }
  std::string LastError() const { return Text(last_error_); }
  std::string Position() const { return Text(position_); }
  void Refuse(const char* name) { refuse_(name); }

 private:
  template <typename F>
  void Bind(F*& f, const char* name) {
    f = reinterpret_cast<F*>(dlsym(handle_, name));
    if (!f) throw std::runtime_error(name);
  }
  // Two-call size rule: with a null buffer the entry returns the text length, then a buffer one
  // byte longer takes the text and its terminator, and the string is cut to the length returned.
  // The error and position entries are passed here too, so their type matches the call log's.
  static std::string Text(TTagsmithTestCallLog* f) {
    std::string text(static_cast<size_t>(f(nullptr, 0)) + 1, '\0');
    text.resize(static_cast<size_t>(f(text.data(), static_cast<int32_t>(text.size()))));
    return text;
  }

  void* handle_;
  TTagsmithTestCallLog* call_log_ = nullptr;
  TTagsmithTestClearCallLog* clear_log_ = nullptr;
  TTagsmithTestLastError* last_error_ = nullptr;
  TTagsmithTestPosition* position_ = nullptr;
  TTagsmithTestRefuseGroup* refuse_ = nullptr;
  TTagsmithTestReset* reset_ = nullptr;
};

class TempFolder {
 public:
  // mkdtemp fills in the six X characters and creates the folder; the destructor removes it with
  // all its contents and ignores errors.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "qx-tagsmith-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // A project folder whose catalogue file holds the text; the project path with its trailing delimiter.
  std::string Project(const std::string& catalogue_utf8) const {
    fs::create_directories(path_ / "Tagsmith");
    std::ofstream(path_ / "Tagsmith" / "Catalogue.txt", std::ios::binary) << catalogue_utf8;
    // The trailing slash makes the returned path name the folder.
    return path_.string() + "/";
  }

 private:
  fs::path path_;
};

// A binding of the stand-in, initialised with a project; the stand-in is reset around each test.
class CatalogueTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only this helper, so the calling test goes on with the binding
  // unloaded or not initialised and its own checks then fail.
  void Init(const std::string& project = kTreeProject) {
    binding_ = std::make_unique<TTagsmith>(QX_TAGSMITH_PATH);
    ASSERT_TRUE(binding_->Loaded) << rtl::Cp1251ToUtf8(binding_->ErrorText);
    ASSERT_TRUE(binding_->SPINITIALIZE(0, 0, project.c_str())) << control_.LastError();
  }

  // Declared before binding_, so it is built first and destroyed last: the library is reset before
  // the binding opens it and again after the binding has gone.
  TagsmithControl control_;
  std::unique_ptr<TTagsmith> binding_;
};

// What one walk saw: "group" lines as the path of names with type, number and id, and the pid text of
// each passport, in the order met.
struct WalkResult {
  // One line per group met, as its full path, then its type, number and id.
  std::vector<std::string> groups;
  std::vector<std::string> passports;
  // Copies of the passport records, in the same order as passports.
  std::vector<TPasspState> records;
};

// Depth-first: the passports at the current position are taken first, then each child group is
// listed, entered, walked and left again. The group array is copied before any recursion, so the
// list being iterated does not depend on the library's array after deeper ENUMGROUPS2 calls. The
// caller must have set the position to the node that path names.
void WalkNode(TTagsmith& t, const std::string& path, WalkResult& out) {
  int32_t count = 0;
  const TPasspState* const* records = nullptr;
  intptr_t reserved = 0;
  // A failed ENUMPASSPORTS adds no passports, but the child groups are still enumerated.
  if (t.ENUMPASSPORTS(&count, &records, &reserved) == 0)
    for (int32_t i = 0; i < count; ++i) {
      out.passports.push_back(PidText(*records[i]));
      out.records.push_back(*records[i]);
    }
  const TGroupInfo* groups = nullptr;
  // An error or an empty list ends this branch of the walk.
  if (t.ENUMGROUPS2(&count, &groups) != 0 || count <= 0) return;
  std::vector<TGroupInfo> children(groups, groups + count);
  std::vector<std::string> names;
  // The record is packed: its fields are read by value, never bound to references.
  for (const auto& g : children) names.push_back(std::string(g.Name));
  for (size_t i = 0; i < children.size(); ++i) {
    const std::string child = path.empty() ? names[i] : path + "\\" + names[i];
    out.groups.push_back(child + " " + std::to_string(children[i].GroupType) + " " +
                         std::to_string(children[i].Number) + " " + std::to_string(children[i].Id));
    // A group that cannot be entered stays listed but is not walked, and no move back to the
    // parent is made for it.
    if (t.CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_CHILD, names[i].c_str()) != 0) continue;
    WalkNode(t, child, out);
    t.CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_PARENT, nullptr);
  }
}

// Holds the binding's lock for the whole walk and starts at the root, so the result does not
// depend on where earlier calls left the position.
WalkResult Walk(TTagsmith& t) {
  auto lock = t.Lock();
  WalkResult out;
  t.CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_ROOT, nullptr);
  WalkNode(t, "", out);
  return out;
}

// --- loading ---

TEST(TagsmithBinding, ResolvesTheFortyEntriesInTheirOrder) {
  // The control opens and resets the library before the binding loads it.
  TagsmithControl control;
  TTagsmith t(QX_TAGSMITH_PATH);
  ASSERT_TRUE(t.Loaded);
  EXPECT_EQ(t.ErrorText, "");
  // DllPath is the canonical path, with links and relative parts resolved.
  EXPECT_EQ(t.DllPath, fs::canonical(QX_TAGSMITH_PATH).string());
  // RTLD_NOLOAD returns a handle only when the library is already loaded, here by the control and
  // the binding, and never loads it.
  void* own = dlopen(QX_TAGSMITH_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(own, nullptr);
  const std::pair<void*, const char*> entries[] = {
      {reinterpret_cast<void*>(t.SPINITIALIZE), "SPINITIALIZE"},
      {reinterpret_cast<void*>(t.SPDEINITIALIZE), "SPDEINITIALIZE"},
      {reinterpret_cast<void*>(t.SPSELECTPASSPORTBLEND), "SPSELECTPASSPORTBLEND"},
      {reinterpret_cast<void*>(t.SPGETPASSPORTINFORMATION), "SPGETPASSPORTINFORMATION"},
      {reinterpret_cast<void*>(t.SPSHOWPASSPORTINFOBLEND), "SPSHOWPASSPORTINFOBLEND"},
      {reinterpret_cast<void*>(t.SPCLOSEINFORMATIONWINDOW), "SPCLOSEINFORMATIONWINDOW"},
      {reinterpret_cast<void*>(t.BEGINBROWSE), "BEGINBROWSE"},
      {reinterpret_cast<void*>(t.CHANGEBROWSEPOSITION), "CHANGEBROWSEPOSITION"},
      {reinterpret_cast<void*>(t.ENUMGROUPS), "ENUMGROUPS"},
      {reinterpret_cast<void*>(t.ENUMGROUPS2), "ENUMGROUPS2"},
      {reinterpret_cast<void*>(t.ENUMPASSPORTS), "ENUMPASSPORTS"},
      {reinterpret_cast<void*>(t.GETCURRENTPOINT), "GETCURRENTPOINT"},
      {reinterpret_cast<void*>(t.ENDBROWSE), "ENDBROWSE"},
      {reinterpret_cast<void*>(t.SPINITIALIZEJL), "SPINITIALIZEJL"},
      {reinterpret_cast<void*>(t.SPINITIALIZEJL2), "SPINITIALIZEJL2"},
      {reinterpret_cast<void*>(t.SPINITONEJL), "SPINITONEJL"},
      {reinterpret_cast<void*>(t.SPINITONESTJL), "SPINITONESTJL"},
      {reinterpret_cast<void*>(t.SPGETJLOGICADDRLIST), "SPGETJLOGICADDRLIST"},
      {reinterpret_cast<void*>(t.SETBROWSEPOSITION), "SETBROWSEPOSITION"},
      {reinterpret_cast<void*>(t.SELECTGROUP), "SELECTGROUP"},
      {reinterpret_cast<void*>(t.SELECTJLOGIC), "SELECTJLOGIC"},
      {reinterpret_cast<void*>(t.GETJLOGICNAME), "GETJLOGICNAME"},
      {reinterpret_cast<void*>(t.SELECTJLOGICTU), "SELECTJLOGICTU"},
      {reinterpret_cast<void*>(t.GETJLOGICTUNAME), "GETJLOGICTUNAME"},
      {reinterpret_cast<void*>(t.GETPASSPORTBYFULLPATH), "GETPASSPORTBYFULLPATH"},
      {reinterpret_cast<void*>(t.GETSTRINGIDBYFULLPATH), "GETSTRINGIDBYFULLPATH"},
      {reinterpret_cast<void*>(t.GETFULLPATHBYSTRINGID), "GETFULLPATHBYSTRINGID"},
      {reinterpret_cast<void*>(t.SELECTJLOGICTU1), "SELECTJLOGICTU1"},
      {reinterpret_cast<void*>(t.GETIMAGELIST), "GETIMAGELIST"},
      {reinterpret_cast<void*>(t.GETTUKT), "GETTUKT"},
      {reinterpret_cast<void*>(t.GETGROUPNAME), "GETGROUPNAME"},
      {reinterpret_cast<void*>(t.GETSTATIONNAME), "GETSTATIONNAME"},
      {reinterpret_cast<void*>(t.ISJLOGICREFERENCEONSTATION), "ISJLOGICREFERENCEONSTATION"},
      {reinterpret_cast<void*>(t.ISSTRINGPASSPORT), "ISSTRINGPASSPORT"},
      {reinterpret_cast<void*>(t.GETTULIST), "GETTULIST"},
      {reinterpret_cast<void*>(t.ISARCPASSPORT), "ISARCPASSPORT"},
      {reinterpret_cast<void*>(t.GETZONENAME), "GETZONENAME"},
      {reinterpret_cast<void*>(t.GET_PATH_BY_PASSPORT), "GET_PATH_BY_PASSPORT"},
      {reinterpret_cast<void*>(t.GETDEVGROUPNAME), "GETDEVGROUPNAME"},
      {reinterpret_cast<void*>(t.GETDEVGROUPSLST), "GETDEVGROUPSLST"},
  };
  // Each bound pointer must be the library's own symbol of that name, so no entry is bound to
  // another entry's address.
  ASSERT_EQ(std::size(entries), 40u);
  for (auto [bound, name] : entries) {
    EXPECT_NE(bound, nullptr) << name;
    EXPECT_EQ(bound, dlsym(own, name)) << name;
  }
  // Drops only the reference taken by the NOLOAD open.
  dlclose(own);
}

// A failed load binds no entry and keeps no handle or path; FreeDLL on such a binding still
// returns true.
TEST(TagsmithBinding, AMissingLibraryLeavesNothingBound) {
  TTagsmith t("/nonexistent-qx/Tagsmith.dll");
  EXPECT_FALSE(t.Loaded);
  EXPECT_EQ(t.ErrorText, "Не удалось загрузить DLL Tagsmith.dll"_a);
  EXPECT_FALSE(t.Handle());
  EXPECT_EQ(t.DllPath, "");
  EXPECT_EQ(t.SPINITIALIZE, nullptr);
  EXPECT_EQ(t.SPGETPASSPORTINFORMATION, nullptr);
  EXPECT_TRUE(t.FreeDLL());
}

TEST(TagsmithBinding, ALibraryLackingOneEntryIsNotLoadedAndStaysHeldUntilFreed) {
  {
    // The control keeps the variant library loaded, so its call log can be read after the binding
    // is destroyed.
    TagsmithControl variant(QX_TAGSMITH_NOENTRY_PATH);
    {
      TTagsmith t(QX_TAGSMITH_NOENTRY_PATH);
      EXPECT_FALSE(t.Loaded);
      EXPECT_EQ(t.ErrorText, "Не все функции найдены в библиотеке Tagsmith.dll"_a);
      // Loading failed, yet the handle is kept, entries that were found stay bound and the missing
      // one is null.
      EXPECT_TRUE(t.Handle());
      EXPECT_EQ(t.GETDEVGROUPSLST, nullptr);
      EXPECT_NE(t.SPDEINITIALIZE, nullptr);
      EXPECT_EQ(t.DllPath, "");
    }
    // Not loaded, so the destructor did not deinitialise the library.
    EXPECT_FALSE(variant.Called("SPDEINITIALIZE")) << ::testing::PrintToString(variant.Calls());
  }
  // With no other holder, destroying the binding unloads the library it held.
  { TTagsmith t(QX_TAGSMITH_NOENTRY_PATH); }
  // Once the binding was the only holder, NOLOAD finds the library unloaded.
  EXPECT_EQ(dlopen(QX_TAGSMITH_NOENTRY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(TagsmithBinding, DestroyingALoadedBindingDeinitialisesAndUnloads) {
  {
    TagsmithControl control;
    {
      TTagsmith t(QX_TAGSMITH_PATH);
      ASSERT_TRUE(t.Loaded);
      // Initialised, so the destructor is expected to deinitialise.
      EXPECT_TRUE(t.SPINITIALIZE(0, 0, kTreeProject.c_str()));
    }
    // The destructor's deinitialise is the last call the library logged.
    EXPECT_EQ(control.Calls().back(), "SPDEINITIALIZE");
  }
  { TTagsmith t(QX_TAGSMITH_PATH); }
  // As above: the binding was the only holder, so the library is gone.
  EXPECT_EQ(dlopen(QX_TAGSMITH_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// A bare file name means the file in the current folder, never one found on the library search path.
TEST(TagsmithBinding, ARelativePathIsTakenAgainstTheCurrentFolder) {
  // The current folder belongs to the whole process, so it is put back before the second load.
  const fs::path before = fs::current_path();
  fs::current_path(fs::path(QX_TAGSMITH_PATH).parent_path());
  {
    TTagsmith t("Tagsmith.dll");
    EXPECT_TRUE(t.Loaded) << rtl::Cp1251ToUtf8(t.ErrorText);
    EXPECT_EQ(t.DllPath, fs::canonical(QX_TAGSMITH_PATH).string());
  }
  fs::current_path(before);
  // From the test's own folder the same bare name finds no file.
  TTagsmith elsewhere("Tagsmith.dll");
  EXPECT_FALSE(elsewhere.Loaded);
  EXPECT_EQ(elsewhere.ErrorText, "Не удалось загрузить DLL Tagsmith.dll"_a);
}

// --- descriptions ---

void ExpectDefaults(const TPassportInfoStr& info) {
  // The values a failed description leaves in every field: seven fixed texts, every high limit 100
  // and every low limit 0.
  EXPECT_EQ(info.StationName, "Имя станции неизвестно"_a);
  EXPECT_EQ(info.StationOSName, "Имя ОС станции неизвестно"_a);
  EXPECT_EQ(info.TypeName, "Название типа паспорта неизвестно"_a);
  EXPECT_EQ(info.Cipher, "Шифр параметра неизвестен"_a);
  EXPECT_EQ(info.GroupName, "Имя группы неизвестно"_a);
  EXPECT_EQ(info.ParamName, "Наименование параметра неизвестно"_a);
  EXPECT_EQ(info.Measure, "Единицы измерения неизвестны"_a);
  for (float high : {info.ScaleHigh, info.WarnHigh, info.AlarmHigh}) EXPECT_EQ(high, 100.0f);
  for (float low : {info.ScaleLow, info.WarnLow, info.AlarmLow}) EXPECT_EQ(low, 0.0f);
}

TEST_F(CatalogueTest, AKnownPassportIsDescribedWithOwnedTexts) {
  Init();
  TPassportInfoStr p1, p4;
  // p1 is taken first and p4 second, so p1's texts still being right after the second call shows
  // that they were copied.
  EXPECT_TRUE(binding_->QVGetPasspInfo(Passp(1, 1, 0, 1), p1));
  // The next call frees what the library handed out for the first: the copies stay.
  EXPECT_TRUE(binding_->QVGetPasspInfo(Passp(2, 3, 0, 4), p4));
  EXPECT_EQ(p1.StationName, "A");
  EXPECT_EQ(p1.StationOSName, "STATION-A");
  EXPECT_EQ(p1.TypeName, "Аналоговый вход"_a);
  EXPECT_EQ(p1.Cipher, "P1");
  EXPECT_EQ(p1.GroupName, "A");
  EXPECT_EQ(p1.ParamName, "Давление в коллекторе"_a);
  EXPECT_EQ(p1.Measure, "МПа"_a);
  EXPECT_EQ(
      std::vector<float>({p1.ScaleHigh, p1.ScaleLow, p1.WarnHigh, p1.WarnLow, p1.AlarmHigh, p1.AlarmLow}),
      std::vector<float>({1.6f, 0.0f, 1.2f, 0.2f, 1.4f, 0.1f}));
  // Station 2 has no station entry and type 3 no name: known, with empty texts.
  EXPECT_EQ(p4.StationName, "");
  EXPECT_EQ(p4.StationOSName, "");
  EXPECT_EQ(p4.TypeName, "");
  EXPECT_EQ(p4.GroupName, "B");
  EXPECT_EQ(p4.ParamName, "Уровень"_a);
  EXPECT_EQ(
      std::vector<float>({p4.ScaleHigh, p4.ScaleLow, p4.WarnHigh, p4.WarnLow, p4.AlarmHigh, p4.AlarmLow}),
      std::vector<float>({12.5f, 0.5f, 10.0f, 1.0f, 11.0f, 0.75f}));
}

TEST_F(CatalogueTest, AnUnknownPassportGivesTheDefaultTexts) {
  Init();
  // Unknown addresses; the group counts for type 222 only, so 1:1:9:1 is p1 and known.
  for (const TPasspState& p :
       {Passp(1, 1, 0, 2), Passp(1, 1, 0, 257), Passp(3, 1, 0, 1), Passp(1, 222, 0, 1)}) {
    // A text set beforehand must be replaced by its default, so a failed lookup overwrites every
    // field.
    TPassportInfoStr info;
    info.ParamName = "stale";
    EXPECT_FALSE(binding_->QVGetPasspInfo(p, info)) << PidText(p);
    ExpectDefaults(info);
  }
  TPassportInfoStr info;
  // Group 9 of type 1 still matches p1's group 0.
  EXPECT_TRUE(binding_->QVGetPasspInfo(Passp(1, 1, 9, 1), info));
  EXPECT_EQ(info.Cipher, "P1");
}

TEST(TagsmithBinding, WithoutTheCatalogueEveryPassportGetsTheDefaultTexts) {
  TagsmithControl control;
  TPassportInfoStr info;
  // Loaded, but SPINITIALIZE was never called, so there is no catalogue.
  TTagsmith not_initialised(QX_TAGSMITH_PATH);
  EXPECT_FALSE(not_initialised.QVGetPasspInfo(Passp(1, 1, 0, 1), info));
  ExpectDefaults(info);
  TTagsmith unbound("/nonexistent-qx/Tagsmith.dll");
  // The quotable form falls back to the defaults as well when nothing is bound.
  EXPECT_FALSE(unbound.QVGetPasspInfo_(Passp(1, 1, 0, 1), info));
  ExpectDefaults(info);
}

TEST_F(CatalogueTest, QuotableTextsHaveUnderscoresForApostrophesAndAtMost254Characters) {
  Init();
  TPassportInfoStr raw, quotable;
  ASSERT_TRUE(binding_->QVGetPasspInfo(Passp(1, 1, 5, 3), raw));
  ASSERT_TRUE(binding_->QVGetPasspInfo_(Passp(1, 1, 5, 3), quotable));
  // The catalogue's name for 1:1:5:3 is 300 characters long and holds an apostrophe, so both rules
  // are visible.
  ASSERT_EQ(raw.ParamName.size(), 300u);
  ASSERT_NE(raw.ParamName.find('\''), std::string::npos);
  // Expected text: the first 254 characters with each apostrophe replaced by an underscore;
  // replacing keeps the length, so cutting first gives the same result.
  AnsiString want = raw.ParamName.substr(0, 254);
  std::replace(want.begin(), want.end(), '\'', '_');
  EXPECT_EQ(quotable.ParamName, want);
  EXPECT_EQ(quotable.GroupName, "A1");
  EXPECT_EQ(quotable.Measure, "°C"_a);
  EXPECT_EQ(std::vector<float>({quotable.ScaleHigh, quotable.ScaleLow, quotable.WarnHigh, quotable.WarnLow,
                                quotable.AlarmHigh, quotable.AlarmLow}),
            std::vector<float>({120.0f, -40.0f, 75.0f, -20.0f, 85.0f, -30.0f}));
  // The defaults pass unchanged.
  EXPECT_FALSE(binding_->QVGetPasspInfo_(Passp(9, 9, 9, 9), quotable));
  ExpectDefaults(quotable);
}

TEST(TagsmithBinding, IsEqualPasspsFollowsTheAddressRule) {
  struct Case {
    TPasspState a, b;
    bool equal;
  };
  // Each case is checked in both orders: the group counts only for types 222 and 223, while
  // station, type and all 16 bits of the number always count.
  const Case cases[] = {
      {Passp(1, 5, 1, 10), Passp(1, 5, 2, 10), true},       // the group does not count for type 5
      {Passp(1, 222, 1, 10), Passp(1, 222, 2, 10), false},  // it does for 222
      {Passp(1, 223, 1, 10), Passp(1, 223, 2, 10), false},  // and 223
      {Passp(1, 223, 3, 10), Passp(1, 223, 3, 10), true},
      {Passp(1, 5, 0, 1), Passp(1, 5, 0, 257), false},  // all 16 bits of the number
      {Passp(1, 5, 0, 1), Passp(2, 5, 0, 1), false},
      {Passp(1, 5, 0, 1), Passp(1, 6, 0, 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TTagsmith::IsEqualPassps(&c.a, &c.b), c.equal) << PidText(c.a) << " " << PidText(c.b);
    EXPECT_EQ(TTagsmith::IsEqualPassps(&c.b, &c.a), c.equal) << PidText(c.b) << " " << PidText(c.a);
  }
  const TPasspState p = Passp(1, 1, 1, 1);
  // A null on either side is never equal, even when both are null.
  EXPECT_FALSE(TTagsmith::IsEqualPassps(&p, nullptr));
  EXPECT_FALSE(TTagsmith::IsEqualPassps(nullptr, &p));
  EXPECT_FALSE(TTagsmith::IsEqualPassps(nullptr, nullptr));
}

// --- the stand-in's group tree and browse position ---

TEST_F(CatalogueTest, AWalkFromTheRootMeetsGroupsAndPassportsInCatalogueOrder) {
  Init();
  const WalkResult walk = Walk(*binding_);
  // Each line reads path, type, number and id; A1 lies under A, and B is walked after all of A's
  // subtree.
  EXPECT_EQ(walk.groups, (std::vector<std::string>{"A 2 1 100", "A\\A1 4 7 101", "B 3 0 200"}));
  // Passports come in walk order: A's two, then A1's one, then B's one.
  EXPECT_EQ(walk.passports, (std::vector<std::string>{"1:1:0:1", "1:2:0:2", "1:1:5:3", "2:3:0:4"}));
  // The walk ends back at the root, which the position shows as an empty path.
  EXPECT_EQ(control_.Position(), "");
  // A second walk sees the same.
  const WalkResult again = Walk(*binding_);
  EXPECT_EQ(again.groups, walk.groups);
  EXPECT_EQ(again.passports, walk.passports);
}

TEST_F(CatalogueTest, EnumeratedRecordsCarryKindAndNoValueYet) {
  Init();
  // The test holds the lock itself for all its browse calls.
  auto lock = binding_->Lock();
  ASSERT_EQ(binding_->CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_ROOT, nullptr), 0);
  ASSERT_EQ(binding_->CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_CHILD, "A"), 0);
  int32_t count = 0;
  const TPasspState* const* records = nullptr;
  intptr_t reserved = 0;
  ASSERT_EQ(binding_->ENUMPASSPORTS(&count, &records, &reserved), 0);
  ASSERT_EQ(count, 2);
  // The kind comes from the catalogue entry; the qualities byte of 0xFF and the zero time mark a
  // record that has no value yet.
  EXPECT_EQ(records[0]->Kind, PASSP_KIND_ANALOG);
  EXPECT_EQ(records[1]->Kind, PASSP_KIND_DISCRETE);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(records[i]->QualHigh, 0xFF);
    EXPECT_EQ(uint64_t{records[i]->Time}, 0u);
  }
  // A1 holds p3 and no groups.
  ASSERT_EQ(binding_->CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_CHILD, "A1"), 0);
  ASSERT_EQ(binding_->ENUMPASSPORTS(&count, &records, &reserved), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(PidText(*records[0]), "1:1:5:3");
  const TGroupInfo* groups = nullptr;
  EXPECT_EQ(binding_->ENUMGROUPS2(&count, &groups), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(CatalogueTest, MovesThatCannotBeMadeFailAndLeaveThePosition) {
  Init();
  auto lock = binding_->Lock();
  struct Move {
    int32_t mode;
    const char* name;
    bool moves;
    const char* position;
  };
  // Each move is checked for its result and for the position after it, which a failed move leaves
  // as it was; path names are joined with a backslash.
  const Move moves[] = {
      {TAGSMITH_BROWSE_PARENT, nullptr, false, ""},  // the root has no parent
      {TAGSMITH_BROWSE_CHILD, "A1", false, ""},      // not directly below the root
      {TAGSMITH_BROWSE_CHILD, "a", false, ""},       // names are exact
      {TAGSMITH_BROWSE_CHILD, nullptr, false, ""},
      {TAGSMITH_BROWSE_CHILD, "A", true, "A"},
      {7, nullptr, false, "A"},
      {TAGSMITH_BROWSE_CHILD, "B", false, "A"},
      {TAGSMITH_BROWSE_CHILD, "A1", true, "A\\A1"},
      {TAGSMITH_BROWSE_PARENT, nullptr, true, "A"},
      {TAGSMITH_BROWSE_ROOT, nullptr, true, ""},
  };
  for (const auto& m : moves) {
    const int32_t r = binding_->CHANGEBROWSEPOSITION(m.mode, m.name);
    EXPECT_EQ(r == 0, m.moves) << m.mode << " " << (m.name ? m.name : "null");
    EXPECT_EQ(control_.Position(), m.position) << m.mode << " " << (m.name ? m.name : "null");
  }
  // A group the library refuses to enter stays where it is.
  control_.Refuse("B");
  EXPECT_NE(binding_->CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_CHILD, "B"), 0);
  EXPECT_EQ(control_.Position(), "");
}

TEST_F(CatalogueTest, ARefusedGroupIsLeftOutOfAWalk) {
  Init();
  control_.Refuse("A1");
  const WalkResult walk = Walk(*binding_);
  // A1 is still listed, since WalkNode records a group before trying to enter it; only its
  // passport 1:1:5:3 is missing from the walk.
  EXPECT_EQ(walk.groups, (std::vector<std::string>{"A 2 1 100", "A\\A1 4 7 101", "B 3 0 200"}));
  EXPECT_EQ(walk.passports, (std::vector<std::string>{"1:1:0:1", "1:2:0:2", "2:3:0:4"}));
}

TEST(TagsmithBinding, BeforeInitialisationTheBrowseCallsFail) {
  TagsmithControl control;
  TTagsmith t(QX_TAGSMITH_PATH);
  ASSERT_TRUE(t.Loaded);
  // Starts at -1 so that the check below shows ENUMGROUPS2 sets it to 0 even when it fails.
  int32_t count = -1;
  const TGroupInfo* groups = nullptr;
  const TPasspState* const* records = nullptr;
  intptr_t reserved = 0;
  EXPECT_NE(t.CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_ROOT, nullptr), 0);
  EXPECT_NE(t.ENUMGROUPS2(&count, &groups), 0);
  EXPECT_EQ(count, 0);
  EXPECT_NE(t.ENUMPASSPORTS(&count, &records, &reserved), 0);
  TPasspState found{};
  EXPECT_FALSE(t.GETPASSPORTBYFULLPATH("A\\P1", &found));
}

// --- paths, zones and device groups ---

TEST_F(CatalogueTest, FullPathsLeadBackToTheirPassports) {
  Init();
  auto lock = binding_->Lock();
  struct Case {
    TPasspState passp;
    const char* path;  // UTF-8
  };
  // The paths are written in UTF-8 here and compared after conversion to the library's code page.
  const Case cases[] = {
      {Passp(1, 1, 0, 1), "A"},
      {Passp(1, 1, 5, 3), "A\\A1"},
      {Passp(2, 3, 0, 4), "Объекты\\B & C"},
  };
  for (const auto& c : cases) {
    const char* path = nullptr;
    ASSERT_NE(binding_->GET_PATH_BY_PASSPORT(&c.passp, &path), 0) << PidText(c.passp);
    const AnsiString object_path = path;
    EXPECT_EQ(object_path, rtl::Utf8ToCp1251(c.path));
    TPassportInfo info{};
    ASSERT_TRUE(binding_->SPGETPASSPORTINFORMATION(&c.passp, &info));
    // A passport's full path is its object path, a backslash and its cipher.
    const AnsiString full = object_path + "\\" + info.Cipher;
    // Only the address is written; the rest of the record stays.
    TPasspState found = Passp(0, 0, 0, 0);
    found.Kind = 9;
    ASSERT_TRUE(binding_->GETPASSPORTBYFULLPATH(full.c_str(), &found)) << c.path;
    EXPECT_EQ(PidText(found), PidText(c.passp));
    EXPECT_EQ(found.Kind, 9);
  }
  const TPasspState unknown = Passp(7, 7, 7, 7);
  const char* path = "untouched";
  EXPECT_EQ(binding_->GET_PATH_BY_PASSPORT(&unknown, &path), 0);
  TPasspState found{};
  // A cipher that does not exist, and a group path without a cipher, both find nothing.
  EXPECT_FALSE(binding_->GETPASSPORTBYFULLPATH("A\\P2x", &found));
  EXPECT_FALSE(binding_->GETPASSPORTBYFULLPATH("A", &found));
}

TEST_F(CatalogueTest, ZonesAndDeviceGroupsWhereThePassportHasThem) {
  Init();
  auto lock = binding_->Lock();
  const TPasspState p1 = Passp(1, 1, 0, 1), p2 = Passp(1, 2, 0, 2), p4 = Passp(2, 3, 0, 4);
  const TPasspState unknown = Passp(7, 7, 7, 7);
  const char* zone = nullptr;
  // GETZONENAME returns 0 on success, unlike the boolean GETDEVGROUPNAME.
  ASSERT_EQ(binding_->GETZONENAME(&p1, &zone), 0);
  EXPECT_EQ(AnsiString(zone), "Зона A"_a);
  EXPECT_NE(binding_->GETZONENAME(&p2, &zone), 0);
  EXPECT_NE(binding_->GETZONENAME(&unknown, &zone), 0);

  // The pointer handed over aims at a caller buffer of TAGSMITH_DEVGROUP_BUFFER bytes, which
  // starts zeroed; its last byte must still be a terminator however long the name is.
  auto devgroup = [&](const TPasspState& p, AnsiString& name) {
    char buffer[TAGSMITH_DEVGROUP_BUFFER] = {};
    char* pointer = buffer;
    int32_t value1 = 0, value2 = 0;
    const bool given = binding_->GETDEVGROUPNAME(&p, &pointer, &value1, &value2);
    EXPECT_EQ(buffer[TAGSMITH_DEVGROUP_BUFFER - 1], '\0');
    name = buffer;
    return given;
  };
  AnsiString name;
  ASSERT_TRUE(devgroup(p1, name));
  EXPECT_EQ(name, "Насосы"_a);
  // A name longer than the buffer is cut to fit with its terminator.
  ASSERT_TRUE(devgroup(p4, name));
  // Cut to one byte less than the buffer, which leaves room for the terminator.
  EXPECT_EQ(name.size(), size_t{TAGSMITH_DEVGROUP_BUFFER - 1});
  EXPECT_EQ(name.compare(0, 18, "Устройства группы "_a), 0);
  // Without a device group the buffer keeps its zeros, so the name is empty.
  EXPECT_FALSE(devgroup(p2, name));
  EXPECT_EQ(name, "");
  EXPECT_FALSE(devgroup(unknown, name));
}

TEST_F(CatalogueTest, TheThirtyEntriesNeverCalledAnswerFailure) {
  Init();
  // Thirty entries the binding never uses, all of one argumentless type; each must answer -1,
  // except the three IS entries, which answer 0.
  const std::pair<TTagsmithUnused*, int32_t> stubs[] = {
      {binding_->SPSELECTPASSPORTBLEND, -1},
      {binding_->SPSHOWPASSPORTINFOBLEND, -1},
      {binding_->SPCLOSEINFORMATIONWINDOW, -1},
      {binding_->BEGINBROWSE, -1},
      {binding_->ENUMGROUPS, -1},
      {binding_->GETCURRENTPOINT, -1},
      {binding_->ENDBROWSE, -1},
      {binding_->SPINITIALIZEJL, -1},
      {binding_->SPINITIALIZEJL2, -1},
      {binding_->SPINITONEJL, -1},
      {binding_->SPINITONESTJL, -1},
      {binding_->SPGETJLOGICADDRLIST, -1},
      {binding_->SETBROWSEPOSITION, -1},
      {binding_->SELECTGROUP, -1},
      {binding_->SELECTJLOGIC, -1},
      {binding_->GETJLOGICNAME, -1},
      {binding_->SELECTJLOGICTU, -1},
      {binding_->GETJLOGICTUNAME, -1},
      {binding_->GETSTRINGIDBYFULLPATH, -1},
      {binding_->GETFULLPATHBYSTRINGID, -1},
      {binding_->SELECTJLOGICTU1, -1},
      {binding_->GETIMAGELIST, -1},
      {binding_->GETTUKT, -1},
      {binding_->GETGROUPNAME, -1},
      {binding_->GETSTATIONNAME, -1},
      {binding_->ISJLOGICREFERENCEONSTATION, 0},
      {binding_->ISSTRINGPASSPORT, 0},
      {binding_->GETTULIST, -1},
      {binding_->ISARCPASSPORT, 0},
      {binding_->GETDEVGROUPSLST, -1},
  };
  // The count confirms that no row of the table was lost.
  ASSERT_EQ(std::size(stubs), 30u);
  for (size_t i = 0; i < std::size(stubs); ++i) EXPECT_EQ(stubs[i].first(), stubs[i].second) << i;
  // None of them moved the browse position or dropped the catalogue.
  EXPECT_EQ(Walk(*binding_).passports.size(), 4u);
}

// --- the catalogue file ---

TEST(TagsmithCatalogueFile, AMalformedOrMissingCatalogueIsRefusedWithItsReason) {
  TagsmithControl control;
  TTagsmith t(QX_TAGSMITH_PATH);
  ASSERT_TRUE(t.Loaded);
  struct Case {
    const char* text;
    const char* reason;
  };
  // Each text is a whole catalogue file; the reason only has to appear somewhere in the library's
  // last error.
  const Case cases[] = {
      {"group|1|0|G\n", "entry \"G\" is not closed"},
      {"end\n", "line 1: \"end\" without an open entry"},
      {"# c\n\nfolder|1|0|G\nend\n", "line 3: unknown record \"folder\""},
      {"station|1|256|S|H\nend\n", "line 1: station|<id>|<0..255>|<name>|<os name>"},
      {"station|1|1|S\nend\n", "line 1: station|"},
      {"group|x|0|G\nend\n", "line 1: group|<id>|<0..255>|<name>"},
      {"group|1|0|\nend\n", "line 1: group|"},
      {"type|300|T\n", "line 1: type|<0..255>|<name>"},
      {"passport|256:1:0:1|1|C|N|U|1|0|1|0|1|0\n", "line 1: bad passport address \"256:1:0:1\""},
      {"passport|1:1:0:65536|1|C|N|U|1|0|1|0|1|0\n", "line 1: bad passport address"},
      {"passport|1:1:0|1|C|N|U|1|0|1|0|1|0\n", "line 1: bad passport address"},
      {"passport|1:1:0:1|3|C|N|U|1|0|1|0|1|0\n", "line 1: kind is 1 (analog) or 2 (discrete)"},
      {"passport|1:1:0:1|1|C|N|U|1,5|0|1|0|1|0\n", "line 1: bad limit \"1,5\""},
      {"passport|1:1:0:1|1|C|N|U|nan|0|1|0|1|0\n", "line 1: bad limit \"nan\""},
      {"passport|1:1:0:1|1|C|N|U|1|0|1|0|1\n", "line 1: a passport has 12 to 15 fields"},
  };
  for (const auto& c : cases) {
    // A fresh folder per case, so no case sees another's file.
    TempFolder folder;
    EXPECT_FALSE(t.SPINITIALIZE(0, 0, folder.Project(c.text).c_str())) << c.text;
    EXPECT_NE(control.LastError().find(c.reason), std::string::npos)
        << c.text << " gave " << control.LastError();
  }
  // A folder without a catalogue file is refused, and so is a null project path.
  TempFolder empty;
  EXPECT_FALSE(t.SPINITIALIZE(0, 0, (empty.path().string() + "/").c_str()));
  EXPECT_NE(control.LastError().find("no catalogue file"), std::string::npos);
  EXPECT_FALSE(t.SPINITIALIZE(0, 0, nullptr));
  // A refused catalogue leaves none: the passport known before is unknown now.
  ASSERT_TRUE(t.SPINITIALIZE(0, 0, kTreeProject.c_str()));
  TempFolder broken;
  EXPECT_FALSE(t.SPINITIALIZE(0, 0, broken.Project("end\n").c_str()));
  TPassportInfoStr info;
  EXPECT_FALSE(t.QVGetPasspInfo(Passp(1, 1, 0, 1), info));
}

TEST(TagsmithCatalogueFile, TheProjectFolderIsThePathsFolderPartAndABomIsSkipped) {
  TagsmithControl control;
  TTagsmith t(QX_TAGSMITH_PATH);
  ASSERT_TRUE(t.Loaded);
  TempFolder folder;
  // The file starts with a UTF-8 byte-order mark, ends its lines with CRLF and indents the
  // passport line.
  const std::string project =
      folder.Project("\xEF\xBB\xBFtype|1|Тип\r\n  passport|1:1:0:1|1|Ц1|Имя|ед|1|0|1|0|1|0\r\n");
  // The project's file name or its folder with either delimiter: the same catalogue.
  for (const std::string& path :
       {project, project + "Project.prj", folder.path().string() + "\\Project.prj"}) {
    // Each path initialises the library again, and all three share the same folder before their
    // last delimiter.
    ASSERT_TRUE(t.SPINITIALIZE(0, 0, path.c_str())) << path << ": " << control.LastError();
    TPassportInfoStr info;
    ASSERT_TRUE(t.QVGetPasspInfo(Passp(1, 1, 0, 1), info)) << path;
    EXPECT_EQ(info.TypeName, "Тип"_a);
    EXPECT_EQ(info.Cipher, "Ц1"_a);
    // The file has no group record, so the group name is empty.
    EXPECT_EQ(info.GroupName, "");
  }
}

TEST(TagsmithCatalogueFile, AnEmptyCatalogueIsTheRootAlone) {
  TagsmithControl control;
  TTagsmith t(QX_TAGSMITH_PATH);
  TempFolder folder;
  // A file that holds only a comment is accepted.
  ASSERT_TRUE(t.SPINITIALIZE(0, 0, folder.Project("# nothing yet\n").c_str())) << control.LastError();
  const WalkResult walk = Walk(t);
  EXPECT_TRUE(walk.groups.empty());
  EXPECT_TRUE(walk.passports.empty());
  int32_t count = -1;
  const TGroupInfo* groups = nullptr;
  auto lock = t.Lock();
  // At the root, where the walk left the position, there are no groups.
  EXPECT_EQ(t.ENUMGROUPS2(&count, &groups), 0);
  EXPECT_EQ(count, 0);
}

// The first passport of an address wins; a later one of the same address still stands in the tree.
TEST(TagsmithCatalogueFile, ARepeatedAddressKeepsTheFirstDescription) {
  TagsmithControl control;
  TTagsmith t(QX_TAGSMITH_PATH);
  TempFolder folder;
  ASSERT_TRUE(t.SPINITIALIZE(0, 0,
                             folder
                                 .Project("passport|1:5:1:1|1|FIRST|N|U|1|0|1|0|1|0\n"
                                          "passport|1:5:2:1|1|SECOND|N|U|1|0|1|0|1|0\n")
                                 .c_str()));
  TPassportInfoStr info;
  // Under the rule for type 5, group 2 matches the first entry, so its cipher is the one given.
  ASSERT_TRUE(t.QVGetPasspInfo(Passp(1, 5, 2, 1), info));
  EXPECT_EQ(info.Cipher, "FIRST");
  EXPECT_EQ(Walk(t).passports, (std::vector<std::string>{"1:5:1:1", "1:5:2:1"}));
}

// Every passport of a catalogue, its addresses unique under the address rule.
std::vector<TPasspState> AllPassports(TTagsmith& t) {
  // The copied records of one walk, in walk order.
  return Walk(t).records;
}

TEST(TagsmithCatalogueFile, TheDemoCatalogueHasTwoStationsOfDescribedPassports) {
  TagsmithControl control;
  TTagsmith t(QX_TAGSMITH_PATH);
  ASSERT_TRUE(t.SPINITIALIZE(0, 0, kDemoProject.c_str())) << control.LastError();
  const auto passports = AllPassports(t);
  EXPECT_GE(passports.size(), 200u);
  std::set<uint64_t> keys;
  std::set<int> stations;
  for (const auto& p : passports) {
    // Each key must be new; the keys come from PasspKey, so this checks uniqueness under that key.
    EXPECT_TRUE(keys.insert(PasspKey(p)).second) << PidText(p);
    stations.insert(p.Station);
    TPassportInfoStr info;
    ASSERT_TRUE(t.QVGetPasspInfo(p, info)) << PidText(p);
    EXPECT_FALSE(info.StationName.empty()) << PidText(p);
    EXPECT_FALSE(info.ParamName.empty()) << PidText(p);
    EXPECT_FALSE(info.TypeName.empty()) << PidText(p);
  }
  EXPECT_EQ(stations, (std::set<int>{1, 2}));
}

TEST(TagsmithCatalogueFile, TheGeneratedCatalogueHoldsTheAskedNumberOfUniquePassports) {
  TagsmithControl control;
  TTagsmith t(QX_TAGSMITH_PATH);
  // One binding serves every size; each SPINITIALIZE replaces the catalogue of the size before.
  for (int total : {1, 2345, 100000}) {
    TempFolder folder;
    // The generator writes its catalogue into the folder; its output is discarded and only its
    // exit status is checked.
    const std::string command = std::string(QX_GEN_CATALOGUE_PATH) + " " + folder.path().string() + " " +
                                std::to_string(total) + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_TRUE(t.SPINITIALIZE(0, 0, (folder.path().string() + "/").c_str())) << control.LastError();
    const auto passports = AllPassports(t);
    EXPECT_EQ(passports.size(), static_cast<size_t>(total));
    std::set<uint64_t> keys;
    for (const auto& p : passports) keys.insert(PasspKey(p));
    EXPECT_EQ(keys.size(), passports.size());
    // Every passport is described, discrete ones with even types as the live-data stand-in has them.
    TPassportInfoStr info;
    // Only the last passport's description is checked here; the loop below checks the kind of
    // every passport.
    EXPECT_TRUE(t.QVGetPasspInfo(passports.back(), info));
    for (const auto& p : passports)
      EXPECT_EQ(p.Kind == PASSP_KIND_DISCRETE, p.PasspType % 2 == 0) << PidText(p);
  }
}

// --- the binding's lock ---

// Walks and description copies from several threads at once each see a whole catalogue, because each
// holds the binding's lock for the whole of its walk or copy.
TEST_F(CatalogueTest, WalksUnderTheLockAreNotInterleaved) {
  Init();
  // The walk to compare against is taken on this thread before any other thread starts.
  const WalkResult want = Walk(*binding_);
  std::vector<std::thread> threads;
  // One counter per thread, each written only by its own thread, so no counter is shared.
  std::vector<int> mismatches(4, 0);
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 40; ++n) {
        const WalkResult got = Walk(*binding_);
        if (got.groups != want.groups || got.passports != want.passports) ++mismatches[i];
      }
    });
  threads.emplace_back([&] {
    for (int n = 0; n < 200; ++n) {
      TPassportInfoStr info;
      if (!binding_->QVGetPasspInfo(Passp(1, 1, 0, 1), info) || info.ParamName != "Давление в коллекторе"_a)
        ++mismatches[3];
    }
  });
  // Every thread is joined before the check, so every counter is final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  // The lock is recursive: a description taken inside a walk does not wait for itself.
  auto lock = binding_->Lock();
  TPassportInfoStr info;
  EXPECT_TRUE(binding_->QVGetPasspInfo(Passp(1, 1, 0, 1), info));
}

}  // namespace
