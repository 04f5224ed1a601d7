// Scheme permissions and the scheme tree of the log-in answer, read from a scheme list in windows-1251,
// and the scheme file action inside a request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "Settings.h"
#include "Textcodecs.h"
#include "Wardendll.h"
#include "Webmodule.h"
#include "rtl/codepage.h"
#include "rtl/paths.h"
#include "support/fake_ecb.h"

namespace {

namespace fs = std::filesystem;

// QX_SOURCE_DIR comes from the build; the fixtures hold the scheme list and the expected tree of
// each user.
const fs::path kFixtures = fs::path(QX_SOURCE_DIR) / "tests" / "fixtures" / "shemas";

// The folder of the XML parser library, as the programs folder names it.
rtl::AnsiString ParserFolder() {
  // Parent folder of QX_VTDXML_PATH with a trailing '/', converted to windows-1251 as
  // LoadMnemoList takes it.
  return rtl::Utf8ToCp1251(fs::path(QX_VTDXML_PATH).parent_path().string() + "/");
}

// Each test gets a fresh project folder with JVision/Mnemos, where the scheme list is read from,
// and a binding built without a clock argument.
class ShemasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = fs::temp_directory_path() / ("qx_shemas_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(project_);
    fs::create_directories(project_ / "JVision" / "Mnemos");
    binding_ = std::make_unique<TWardenDLL_SH>();
  }
  void TearDown() override { fs::remove_all(project_); }

  void WriteList(const std::string& bytes) const {
    std::ofstream(project_ / "JVision" / "Mnemos" / "MnemoList.xml", std::ios::binary) << bytes;
  }
  bool Load(rtl::AnsiString& error) {
    // The project folder is passed with a trailing '/' and in windows-1251; error receives the
    // message when loading fails.
    return binding_->LoadMnemoList(ParserFolder(), rtl::Utf8ToCp1251(project_.string() + "/"), error);
  }
  // The tree in UTF-8, or "(none)" when nothing was appended.
  std::string Tree(const std::string& user_utf8) {
    // BuildShemasXML appends to the text it is given; the seed "<shemas>" is 8 characters, so
    // substr(8) returns only what was appended. A false result means nothing was appended.
    rtl::AnsiString text = "<shemas>";
    if (!binding_->BuildShemasXML(text, rtl::Utf8ToCp1251(user_utf8))) return "(none)";
    return rtl::Cp1251ToUtf8(text.substr(8));
  }

  fs::path project_;
  std::unique_ptr<TWardenDLL_SH> binding_;
};

TEST_F(ShemasTest, TreeOfEachUserByteForByte) {
  WriteList(rtl::ReadFileBytes((kFixtures / "MnemoList.xml").string()));
  rtl::AnsiString error;
  ASSERT_TRUE(Load(error)) << rtl::Cp1251ToUtf8(error);
  // Compared with the fixture files byte for byte, line ends and indentation included.
  EXPECT_EQ(Tree("Ivanov"), rtl::ReadFileBytes((kFixtures / "tree_ivanov.xml").string()));
  EXPECT_EQ(Tree("Петров"), rtl::ReadFileBytes((kFixtures / "tree_petrov.xml").string()));
  // Listed without a permitted scheme: only the virtual group, which shows even empty.
  EXPECT_EQ(Tree("nobody"), rtl::ReadFileBytes((kFixtures / "tree_nobody.xml").string()));
  // The rights library tells names apart by letter case: IVANOV is another account, not listed, so it
  // gets no tree; nor does a name not listed at all.
  EXPECT_EQ(Tree("IVANOV"), "(none)");
  EXPECT_EQ(Tree("петров"), "(none)");
  EXPECT_EQ(Tree("sidorov"), "(none)");
  // Walks leave the cursor where the next one starts from the root.
  EXPECT_EQ(Tree("Ivanov"), rtl::ReadFileBytes((kFixtures / "tree_ivanov.xml").string()));
}

