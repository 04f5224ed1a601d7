// Binding the live-data library: all sixteen entries or nothing, the log texts of each failure, and the
// store's start through it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "Feedlink.h"
#include "stations_fixture.h"

namespace {

using qxtest::StationsFixture;

// Builds on the stations fixture, which supplies LogMessages(), ApplicationTitle() and standin_;
// each test checks both the library state and the log lines left behind.
class FeedlinkBinding : public StationsFixture {
 protected:
  // ApplicationTitle() is in code page 1251 and the expected log texts are UTF-8 literals, so the
  // title is converted before it is spliced into them.
  std::string Title() const { return rtl::Cp1251ToUtf8(ApplicationTitle()); }
};

TEST_F(FeedlinkBinding, BindsAllSixteenEntriesOfTheLibrary) {
  ASSERT_TRUE(LoadFeedlinkDLL(QX_FEEDLINK_PATH));
  // RTLD_NOLOAD returns a handle only if the library is already mapped, so this proves
  // LoadFeedlinkDLL kept it loaded. It also gives an independent handle for the lookups; it raises
  // the reference count, hence the dlclose below.
  void* own = dlopen(QX_FEEDLINK_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(own, nullptr);
  const std::pair<void*, const char*> entries[] = {
      {reinterpret_cast<void*>(InitFeedlink), "INITIALIZE"},
      {reinterpret_cast<void*>(DeinitFeedlink), "DEINITIALIZE"},
      {reinterpret_cast<void*>(CreatePollingGroup), "CREATEGROUP"},
      {reinterpret_cast<void*>(CreatePollingGroup2), "CREATEGROUP2"},
      {reinterpret_cast<void*>(DeletePollingGroup), "DELETEGROUP"},
      {reinterpret_cast<void*>(ClearPollingGroup), "CLEARGROUP"},
      {reinterpret_cast<void*>(AddPassportToPollingGroup), "ADDPASSPORT"},
      {reinterpret_cast<void*>(DeletePassportFromPollingGroup), "DELETEPASSPORT"},
      {reinterpret_cast<void*>(SuspendPollingGroup), "SUSPENDGROUP"},
      {reinterpret_cast<void*>(ResumePollingGroup), "RESUMEGROUP"},
      {reinterpret_cast<void*>(NeedStartPollingGroup), "NEEDSTART"},
      {reinterpret_cast<void*>(SetGroupPollingPeriod), "SETPERIODOPROS"},
      {reinterpret_cast<void*>(GetPollingInfo), "GETINFOOPROS"},
      {reinterpret_cast<void*>(WritePassport), "WRITEPASSPORT"},
      {reinterpret_cast<void*>(ReadHistoryPassport), "READHISTORYPASSPORT"},
      {reinterpret_cast<void*>(GetPassportError), "GETPASSPORTERROR"},
  };
  // Each bound pointer must equal the address the dynamic linker gives for that export name; the
  // name is streamed so a failure says which entry differs.
  for (auto [bound, name] : entries) EXPECT_EQ(bound, dlsym(own, name)) << name;
  dlclose(own);
  FreeFeedlinkDLL();
  // A successful load and release leave the loaded flag clear and must log nothing.
  EXPECT_FALSE(FeedlinkDLLLoaded());
  EXPECT_TRUE(LogMessages().empty());
}

TEST_F(FeedlinkBinding, AMissingLibraryIsLoggedAndTheStoreDoesNotStart) {
  TStations store;
  // A path that cannot be opened makes StartFeedlink return -1 and leaves no library loaded.
  EXPECT_EQ(store.StartFeedlink("/nonexistent-qx/Feedlink.dll", "proj"), -1);
  EXPECT_FALSE(FeedlinkDLLLoaded());
  const std::vector<std::string> want = {"Не удалось загрузить необходимую библиотеку Feedlink.dll",
                                         "Работа программы '" + Title() + "' без этой библиотеки невозможна"};
  EXPECT_EQ(LogMessages(), want);
}

TEST_F(FeedlinkBinding, ALibraryLackingOneEntryIsRefusedAndStaysLoadedUntilReleased) {
  {
    TStations store;
    EXPECT_EQ(store.StartFeedlink(QX_FEEDLINK_NOENTRY_PATH, "proj"), -1);
    EXPECT_TRUE(FeedlinkDLLLoaded());
    // The library at this path lacks this entry, so its pointer stays null even though the module
    // itself is still held.
    EXPECT_EQ(GetPassportError, nullptr);
    void* lacking = dlopen(QX_FEEDLINK_NOENTRY_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lacking, nullptr);
    if (lacking) dlclose(lacking);
  }
  // Destroying the store released the module that the failed binding kept.
  EXPECT_FALSE(FeedlinkDLLLoaded());
  // With the store gone nothing holds the module any more, so a no-load open finds nothing.
  EXPECT_EQ(dlopen(QX_FEEDLINK_NOENTRY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
  const std::vector<std::string> want = {"В библиотеке Feedlink.dll не найдены необходимые процедуры",
                                         "Работа программы '" + Title() + "' невозможна"};
  EXPECT_EQ(LogMessages(), want);
}

TEST_F(FeedlinkBinding, InitialisationGetsBothPathsAndItsResultIsTheStartResult) {
  {
    TStations store;
    EXPECT_EQ(store.StartFeedlink(QX_FEEDLINK_PATH, "C:\\Project\\proj.prj"), 0);
  }
  // Makes INITIALIZE answer 7, so the second start shows StartFeedlink passing the init result
  // through unchanged.
  standin_.Force("INITIALIZE", 7);
  {
    TStations store;
    EXPECT_EQ(store.StartFeedlink(QX_FEEDLINK_PATH, "C:\\Project\\proj.prj"), 7);
  }
  // Each store released the library when it was destroyed.
  EXPECT_FALSE(FeedlinkDLLLoaded());
  // Each recorded INITIALIZE call shows the project path and the library path it received, with
  // app=0 both times.
  const std::string paths = std::string(" project=C:\\Project\\proj.prj library=") + QX_FEEDLINK_PATH;
  const std::vector<std::string> want = {"INITIALIZE app=0" + paths + " -> 0",
                                         "INITIALIZE app=0" + paths + " -> 7"};
  EXPECT_EQ(standin_.Calls("INITIALIZE"), want);
  EXPECT_TRUE(LogMessages().empty());
}

}  // namespace
