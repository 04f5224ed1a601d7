// The merge of one database's event categories and groups into the process-wide category list.
#include <gtest/gtest.h>

#include "Dbcategsgroups.h"
#include "Jevstypes.h"
#include "rtl/codepage.h"

namespace {

using rtl::operator""_a;

std::chrono::steady_clock::time_point Later() {
  return std::chrono::steady_clock::now() + std::chrono::minutes(1);
}

// A 1x1 bitmap with a core header: enough for the image list to take it.
std::string TinyBitmap() {
  std::string b(32, '\0');
  b[0] = 'B';
  b[1] = 'M';
  b[2] = 32;
  b[10] = 26;
  b[14] = 12;
  b[18] = 1;
  b[20] = 1;
  b[22] = 1;
  b[24] = 24;
  return b;
}

// The list takes ownership of the new category, and the returned reference points into the list.
TEvsCateg& AddCateg(TListEvsCategs& list, const std::string& name, bool not_write = false) {
  auto c = std::make_unique<TEvsCateg>();
  c->Name = name;
  c->NotWrite = not_write;
  return list.Add(std::move(c));
}

// The group is made with a pointer back to its category and owned by that category's group list.
TEvsGroup& AddGroup(TEvsCateg& categ, const std::string& name) {
  TEvsGroup& g = categ.EvsGroups.Add(std::make_unique<TEvsGroup>(&categ));
  g.Name = name;
  return g;
}

// Flattens the process-wide EvsCategs to "category/group" strings in list order.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const auto& c : *EvsCategs)
    for (const auto& g : c->EvsGroups) names.push_back(c->Name + "/" + g->Name);
  return names;
}

// SetUp and TearDown both call CreateEvsLists. Each test therefore starts with empty global lists
// and a null NewGroupsCateg, and leaves neither behind.
class EventGroupsMerge : public ::testing::Test {
 protected:
  void SetUp() override { CreateEvsLists(); }
  void TearDown() override { CreateEvsLists(); }
};

// A database group whose name already exists in the configuration, with the same letter case, is
// skipped. A new group goes into the configuration category of the same name. It keeps its
// description, style, color and image (the bitmap is copied into EvsImages), but Id becomes 0 and
// NotWrite follows the target category. A category unknown to the configuration is appended with
// Ident 0. Groups of the database's new-groups category go into the configuration's own one.
TEST_F(EventGroupsMerge, NewNamesOnlyIntoTheirCategoryByName) {
  // The configuration already has "Alarms" (not written) with "Pumps", and a new-groups category of its own.
  TEvsCateg& alarms = AddCateg(*EvsCategs, "Alarms", true);
  AddGroup(alarms, "Pumps");
  NewGroupsCateg = &AddCateg(*EvsCategs, "Из конфигурации"_a);

  TDBEvents db;
  TEvsCateg& db_alarms = AddCateg(db.EvsCategs, "Alarms");
  AddGroup(db_alarms, "Pumps").Descrp = "again";  // known name: skipped
  TEvsGroup& valves = AddGroup(db_alarms, "Valves");
  valves.Descrp = "valve events";
  valves.Italic = true;
  valves.Color = 255;
  valves.Id = 12;
  valves.ImageIndex = db.Images.AddBitmap(TinyBitmap());
  ASSERT_EQ(valves.ImageIndex, 0);
  TEvsCateg& info = AddCateg(db.EvsCategs, "Info");
  AddGroup(info, "pumps").NotWrite = true;  // letter case counts: a group of its own
  db.NewGroupsCateg = &AddCateg(db.EvsCategs, "Новые группы событий"_a);
  AddGroup(*db.NewGroupsCateg, "Orphans");

  MergeEvsGroups(db, Later());
  EXPECT_EQ(Names(), (std::vector<std::string>{"Alarms/Pumps", "Alarms/Valves", "Из конфигурации/Orphans"_a,
                                               "Info/pumps"}));
  const TEvsGroup& merged = (*EvsCategs)[0].EvsGroups[1];
  EXPECT_EQ(merged.Descrp, "valve events");
  EXPECT_TRUE(merged.Italic);
  EXPECT_EQ(merged.Color, 255);
  EXPECT_EQ(merged.Id, 0);
  EXPECT_TRUE(merged.NotWrite) << "the target category is not written";
  EXPECT_EQ(merged.Categ, &(*EvsCategs)[0]);
  ASSERT_EQ(EvsImages->Count(), 1);
  EXPECT_EQ(merged.ImageIndex, 0);
  EXPECT_EQ(EvsImages->Bytes(0), TinyBitmap());
  const TEvsGroup& lower = (*EvsCategs)[2].EvsGroups[0];
  EXPECT_EQ((*EvsCategs)[2].Ident, 0);
  EXPECT_FALSE((*EvsCategs)[2].NotWrite);
  EXPECT_TRUE(lower.NotWrite) << "the group's own flag";
  EXPECT_EQ(lower.ImageIndex, -1);

  // Again: every name is there now.
  MergeEvsGroups(db, Later());
  EXPECT_EQ(Names().size(), 4u);
  EXPECT_EQ(EvsImages->Count(), 1);
}

// With no new-groups category in the configuration, the merge makes one under the database's
// category name and points NewGroupsCateg at it.
TEST_F(EventGroupsMerge, TheNewGroupsCategoryIsMadeWhenThereIsNone) {
  TDBEvents db;
  db.NewGroupsCateg = &AddCateg(db.EvsCategs, "Новые группы событий"_a);
  AddGroup(*db.NewGroupsCateg, "A");
  AddGroup(*db.NewGroupsCateg, "B");
  ASSERT_EQ(NewGroupsCateg, nullptr);
  MergeEvsGroups(db, Later());
  ASSERT_NE(NewGroupsCateg, nullptr);
  EXPECT_EQ(EvsCategs->Count(), 1) << "made once";
  EXPECT_EQ(NewGroupsCateg->Name, "Новые группы событий"_a);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Новые группы событий/A"_a, "Новые группы событий/B"_a}));
}

// With a null connection, ReadDBCategsGroups empties the database's categories and images and
// clears its NewGroupsCateg, so the merge adds nothing.
TEST_F(EventGroupsMerge, ADatabaseWithoutAConnectionKeepsNoCategories) {
  TDBEvents db;  // no configuration: no usable set
  AddGroup(AddCateg(db.EvsCategs, "Stale"), "Old");
  db.Images.AddBitmap(TinyBitmap());
  ReadDBCategsGroups(db, nullptr, Later());
  EXPECT_EQ(db.EvsCategs.Count(), 0);
  EXPECT_EQ(db.Images.Count(), 0);
  EXPECT_EQ(db.NewGroupsCateg, nullptr);
  MergeEvsGroups(db, Later());
  EXPECT_EQ(EvsCategs->Count(), 0);
}

}  // namespace
