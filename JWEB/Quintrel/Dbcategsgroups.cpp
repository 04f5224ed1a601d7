/*
 * Loads each events database's categories and groups into its TDBEvents under the database's lock,
 * then copies groups with new names into the process-wide EvsCategs and EvsImages. Both queries
 * run in one transaction, categories first, because each group row finds its category by ident. A
 * group whose category is null or unknown goes into a per-database "new groups" category, made on
 * first need. The merge matches categories by name. A stop flag ends either fetch loop early, and
 * the rows already added are kept.
 */
#include "Dbcategsgroups.h"

#include <mutex>

#include "db/params.h"
#include "rtl/codepage.h"
#include "rtl/exception.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

// EvsCategs, EvsImages and NewGroupsCateg are changed by every request's merge.
std::mutex g_merge_mutex;

const char kCategoriesSql[] =
    "SELECT CATEGORY_IDENT, CATEGORY_DESCRIPTION FROM CATEGORIES_LIST ORDER BY CATEGORY_SEQUENCE";
const char kGroupsSql[] =
    "SELECT GROUP_ID, GROUP_NAME, GROUP_CATEGORY, GROUP_DESCRIPTION,         GROUP_ICO, GROUP_ITALIC, "
    "GROUP_BOLD, GROUP_UNDERLINED, GROUP_COLOR, GROUP_BKCOLOR FROM GROUPS_LIST ORDER BY GROUP_SEQUENCE";

bool Stopped(const uint8_t* stop) {
  return stop && *stop;
}

// A value the row must have.
const db::TValue& Required(const db::TValue& v, const char* column) {
  // A null raises and ends the read; rows added before it stay.
  if (v.IsNull()) throw rtl::Exception(std::string("Field '") + column + "' is null");
  return v;
}

// Made once per read, because ReadDBCategsGroups resets the pointer together with the list.
TEvsCateg& DatabaseNewGroupsCateg(TDBEvents& db) {
  if (!db.NewGroupsCateg) {
    auto categ = std::make_unique<TEvsCateg>();
    categ->Name = "Новые группы событий"_a;
    db.NewGroupsCateg = &db.EvsCategs.Add(std::move(categ));
  }
  return *db.NewGroupsCateg;
}

void ReadCategories(db::TConnection& conn, TDBEvents& db, const uint8_t* stop) {
  auto stmt = conn.Prepare(kCategoriesSql);
  stmt->Execute({});
  while (!Stopped(stop) && stmt->Fetch()) {
    auto categ = std::make_unique<TEvsCateg>();
    categ->Ident = static_cast<int32_t>(Required(stmt->Column(0), "CATEGORY_IDENT").AsInteger());
    categ->Name = Required(stmt->Column(1), "CATEGORY_DESCRIPTION").AsText();
    db.EvsCategs.Add(std::move(categ));
  }
  stmt->Close();
}

void ReadGroups(db::TConnection& conn, TDBEvents& db, const uint8_t* stop) {
  auto stmt = conn.Prepare(kGroupsSql);
  stmt->Execute({});
  while (!Stopped(stop) && stmt->Fetch()) {
    const db::TValue categ_id = stmt->Column(2);
    TEvsCateg* categ = categ_id.IsNull()
                           ? nullptr
                           : db.EvsCategs.FindEvsCategByIdent(static_cast<int32_t>(categ_id.AsInteger()));
    if (!categ) categ = &DatabaseNewGroupsCateg(db);
    TEvsGroup& group = categ->EvsGroups.Add(std::make_unique<TEvsGroup>(categ));
    group.Id = static_cast<int32_t>(Required(stmt->Column(0), "GROUP_ID").AsInteger());
    group.Name = Required(stmt->Column(1), "GROUP_NAME").AsText();
    const db::TValue descrp = stmt->Column(3);
    group.Descrp = descrp.IsNull() ? AnsiString("!Ошибка в описании группы!"_a) : descrp.AsText();
    const db::TValue icon = stmt->Column(4);
    // A null or empty icon leaves the group's ImageIndex as constructed; otherwise the bytes join
    // db.Images and their index is kept for the merge.
    if (!icon.IsNull() && !icon.Bytes().empty()) {
      TMemoryStream stream;
      stream.Assign(icon.Bytes());
      group.ImageIndex = AddImageFromStream(stream, db.Images);
    }
    if (const db::TValue v = stmt->Column(5); !v.IsNull()) group.Italic = v.AsInteger() != 0;
    if (const db::TValue v = stmt->Column(6); !v.IsNull()) group.Bold = v.AsInteger() != 0;
    if (const db::TValue v = stmt->Column(7); !v.IsNull()) group.Underline = v.AsInteger() != 0;
    if (const db::TValue v = stmt->Column(8); !v.IsNull()) group.Color = static_cast<int32_t>(v.AsInteger());
    if (const db::TValue v = stmt->Column(9); !v.IsNull())
      group.BkColor = static_cast<int32_t>(v.AsInteger());
  }
  stmt->Close();
}

}  // namespace

