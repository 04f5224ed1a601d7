// The users' permissions on the mnemonic schemes, and the tree of groups and schemes a user may open, read
// once from the project's scheme list.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "rtl/ansistring.h"

// The schemes one user of the scheme list may open.
struct TUserShemas {
  rtl::AnsiString UserName;
  std::vector<rtl::AnsiString> ShemaIds;  // in document order, duplicates kept
};

class TVTDXML;

class TShemaRights {
 public:
  TShemaRights();
  ~TShemaRights();
  TShemaRights(const TShemaRights&) = delete;
  TShemaRights& operator=(const TShemaRights&) = delete;

  // Reads the users' scheme permissions; false with the reason in error_text.
  bool LoadMnemoList(const rtl::AnsiString& programs_folder, const rtl::AnsiString& project_path,
                     rtl::AnsiString& error_text);
  // Whether the user (the exact name) may open the scheme.
  bool UserMayOpenShema(const rtl::AnsiString& user_name, const rtl::AnsiString& shema_id);
  // Appends the user's tree of groups and schemes; false, appending nothing, when there is no scheme list
  // or the user's exact name is not in it.
  bool BuildShemasXML(rtl::AnsiString& text, const rtl::AnsiString& user_name);

 private:
  // The entry of the scheme list's user with exactly that name; the first such decides. -1 when none.
  int ShemaUserIndexLocked(const rtl::AnsiString& user_name) const;

  // Guards the entries and the navigator's single cursor.
  std::mutex mutex_;
  std::vector<TUserShemas> user_shemas_;  // in the order of the scheme list's user names
  std::unique_ptr<TVTDXML> mnemo_list_;   // the parsed scheme list; none when it did not load
};