TEST_F(ShemasTest, PermissionsFollowTheUsersPositionAndTheTreeAgrees) {
  WriteList(rtl::ReadFileBytes((kFixtures / "MnemoList.xml").string()));
  rtl::AnsiString error;
  ASSERT_TRUE(Load(error));
  struct Case {
    std::string user, id;
    bool may;
  } cases[] = {
      {"Ivanov", "top", true},     {"Ivanov", "a1", true},
      {"Ivanov", "b1", true},      {"Ivanov", "a2", false},
      {"Ivanov", "hidden", false}, {"Ivanov", "skipped", false},
      {"Петров", "a2", true},      {"Петров", "a3", true},
      {"Петров", "b1", false},  // Permissions too short
      {"nobody", "top", false},    {"nobody", "a3", false},
      {"ivanov", "a1", false},  // names are exact, as in the tree
      {"IVANOV", "top", false},    {"петров", "a3", false},
      {"sidorov", "top", false},   {"Ivanov", "", false},
      {"Ivanov", "TOP", false},
  };
  // Ids and user names match exactly, by letter case too; an empty id is refused, as is a user
  // whose Permissions text is too short to cover the user's position.
  for (const auto& c : cases)
    EXPECT_EQ(binding_->UserMayOpenShema(rtl::Utf8ToCp1251(c.user), c.id), c.may) << c.user << " " << c.id;
}

