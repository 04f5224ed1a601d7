/*
 * Maps a decoded URL path below a mount to an open regular file inside the site's folder, with
 * what an HTTP answer needs about it. Open fixes root_ as a real path once. Resolve refuses "..",
 * resolves the path by realpath with a case-insensitive fallback, and keeps results inside root_
 * through Contains. It serves a folder's index.html and fills a File. NotModified then checks that
 * File's tag and time against the request's validators.
 */
#include "static_site.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "ini_file.h"
#include "rtl/datetime.h"

namespace webhost {

namespace {

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

std::optional<std::string> RealPath(const std::string& path) {
  // realpath called with a null buffer allocates its result with malloc, hence the release through
  // FreeDeleter.
  std::unique_ptr<char, FreeDeleter> real(::realpath(path.c_str(), nullptr));
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Pages name folders of the site in another case than they were made ("/Temp/" for "temp"): when the
// exact path is missing, each missing segment is matched ignoring ASCII case.
std::optional<std::string> RealPathIgnoringCase(const std::string& root, std::string_view rest) {
  std::string path = root;
  for (size_t pos = 0; pos < rest.size();) {
    const size_t end = std::min(rest.find('/', pos), rest.size());
    const std::string segment(rest.substr(pos, end - pos));
    pos = end + 1;
    if (segment.empty()) continue;
    std::string next = path + "/" + segment;
    struct stat st {};
    // A segment that exists as written, symlink included, is kept; only a missing one starts the
    // scan of its parent folder.
    if (::lstat(next.c_str(), &st) != 0) {
      std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
      if (!dir) return std::nullopt;
      bool found = false;
      while (dirent* e = ::readdir(dir.get())) {
        // The first matching entry readdir yields wins: with root/Temp missing and root/temp
        // present, the path continues as root/temp.
        if (EqualsIgnoreCase(e->d_name, segment)) {
          next = path + "/" + e->d_name;
          found = true;
          break;
        }
      }
      if (!found) return std::nullopt;
    }
    path = std::move(next);
  }
  // A trailing "/" still asks for a folder.
  if (rest.ends_with('/')) path += '/';
  return RealPath(path);
}

}  // namespace

const char* ContentTypeFor(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 19> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"", "application/octet-stream"},
  }};
  const size_t slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const size_t dot = file_name.rfind('.');
  // Only the last segment is looked at, so a name without a dot there, such as a.b/readme, gives
  // the octet-stream default.
  if (dot == std::string_view::npos) return kTypes.back().second;
  const std::string_view ext = file_name.substr(dot + 1);
  for (const auto& [e, type] : kTypes) {
    // The empty entry is skipped, so a name ending in '.' also gets the default; "x.PNG" gives
    // image/png.
    if (!e.empty() && EqualsIgnoreCase(e, ext)) return type;
  }
  return kTypes.back().second;
}

std::optional<StaticSite> StaticSite::Open(const std::filesystem::path& folder, std::string* error) {
  auto real = RealPath(folder.string());
  struct stat st {};
  if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "site folder " + folder.string() + " is not a readable folder";
    return std::nullopt;
  }
  if (*real != "/" && real->ends_with('/')) real->pop_back();
  return StaticSite(std::move(*real));
}

bool StaticSite::Contains(std::string_view real) const {
  if (root_ == "/") return true;
  // The character after the root must be '/': with root /srv/site, /srv/site/x is inside but
  // /srv/site2/x is not.
  return real == root_ || (real.starts_with(root_) && real[root_.size()] == '/');
}

StaticSite::Outcome StaticSite::Resolve(std::string_view rest, File* file) const {
  // ".." is refused outright rather than normalised: no page of ours needs it, and it is how escapes start.
  for (size_t pos = 0; pos <= rest.size();) {
    const size_t end = std::min(rest.find('/', pos), rest.size());
    // Every segment is checked, the last included: "/a/../b" is refused at its third segment,
    // while "" and "/" pass.
    if (rest.substr(pos, end - pos) == "..") return Outcome::kForbidden;
    pos = end + 1;
  }
  // An empty rest becomes "/", so the mount's own path resolves to the root folder and then to its
  // index.html.
  std::string name(rest.empty() ? std::string_view("/") : rest);
  auto real = RealPath(root_ + name);
  if (!real) real = RealPathIgnoringCase(root_, name);
  if (!real) return Outcome::kNotFound;
  // A symlink inside the site may point anywhere; only what really lies below the root is served.
  if (!Contains(*real)) return Outcome::kForbidden;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return Outcome::kNotFound;
  if (S_ISDIR(st.st_mode)) {
    // name now drives the content type, so a folder is answered as text/html.
    name = "index.html";
    real = RealPath(*real + "/index.html");
    if (!real) return Outcome::kNotFound;
    if (!Contains(*real)) return Outcome::kForbidden;
  }
  // Opened with O_NOFOLLOW and checked again by fstat, so size, time and type describe the
  // descriptor actually handed out.
  UniqueFd fd(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Outcome::kNotFound;
  file->fd = std::move(fd);
  file->size = static_cast<uint64_t>(st.st_size);
  file->content_type = ContentTypeFor(name);
  file->modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  char tag[64];
  // For a file of 255 bytes modified at Unix second 16 the tag is "10-ff" with its quotes, the
  // form NotModified compares against.
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_mtim.tv_sec),
                static_cast<unsigned long long>(st.st_size));
  file->etag = tag;
  return Outcome::kFound;
}

bool NotModified(const StaticSite::File& file, const char* if_none_match, const char* if_modified_since) {
  if (if_none_match == nullptr && if_modified_since == nullptr) return false;
  // A present If-Modified-Since must equal the file's time exactly; a later date does not count as
  // a match.
  if (if_modified_since != nullptr && rtl::ParseHttpDate(if_modified_since) != file.modified) return false;
  if (if_none_match == nullptr) return true;
  std::string_view list = if_none_match;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view tag = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    // Stripping W/ makes the comparison weak; the quotes stay and must match those in file.etag.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == file.etag) return true;
  }
  return false;
}

bool UnderAnyPrefix(std::string_view path, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    // An empty prefix list gives false, and an empty prefix matches every path.
    if (path.size() >= prefix.size() && EqualsIgnoreCase(path.substr(0, prefix.size()), prefix)) return true;
  }
  return false;
}

}  // namespace webhost
