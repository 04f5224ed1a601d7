// The scheme file action "/getshema": a scheme file for a user who may open it, with HTTP caching.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "Md5unit.h"
#include "Reqfields.h"
#include "Settings.h"
#include "Textcodecs.h"
#include "Wardendll.h"
#include "Webmodule.h"
#include "rtl/datetime.h"
#include "rtl/paths.h"
#include "web/http.h"

using rtl::AnsiString;

namespace {

struct FileStamp {
  int64_t unix_seconds = 0;
  int64_t nanoseconds = 0;
  int64_t size = 0;
};

// Whether the real path of the file lies inside the real path of the folder: no symbolic link and no
// ".." of an id leads a scheme request elsewhere.
bool InsideFolder(const std::string& file, const std::string& folder) {
  std::unique_ptr<char, decltype(&std::free)> real_file(::realpath(file.c_str(), nullptr), &std::free);
  std::unique_ptr<char, decltype(&std::free)> real_folder(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real_file || !real_folder) return false;
  std::string prefix = real_folder.get();
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return std::string_view(real_file.get()).starts_with(prefix);
}

bool StampOf(const AnsiString& path, FileStamp& stamp) {
  const std::string fs_path = rtl::FsPath(path);
  struct stat st {};
  if (::stat(fs_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!InsideFolder(fs_path, rtl::FsPath(ShemasDir))) return false;
  stamp.unix_seconds = st.st_mtim.tv_sec;
  stamp.nanoseconds = st.st_mtim.tv_nsec;
  stamp.size = st.st_size;
  return true;
}

// Every write changes the tag: the write time to the nanosecond, and the size.
AnsiString EntityTag(const AnsiString& path, const FileStamp& stamp) {
  return Md5Hex(path + "|" + rtl::IntToStr(stamp.unix_seconds) + "." + rtl::IntToStr(stamp.nanoseconds) +
                "|" + rtl::IntToStr(stamp.size));
}

}  // namespace

void TWebModuleMain::WebModuleMainWAgetshemaAction(web::TWebRequest& request, web::TWebResponse& response,
                                                   bool&) {
  if (!PathHasLower("/getshema")) return;
  RunLogged("getshema", [&] {
    AnsiString if_none_match;
    int64_t if_modified_since = 0;  // Unix seconds, UTC
    if (request.Method() == "GET") {
      if_none_match = request.GetFieldByName("If-None-Match");
      if_modified_since = rtl::ParseHttpDate(request.GetFieldByName("If-Modified-Since"));
    }
    response.ContentType = "text/xml; charset=utf-8";

    bool has_sessid = false;
    const std::optional<TSession> session = FindRequestSession(has_sessid);
    const rtl::TStringList* id_list = FieldListFor("SHEMAID");
    const AnsiString shema_id = id_list ? Utf8ToAnsiText(TagParamText(*id_list, "SHEMAID")) : AnsiString();

    // The id reaches the file system only once it is one of the user's permitted ids.
    AnsiString file = "notauthorized.xml";
    int status = 401;
    if (session) {
      if (WardenDLL && WardenDLL->UserMayOpenShema(session->UserName, shema_id)) {
        file = shema_id + ".xml";
        status = 200;
      } else {
        file = "noaccess.xml";
        status = 403;
      }
    }
    const AnsiString path = ShemasDir + file;

    FileStamp stamp;
    if (StampOf(path, stamp)) {
      std::string bytes;
      try {
        bytes = rtl::ReadFileBytes(path);
      } catch (...) {
        response.StatusCode = 500;  // never a 200 without the file
        throw;
      }
      response.SetCustomHeader("Last-Modified", rtl::HttpDate(stamp.unix_seconds));
      const AnsiString tag = EntityTag(path, stamp);
      // HTTP dates carry whole seconds: the file time is compared at that precision.
      if ((status == 200 || IniErrf) && if_modified_since > 0 && !if_none_match.empty() &&
          if_modified_since >= stamp.unix_seconds && if_none_match == tag)
        status = 304;
      if (status != 304) response.Content = std::move(bytes);
      xml_converted_ = true;  // sent as stored, never converted
      response.SetCustomHeader("ETag", tag);
      // The tag is the user's own: only the browser keeps the answer, and asks again before each use.
      response.SetCustomHeader("Cache-Control", "private, no-cache");
    } else if (status == 200 || IniErrf) {
      status = 404;
    }
    response.StatusCode = status;
  });
}
