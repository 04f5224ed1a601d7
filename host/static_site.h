// A folder served read-only under a URL prefix.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webhost {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// "text/html" and the like, by the name's extension; application/octet-stream when unknown.
const char* ContentTypeFor(std::string_view file_name);

class StaticSite {
 public:
  enum class Outcome { kFound, kNotFound, kForbidden };
  struct File {
    UniqueFd fd;
    uint64_t size = 0;
    const char* content_type = nullptr;
    int64_t modified = 0;  // Unix seconds
    std::string etag;      // as nginx makes it: "<mtime hex>-<size hex>"
  };

  // The folder must exist; it is resolved once so that containment checks compare real paths.
  static std::optional<StaticSite> Open(const std::filesystem::path& folder, std::string* error);

  // rest: the decoded URL path below the mount, "" or starting with "/".
  Outcome Resolve(std::string_view rest, File* file) const;

 private:
  explicit StaticSite(std::string root) : root_(std::move(root)) {}
  bool Contains(std::string_view real) const;

  std::string root_;  // real path, no trailing "/" except for "/" itself
};

// Whether a GET may be answered 304 as nginx answers for static files: each validator the request carries
// must hold, If-None-Match by weak comparison ("*" or one of the listed tags), If-Modified-Since by the
// file's own time exactly; nullptr for a header the request lacks.
bool NotModified(const StaticSite::File& file, const char* if_none_match, const char* if_modified_since);

// Whether the decoded URL path lies under one of the prefixes, compared ignoring ASCII case as the site's
// folders are found.
bool UnderAnyPrefix(std::string_view path, const std::vector<std::string>& prefixes);

}  // namespace webhost
