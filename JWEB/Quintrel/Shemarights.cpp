/*
 * Loads the scheme list of a project and answers which schemes each user may open. LoadMnemoList
 * parses the XML and takes the user names in their listed order. For each Mnemo element it records
 * the ID for every user whose character in the Permissions text is not "0". The parsed document
 * and the per-user lists are then swapped in together under mutex_. UserMayOpenShema checks those
 * lists, and BuildShemasXML walks the kept document again to emit the groups and schemes a user
 * may see. The navigator has a single current position, so every walk of the kept document runs
 * under mutex_ and ends back at the root.
 */
#include "Shemarights.h"

#include "Vtdxml.h"
#include "Xmltext.h"
#include "rtl/codepage.h"
#include "rtl/exception.h"
#include "rtl/paths.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

const char kMnemoListFile[] = "JVision\\Mnemos\\MnemoList.xml";

// "true" once lower-cased and trimmed of blanks and control characters.
bool IsTrueText(const AnsiString& value) {
  // For example, " True\r" counts as true, while "yes" and "1" do not.
  return rtl::AnsiLowerCase(rtl::Trim(value)) == "true";
}

// Braces of an id or link id: none at all gives an empty text; a "{" anywhere drops the first character,
// then a "}" anywhere in what remains drops the last.
AnsiString BraceRule(TVTDXML& nav, const char* attribute) {
  if (!nav.HasAttr(attribute)) return {};
  AnsiString value = nav.AttrValDef(attribute, "");
  // For example, "{abc}" gives "abc", "abc}" gives "ab" and "abc" gives "".
  if (value.find_first_of("{}") == AnsiString::npos) return {};
  if (value.find('{') != AnsiString::npos) value.erase(0, 1);
  if (value.find('}') != AnsiString::npos && !value.empty()) value.pop_back();
  return value;
}

// The user's character of a Permissions text permits when it is there and is not "0".
bool Permits(const AnsiString& permissions, size_t user_index) {
  // Users count from 1. With "101", users 1 and 3 may open the scheme, user 2 may not, and user 4,
  // past the end of the text, may not.
  return user_index >= 1 && user_index <= permissions.size() && permissions[user_index - 1] != '0';
}

void ReadUsers(TVTDXML& nav, std::vector<TUserShemas>& users) {
  nav.ToElement(TNavDir::ROOT);
  // Without UsersNames the user list stays empty, and no scheme is granted to anyone.
  if (!nav.ToElement(TNavDir::FIRST_CHILD, "UsersNames")) return;
  if (nav.ToElement(TNavDir::FIRST_CHILD, "UserName")) {
    do {
      // A user's position in this list is that user's number in every Permissions text.
      users.push_back(TUserShemas{nav.NodeAsText(), {}});
    } while (nav.ToElement(TNavDir::NEXT_SIBLING, "UserName"));
  }
  nav.ToElement(TNavDir::ROOT);
}

// Walks the current element and its following siblings, descending into branches.
void ReadPermissions(TVTDXML& nav, std::vector<TUserShemas>& users) {
  // Started at a MnemoList element, the walk steps into its children; started anywhere else, it
  // walks that element and its following siblings. Elements other than Branch and Mnemo,
  // UsersNames among them, are passed over.
  if (nav.NodeName() == "MnemoList" && !nav.ToElement(TNavDir::FIRST_CHILD)) return;
  do {
    const AnsiString name = nav.NodeName();
    if (name == "Branch") {
      if (nav.ToElement(TNavDir::FIRST_CHILD)) {
        ReadPermissions(nav, users);
        // Returning to the parent lets the sibling walk go on at this level.
        nav.ToElement(TNavDir::PARENT_);
      }
    } else if (name == "Mnemo") {
      const AnsiString permissions = nav.ChildAsTxt("Permissions", "");
      const AnsiString id = nav.AttrValDef("ID", "");
      // When two users share a name, both collect the IDs, but lookups find only the first of
      // them.
      for (size_t i = 1; i <= users.size(); ++i)
        if (Permits(permissions, i)) users[i - 1].ShemaIds.push_back(id);
    }
  } while (nav.ToElement(TNavDir::NEXT_SIBLING));
}

AnsiString ShemaElement(TVTDXML& nav) {
  const bool popup = nav.ChildAsBool("PopUp", false);
  const bool auto_view = nav.ChildAsBool("AutoView", false);
  const bool dock = nav.ChildAsBool("DockPopup", false);
  const int32_t where = nav.ChildAsInt("WhereDockPopup", 0);
  // type is 0 for a scheme that is not a popup, 1 for a popup, and 2 for a popup with AutoView.
  // join is the dock position plus one, and only for a docked popup. For example, PopUp and
  // DockPopup true with WhereDockPopup 2 give type 1 and join 3.
  const int type = !popup ? 0 : (auto_view ? 2 : 1);
  // The value is widened to 64 bits, so a WhereDockPopup of INT32_MAX gives join 2147483648
  // without overflow.
  const int64_t join = type != 0 && dock ? static_cast<int64_t>(where) + 1 : 0;
  return "<shema id=\"" + EscapeXMLText(nav.AttrValDef("ID", "")) + "\" name=\"" +
         EscapeXMLText(nav.ChildAsTxt("Name", "")) + "\" img=\"\" fullname=\"" +
         EscapeXMLText(nav.ChildAsTxt("Comments", "")) + "\" type=\"" + rtl::IntToStr(type) + "\" join=\"" +
         rtl::IntToStr(join) + "\"/>";
}

