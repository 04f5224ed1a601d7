// Scheme permissions and the scheme tree of the log-in answer, read from a scheme list in windows-1251,
// and the scheme file action inside a request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "Settings.h"
#include "Textcodecs.h"
#include "Wardendll.h"
#include "Webmodule.h"
#include "rtl/codepage.h"
#include "rtl/paths.h"
#include "support/fake_ecb.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(QX_SOURCE_DIR) / "tests" / "fixtures" / "shemas";

// The folder of the XML parser library, as the programs folder names it.
rtl::AnsiString ParserFolder() {
  return rtl::Utf8ToCp1251(fs::path(QX_VTDXML_PATH).parent_path().string() + "/");
}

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
    return binding_->LoadMnemoList(ParserFolder(), rtl::Utf8ToCp1251(project_.string() + "/"), error);
  }
  // The tree in UTF-8, or "(none)" when nothing was appended.
  std::string Tree(const std::string& user_utf8) {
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
  EXPECT_EQ(Tree("Ivanov"), rtl::ReadFileBytes((kFixtures / "tree_ivanov.xml").string()));
  EXPECT_EQ(Tree("Петров"), rtl::ReadFileBytes((kFixtures / "tree_petrov.xml").string()));
  // Listed without a permitted scheme: only the virtual group, which shows even empty.
  EXPECT_EQ(Tree("nobody"), rtl::ReadFileBytes((kFixtures / "tree_nobody.xml").string()));
  // A name in another letter case finds the listed user; a name not listed gets no tree.
  EXPECT_EQ(Tree("IVANOV"), rtl::ReadFileBytes((kFixtures / "tree_ivanov.xml").string()));
  EXPECT_EQ(Tree("петров"), rtl::ReadFileBytes((kFixtures / "tree_petrov.xml").string()));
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
      {"ivanov", "a1", true},  // same entry as the tree
      {"петров", "a3", true},      {"sidorov", "top", false},
      {"Ivanov", "", false},       {"Ivanov", "TOP", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(binding_->UserMayOpenShema(rtl::Utf8ToCp1251(c.user), c.id), c.may) << c.user << " " << c.id;
}

TEST_F(ShemasTest, LoadFailuresKeepNoList) {
  rtl::AnsiString error;
  EXPECT_FALSE(Load(error));
  EXPECT_EQ(rtl::Cp1251ToUtf8(error), "Отсутствует файл JVision\\Mnemos\\MnemoList.xml");

  WriteList("<MnemoList><UsersNames><UserName>a</UserName></UsersNames><Mnemo ID=\"x\">");
  EXPECT_FALSE(Load(error));
  EXPECT_EQ(error.rfind("VTDXML: ", 0), 0u) << rtl::Cp1251ToUtf8(error);
  EXPECT_EQ(error.find('\n'), rtl::AnsiString::npos);

  WriteList("<!DOCTYPE MnemoList [<!ENTITY x \"y\">]><MnemoList><UsersNames/></MnemoList>");
  EXPECT_FALSE(Load(error));
  EXPECT_EQ(error.rfind("VTDXML: ", 0), 0u) << rtl::Cp1251ToUtf8(error);

  WriteList("<MnemoList/>");
  EXPECT_FALSE(Load(error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(Tree("a"), "(none)");
  EXPECT_FALSE(binding_->UserMayOpenShema("a", "x"));
}

TEST_F(ShemasTest, ListWithoutUsersNamesHasNoUsers) {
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
  void SetUp() override {
    ShemasTest::SetUp();
    ExtensionStarted = true;
    saved_log_ = LogFileName;
    LogFileName = (project_ / "test.log").string();
    fs::create_directories(project_ / "shemas");
    ShemasDir = rtl::Utf8ToCp1251((project_ / "shemas").string() + "/");
    LifeTimeSess = 15;
    std::ofstream(project_ / "shemas" / "top.xml", std::ios::binary) << std::string("<a>\0б</a>", 10);
    WriteList(rtl::ReadFileBytes((kFixtures / "MnemoList.xml").string()));
    WardenDLL = std::make_unique<TWardenDLL_SH>([now = now_] { return *now; });
    rtl::AnsiString error;
    ASSERT_TRUE(WardenDLL->LoadMnemoList(ParserFolder(), rtl::Utf8ToCp1251(project_.string() + "/"), error));
    module_ = std::make_unique<TWebModuleMain>();
  }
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
  EXPECT_EQ(r.response_body, std::string("<a>\0б</a>", 10));
  EXPECT_NE(r.response_headers.find("ETag: "), std::string::npos) << r.response_headers;
  EXPECT_NE(r.response_headers.find(" GMT\r\n"), std::string::npos) << r.response_headers;
  EXPECT_EQ(WardenDLL->Sessions().at(0).LastAccessTime, 46000.5);
  // An id outside the user's list never reaches the file system, whatever it names.
  EXPECT_EQ(Fetch("SESSID=" + Base64Encode(s->SessionId) + "&SHEMAID=../shemas/top").status, 403);
}

}  // namespace