TEST_F(ShemasTest, LoadFailuresKeepNoList) {
  rtl::AnsiString error;
  // With no list file the message names the path relative to the project, with backslashes.
  EXPECT_FALSE(Load(error));
  EXPECT_EQ(rtl::Cp1251ToUtf8(error), "Отсутствует файл JVision\\Mnemos\\MnemoList.xml");

  // An unclosed document fails in the parser; the message starts with "VTDXML: " and stays on one
  // line.
  WriteList("<MnemoList><UsersNames><UserName>a</UserName></UsersNames><Mnemo ID=\"x\">");
  EXPECT_FALSE(Load(error));
  EXPECT_EQ(error.rfind("VTDXML: ", 0), 0u) << rtl::Cp1251ToUtf8(error);
  EXPECT_EQ(error.find('\n'), rtl::AnsiString::npos);

  // A document type declaration with an entity is refused by the load.
  WriteList("<!DOCTYPE MnemoList [<!ENTITY x \"y\">]><MnemoList><UsersNames/></MnemoList>");
  EXPECT_FALSE(Load(error));
  EXPECT_EQ(error.rfind("VTDXML: ", 0), 0u) << rtl::Cp1251ToUtf8(error);

  // A list with no UsersNames and no schemes fails to load, and afterwards every tree and
  // permission is refused.
  WriteList("<MnemoList/>");
  EXPECT_FALSE(Load(error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(Tree("a"), "(none)");
  EXPECT_FALSE(binding_->UserMayOpenShema("a", "x"));
}

TEST_F(ShemasTest, ListWithoutUsersNamesHasNoUsers) {
  // Schemes without a UsersNames element still load, but no user gets a tree or a permission.
  WriteList(
      "<?xml version=\"1.0\"?><MnemoList><Mnemo ID=\"x\"><Permissions>1</Permissions></Mnemo></MnemoList>");
  rtl::AnsiString error;
  ASSERT_TRUE(Load(error));
  EXPECT_EQ(Tree("a"), "(none)");
  EXPECT_FALSE(binding_->UserMayOpenShema("a", "x"));
}

// The scheme file action inside a request of a module whose start-up already ran.
class GetShemaTest : public ShemasTest {
 protected:
  // Builds on the base fixture: start-up marked as done, log in the project folder, the scheme
  // folder set, the fixture list loaded into the global binding on a fake clock, and only then the
  // module.
  void SetUp() override {
    ShemasTest::SetUp();
    ExtensionStarted = true;
    saved_log_ = LogFileName;
    LogFileName = (project_ / "test.log").string();
    fs::create_directories(project_ / "shemas");
    ShemasDir = rtl::Utf8ToCp1251((project_ / "shemas").string() + "/");
    LifeTimeSess = 15;
    // The explicit length 10 keeps the embedded NUL and the two bytes of the UTF-8 letter, which a
    // C-string constructor would cut at the NUL.
    std::ofstream(project_ / "shemas" / "top.xml", std::ios::binary) << std::string("<a>\0б</a>", 10);
    WriteList(rtl::ReadFileBytes((kFixtures / "MnemoList.xml").string()));
    WardenDLL = std::make_unique<TWardenDLL_SH>([now = now_] { return *now; });
    rtl::AnsiString error;
    ASSERT_TRUE(WardenDLL->LoadMnemoList(ParserFolder(), rtl::Utf8ToCp1251(project_.string() + "/"), error));
    module_ = std::make_unique<TWebModuleMain>();
  }
  // Module before binding, then the globals this fixture set, then the base fixture removes the
  // folder.
  void TearDown() override {
    module_.reset();
    WardenDLL.reset();
    ShemasDir.clear();
    LifeTimeSess = 0;
    LogFileName = saved_log_;
    ShemasTest::TearDown();
  }
  qxtest::FakeEcb Fetch(const std::string& query) { return qxtest::Dispatch(*module_, "/getshema", query); }

  std::shared_ptr<double> now_ = std::make_shared<double>(46000.5);
  std::unique_ptr<TWebModuleMain> module_;
  rtl::AnsiString saved_log_;
};

TEST_F(GetShemaTest, SendsTheWholeFileAndLeavesTheSessionIdle) {
  auto s = WardenDLL->CreateSession("Ivanov", "ua", "", "10.0.0.1");
  ASSERT_TRUE(s);
  *now_ += 5.0 / 1440;
  auto r = Fetch("SESSID=" + Base64Encode(s->SessionId) + "&SHEMAID=top");
  EXPECT_EQ(r.status, 200);
  // The whole file arrives, including the NUL and the bytes after it.
  EXPECT_EQ(r.response_body, std::string("<a>\0б</a>", 10));
  EXPECT_NE(r.response_headers.find("ETag: "), std::string::npos) << r.response_headers;
  EXPECT_NE(r.response_headers.find(" GMT\r\n"), std::string::npos) << r.response_headers;
  // Five minutes passed, yet the last access time is still the creation time.
  EXPECT_EQ(WardenDLL->Sessions().at(0).LastAccessTime, 46000.5);
  // An id outside the user's list never reaches the file system, whatever it names.
  EXPECT_EQ(Fetch("SESSID=" + Base64Encode(s->SessionId) + "&SHEMAID=../shemas/top").status, 403);
}

// Runs fn on a thread of its own whose file access obeys the permission bits, also under root.
template <class Fn>
void WithoutAccessOverride(Fn fn) {
  // The thread is joined before returning, so capturing by reference is valid for the whole call.
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    // Capabilities sit in 32-bit words: capability cap is bit cap % 32 of word cap / 32; clearing
    // it from the effective set makes reads obey the file's permission bits.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    // Capability changes made through this call apply to the calling thread alone, which is why fn
    // runs on a thread of its own.
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);  // this thread only
    fn();
  }).join();
}