AnsiString GroupOpening(TVTDXML& nav, bool is_virtual) {
  AnsiString tag = "<group id=\"" + EscapeXMLText(BraceRule(nav, "id")) + "\" name=\"" +
                   EscapeXMLText(nav.AttrValDef("Name", "")) + "\" img=\"\" fullname=\"\"";
  if (is_virtual)
    tag += " linkid=\"" + EscapeXMLText(BraceRule(nav, "linkid")) + "\" isvirt=\"1\" chgpath=\"" +
           EscapeXMLText(nav.AttrValDef("changepath", "")) + "\"";
  if (IsTrueText(nav.AttrValDef("isthispath", "")))
    tag += " isthis=\"1\" thispath=\"" + EscapeXMLText(nav.AttrValDef("thispath", "")) + "\"";
  return tag + ">";
}

// The tree of the current element and its following siblings for the user at user_index.
AnsiString ShemaTree(TVTDXML& nav, size_t user_index) {
  AnsiString out;
  if (nav.NodeName() == "MnemoList" && !nav.ToElement(TNavDir::FIRST_CHILD)) return out;
  do {
    const AnsiString name = nav.NodeName();
    if (name == "Branch") {
      const bool is_virtual = IsTrueText(nav.AttrValDef("isvirtual", ""));
      const AnsiString opening = GroupOpening(nav, is_virtual);
      AnsiString children;
      if (nav.ToElement(TNavDir::FIRST_CHILD)) {
        children = ShemaTree(nav, user_index);
        nav.ToElement(TNavDir::PARENT_);
      }
      // A branch with no visible scheme is left out, unless it is virtual; a virtual branch is
      // kept even when empty.
      if (!children.empty() || is_virtual) out += opening + children + "</group>";
    } else if (name == "Mnemo") {
      if (Permits(nav.ChildAsTxt("Permissions", ""), user_index)) out += ShemaElement(nav);
    }
  } while (nav.ToElement(TNavDir::NEXT_SIBLING));
  return out;
}

}  // namespace

bool TShemaRights::LoadMnemoList(const AnsiString& programs_folder, const AnsiString& project_path,
                                 AnsiString& error_text) {
  // The list is read from the folder of project_path; programs_folder goes only to the navigator.
  const AnsiString path = rtl::ExtractFilePath(project_path) + kMnemoListFile;
  std::unique_ptr<TVTDXML> nav;
  // Every failure below returns before the lock is taken, so a failed load leaves the previous
  // list and permissions in use.
  try {
    nav = std::make_unique<TVTDXML>(programs_folder);
  } catch (const rtl::Exception&) {
    error_text = "Не удалось создать переменную VTDXML"_a;
    return false;
  }
  if (!rtl::FileExists(path)) {
    error_text = "Отсутствует файл JVision\\Mnemos\\MnemoList.xml"_a;
    return false;
  }
  AnsiString message;
  if (!nav->TryParseFile(path, message)) {
    error_text = message;
    return false;
  }
  nav->ToElement(TNavDir::ROOT);
  if (!nav->ToElement(TNavDir::FIRST_CHILD)) {
    error_text = "Нет элементов в файле JVision\\Mnemos\\MnemoList.xml"_a;
    return false;
  }
  std::vector<TUserShemas> users;
  ReadUsers(*nav, users);
  nav->ToElement(TNavDir::ROOT);
  ReadPermissions(*nav, users);
  nav->ToElement(TNavDir::ROOT);

  // Parsing and reading run without the lock, and only the swap needs it, so lookups can go on
  // during a reload.
  std::lock_guard lock(mutex_);
  user_shemas_ = std::move(users);
  mnemo_list_ = std::move(nav);
  return true;
}

// Called with mutex_ held. Names are compared exactly, letter case included, and the first match
// wins.
int TShemaRights::ShemaUserIndexLocked(const AnsiString& user_name) const {
  for (size_t i = 0; i < user_shemas_.size(); ++i)
    if (user_shemas_[i].UserName == user_name) return static_cast<int>(i);
  return -1;
}

bool TShemaRights::UserMayOpenShema(const AnsiString& user_name, const AnsiString& shema_id) {
  std::lock_guard lock(mutex_);
  const int index = ShemaUserIndexLocked(user_name);
  if (index < 0) return false;
  for (const AnsiString& id : user_shemas_[static_cast<size_t>(index)].ShemaIds)
    if (id == shema_id) return true;
  return false;
}

bool TShemaRights::BuildShemasXML(AnsiString& text, const AnsiString& user_name) {
  std::lock_guard lock(mutex_);
  // Returns false before any successful load and for an unknown user. The tree is appended to
  // text, which is never cleared here.
  if (!mnemo_list_) return false;
  const int index = ShemaUserIndexLocked(user_name);
  if (index < 0) return false;
  mnemo_list_->ToElement(TNavDir::ROOT);
  // ShemaTree counts users from 1, as the Permissions text does, hence the plus one.
  text += ShemaTree(*mnemo_list_, static_cast<size_t>(index) + 1);
  mnemo_list_->ToElement(TNavDir::ROOT);
  return true;
}

TShemaRights::TShemaRights() = default;

// The permissions go before the scheme list they were read from.
TShemaRights::~TShemaRights() {
  user_shemas_.clear();
  mnemo_list_.reset();
}
