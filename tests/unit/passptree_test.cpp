// The passport group tree over the real catalogue stand-in, filling a store of the real live-data stand-in.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Tagsmithdll.h"
#include "stations_fixture.h"
#include "tagsmith_control.h"

namespace {

namespace fs = std::filesystem;

// The catalogue fixture in the source tree. The path ends in a slash, like every project folder
// the tests here pass to SPINITIALIZE.
const std::string kTreeProject = std::string(QX_SOURCE_DIR) + "/tests/fixtures/tagsmith/tree/";

class PasspTreeTest : public qxtest::StationsFixture {
 protected:
  // Refuse(nullptr) must run while the library is still loaded, because Refuse opens it with
  // RTLD_NOLOAD and does nothing otherwise; so Tagsmith is reset only after it.
  void TearDown() override {
    FreePasspTree();
    Refuse(nullptr);
    Tagsmith.reset();
    Stations.reset();
    qxtest::StationsFixture::TearDown();
  }
  void OpenCatalogue(const std::string& project) {
    Tagsmith = std::make_unique<TTagsmith>(QX_TAGSMITH_PATH);
    ASSERT_TRUE(Tagsmith->Loaded) << Tagsmith->ErrorText;
    ASSERT_TRUE(Tagsmith->SPINITIALIZE(0, 0, project.c_str()));
  }
  static void Refuse(const char* group) {
    void* lib = dlopen(QX_TAGSMITH_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return;
    reinterpret_cast<TTagsmithTestRefuseGroup*>(dlsym(lib, "TagsmithTest_RefuseGroup"))(group);
    dlclose(lib);
  }
  // The polled passports in the order they joined.
  static std::vector<std::string> Polled() {
    std::vector<std::string> out;
    for (int32_t i = 0; i < Stations->GetGroupPasspCount(0); ++i)
      out.push_back(PidText(*Stations->GetGroupPassp(0, i)));
    return out;
  }
  // Writes a node as Name(Id) followed by its children in brackets. On the way it checks that each
  // child's Parent points back at this node.
  static std::string Shape(const TPasspGroup& node) {
    std::string out = node.Name + "(" + std::to_string(node.Id) + ")";
    if (node.Children.empty()) return out;
    out += "[";
    for (const auto& child : node.Children) {
      EXPECT_EQ(child->Parent, &node);
      out += Shape(*child) + (child == node.Children.back() ? "" : ",");
    }
    return out + "]";
  }
};

TEST_F(PasspTreeTest, PreOrderWalkFillsThePollingList) {
  MakeStore();
  Stations = std::move(store_);
  OpenCatalogue(kTreeProject);
  rtl::AnsiString text;
  EXPECT_EQ(BuildPasspTree(text), 0);
  EXPECT_EQ(text, "Ok");
  ASSERT_TRUE(PasspTreeRoot);
  // The root has an empty name and id -1, and A1 is nested in A.
  EXPECT_EQ(Shape(*PasspTreeRoot), "(-1)[A(100)[A1(101)],B(200)]");
  EXPECT_EQ(Polled(), (std::vector<std::string>{"1:1:0:1", "1:2:0:2", "1:1:5:3", "2:3:0:4"}));
  FreePasspTree();
  EXPECT_FALSE(PasspTreeRoot);
  FreePasspTree();  // again: nothing to do
}

TEST_F(PasspTreeTest, ARefusedGroupIsALeafAndTheWalkGoesOn) {
  MakeStore();
  Stations = std::move(store_);
  OpenCatalogue(kTreeProject);
  // A stays in the tree but has no children, and only 2:3:0:4 is still polled.
  Refuse("A");
  rtl::AnsiString text;
  EXPECT_EQ(BuildPasspTree(text), 0);
  EXPECT_EQ(Shape(*PasspTreeRoot), "(-1)[A(100),B(200)]");
  EXPECT_EQ(Polled(), (std::vector<std::string>{"2:3:0:4"}));
}

TEST_F(PasspTreeTest, DuplicatesEmptyCataloguesAndMissingParts) {
  const fs::path project = fs::temp_directory_path() / ("qx_passptree_" + std::to_string(::getpid()));
  fs::create_directories(project / "Tagsmith");
  {
    // The same address is listed twice under different names, yet it joins the polling list only
    // once.
    std::ofstream(project / "Tagsmith" / "Catalogue.txt")
        << "type|1|Вход\nstation|1|1|S|S\n  passport|1:1:0:1|1|P1|Один||1|0|1|0|1|0\n"
           "  passport|1:1:0:1|1|P1b|Дубль||1|0|1|0|1|0\nend\n";
  }
  MakeStore();
  Stations = std::move(store_);
  OpenCatalogue(project.string() + "/");
  rtl::AnsiString text;
  EXPECT_EQ(BuildPasspTree(text), 0);
  EXPECT_EQ(Polled(), (std::vector<std::string>{"1:1:0:1"}));

  // An empty catalogue: the root alone.
  FreePasspTree();
  // From here on there is no store, so BuildPasspTree builds the tree without polling anything.
  Stations.reset();
  { std::ofstream(project / "Tagsmith" / "Catalogue.txt") << "# nothing\n"; }
  OpenCatalogue(project.string() + "/");
  EXPECT_EQ(BuildPasspTree(text), 0);
  EXPECT_EQ(text, "Ok");
  EXPECT_EQ(Shape(*PasspTreeRoot), "(-1)");
  // The temporary folder goes before the last part, which reads the shared fixture again.
  fs::remove_all(project);

  // No store: the tree is built, nothing is polled. No catalogue: nothing is built.
  FreePasspTree();
  OpenCatalogue(kTreeProject);
  EXPECT_EQ(BuildPasspTree(text), 0);
  EXPECT_EQ(Shape(*PasspTreeRoot), "(-1)[A(100)[A1(101)],B(200)]");
  FreePasspTree();
  Tagsmith.reset();
  // With the catalogue library released, BuildPasspTree returns -1 with an error text that starts
  // with a fixed prefix, and leaves no root.
  EXPECT_EQ(BuildPasspTree(text), -1);
  EXPECT_EQ(rtl::Cp1251ToUtf8(text).rfind("Ошибка при построении дерева паспортов: ", 0), 0u);
  EXPECT_FALSE(PasspTreeRoot);
}

}  // namespace