TEST_F(GetShemaTest, EveryWriteChangesTheTagAlsoWithinOneSecond) {
  auto s = WardenDLL->CreateSession("Ivanov", "ua", "", "10.0.0.1");
  ASSERT_TRUE(s);
  const fs::path file = project_ / "shemas" / "top.xml";
  const std::string query = "SESSID=" + Base64Encode(s->SessionId) + "&SHEMAID=top";
  auto tag_of = [&] {
    auto r = Fetch(query);
    EXPECT_EQ(r.status, 200);
    const size_t at = r.response_headers.find("ETag: ");
    // The tag is taken as the 32 characters after "ETag: "; a missing header gives "", which then
    // differs from any real tag.
    return at == std::string::npos ? std::string() : r.response_headers.substr(at + 6, 32);
  };
  // The same second, another nanosecond; the same time, another size.
  auto set_time = [&](long nsec) {
    // Access and modification times both set to the same second with the given nanoseconds.
    const timespec times[2] = {{1700000000, nsec}, {1700000000, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  set_time(100);
  const std::string first = tag_of();
  // An unchanged file gives the same tag twice.
  EXPECT_EQ(tag_of(), first);
  set_time(200);
  const std::string second = tag_of();
  EXPECT_NE(second, first);
  // Appending one byte and restoring the same time leaves only the size different, and the tag
  // still changes.
  std::ofstream(file, std::ios::binary | std::ios::app) << "x";
  set_time(200);
  EXPECT_NE(tag_of(), second);
}

TEST_F(GetShemaTest, AnUnreadableFileIsAServerErrorAndLogged) {
  auto s = WardenDLL->CreateSession("Ivanov", "ua", "", "10.0.0.1");
  ASSERT_TRUE(s);
  const fs::path file = project_ / "shemas" / "top.xml";
  // No permission bits at all; they are restored right after the fetch so TearDown can remove the
  // file.
  fs::permissions(file, fs::perms::none);
  qxtest::FakeEcb r;
  WithoutAccessOverride([&] { r = Fetch("SESSID=" + Base64Encode(s->SessionId) + "&SHEMAID=top"); });
  fs::permissions(file, fs::perms::owner_all);
  EXPECT_EQ(r.status, 500);
  // A 500 with an empty body, and the failure written to the log with the action's name.
  EXPECT_EQ(r.response_body, "");
  const std::string log = rtl::Cp1251ToUtf8(rtl::ReadFileBytes((project_ / "test.log").string()));
  EXPECT_NE(log.find("Ошибка при обработке запроса getshema:"), std::string::npos) << log;
}

// Ids are those of the scheme list, yet the list or the folder may still lead elsewhere.
TEST_F(GetShemaTest, AFileThatResolvesOutsideTheSchemeFolderIsNotFound) {
  // Four listed ids: one climbing out of the folder with a backslash, a symlink to a file outside,
  // a symlink inside the folder, and a plain file.
  WriteList(
      "<?xml version=\"1.0\"?><MnemoList><UsersNames><UserName>Ivanov</UserName></UsersNames>"
      "<Mnemo ID=\"..\\outside\"><Permissions>1</Permissions></Mnemo>"
      "<Mnemo ID=\"link\"><Permissions>1</Permissions></Mnemo>"
      "<Mnemo ID=\"inner\"><Permissions>1</Permissions></Mnemo>"
      "<Mnemo ID=\"top\"><Permissions>1</Permissions></Mnemo></MnemoList>");
  rtl::AnsiString error;
  ASSERT_TRUE(WardenDLL->LoadMnemoList(ParserFolder(), rtl::Utf8ToCp1251(project_.string() + "/"), error));
  std::ofstream(project_ / "outside.xml") << "<secret/>";
  // link.xml points outside the scheme folder; inner.xml is a relative link to top.xml in the same
  // folder.
  fs::create_symlink(project_ / "outside.xml", project_ / "shemas" / "link.xml");
  fs::create_symlink("top.xml", project_ / "shemas" / "inner.xml");
  auto s = WardenDLL->CreateSession("Ivanov", "ua", "", "10.0.0.1");
  ASSERT_TRUE(s);
  struct Case {
    std::string id;
    int status;
  } cases[] = {{"..%5Coutside", 404}, {"link", 404}, {"inner", 200}, {"top", 200}};
  for (const auto& c : cases) {
    auto r = Fetch("SESSID=" + Base64Encode(s->SessionId) + "&SHEMAID=" + c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.response_body.find("secret"), std::string::npos) << c.id;
  }
}

}  // namespace