void ReadDBCategsGroups(TDBEvents& db, const uint8_t* stop, std::chrono::steady_clock::time_point deadline) {
  const TDBLock lock = db.Lock(deadline);
  if (!lock) return;
  // The pointer is reset before the list it points into is cleared. The old content is dropped
  // even when no connection follows, which leaves the database with no categories.
  db.NewGroupsCateg = nullptr;
  db.EvsCategs.Clear();
  db.Images = TImageList(clWindow);
  TAnyDACSet* set = db.Connection(stop);
  if (!set) return;
  try {
    db::TConnection& conn = set->Connection.Driver();
    conn.StartTransaction();
    ReadCategories(conn, db, stop);
    ReadGroups(conn, db, stop);
    conn.Commit();
  } catch (const std::exception&) {
    // The event read of the same request still runs; what was read so far stays.
    try {
      // A connection dropped for timing out is gone, so no rollback is tried on it; a failure of
      // this cleanup is swallowed, and the function never raises.
      if (DropTimedOutConnection(*set)) return;
      if (set->Connection.Connected() && set->Connection.Driver().InTransaction())
        set->Connection.Driver().Rollback();
    } catch (const std::exception&) {
    }
  }
}

void MergeEvsGroups(TDBEvents& db, std::chrono::steady_clock::time_point deadline) {
  const TDBLock db_lock = db.Lock(deadline);
  if (!db_lock) return;
  // Taken after the database's lock, so both are held while the global lists change.
  std::lock_guard lock(g_merge_mutex);
  if (!EvsCategs || !EvsImages) return;
  for (const auto& categ : db.EvsCategs) {
    for (const auto& group : categ->EvsGroups) {
      // Groups are matched by name over all categories, so a name already seen in an earlier
      // database, or earlier in this one, is added only once.
      if (EvsCategs->FindGroupInCategs(group->Name)) continue;
      TEvsCateg* target = nullptr;
      if (categ.get() == db.NewGroupsCateg) {
        if (!NewGroupsCateg) {
          auto made = std::make_unique<TEvsCateg>();
          made->Name = "Новые группы событий"_a;
          NewGroupsCateg = &EvsCategs->Add(std::move(made));
        }
        target = NewGroupsCateg;
      } else {
        target = EvsCategs->FindEvsCategByName(categ->Name);
        if (!target) {
          auto made = std::make_unique<TEvsCateg>();
          made->Name = categ->Name;
          target = &EvsCategs->Add(std::move(made));
        }
      }
      TEvsGroup& merged = target->EvsGroups.Add(std::make_unique<TEvsGroup>(target));
      merged.Name = group->Name;
      merged.Descrp = group->Descrp;
      // The image is copied by its bytes, as a bitmap or an icon, into EvsImages, because an index
      // into db.Images means nothing there; an index out of range leaves the merged ImageIndex as
      // constructed.
      if (group->ImageIndex >= 0 && group->ImageIndex < db.Images.Count()) {
        const std::string& bytes = db.Images.Bytes(group->ImageIndex);
        merged.ImageIndex = db.Images.Kind(group->ImageIndex) == TImageList::TKind::Bitmap
                                ? EvsImages->AddBitmap(bytes)
                                : EvsImages->AddIcon(bytes);
      }
      merged.Italic = group->Italic;
      merged.Bold = group->Bold;
      merged.Underline = group->Underline;
      merged.Color = group->Color;
      merged.BkColor = group->BkColor;
      merged.NotWrite = target->NotWrite || group->NotWrite;
    }
  }
}
