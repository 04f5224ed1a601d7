/*
 * Turns one extension-ABI call into a request and a response. The request constructor copies the
 * body and decodes the query fields, plus the content fields for form bodies. Other request
 * accessors read ecb fields directly or ask the host's callbacks through Fetch. The response sends
 * status and headers at most once through send_headers, then the body through write_client, either
 * in streamed parts or all at once. The sent_, headers_sent_ and refused_ flags fix that order,
 * and nothing is written after a refusal.
 */
#include "web/http.h"

#include <time.h>

#include <algorithm>
#include <fstream>

#include "rtl/paths.h"

namespace web {

namespace {

// Returns -1 for a non-hex byte so the caller can keep a bad escape as written.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two hex digits after "%": "a%41+b" decodes to "aA b", while "%zz", or "%4"
    // at the end, stays as written.
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void DecodeFields(std::string_view encoded, rtl::TStringList& out) {
  size_t pos = 0;
  // "<=" lets the piece after the last "&" be taken: "x&&y" gives "x" and "y" with the empty
  // middle skipped, and an empty input adds nothing.
  while (pos <= encoded.size()) {
    size_t amp = encoded.find('&', pos);
    if (amp == std::string_view::npos) amp = encoded.size();
    std::string_view piece = encoded.substr(pos, amp - pos);
    if (!piece.empty()) out.Add(PercentDecode(piece));
    pos = amp + 1;
  }
}

TWebRequest::TWebRequest(qx_ecb* ecb) : ecb_(ecb) {
  // Without both data and a positive length the body stays empty.
  if (ecb_->data && ecb_->content_length > 0)
    content_.assign(reinterpret_cast<const char*>(ecb_->data), static_cast<size_t>(ecb_->content_length));
  DecodeFields(ecb_->query_string ? ecb_->query_string : "", query_fields_);
  // Only a form body carries fields; the media type may have parameters ("; charset=...").
  std::string type = rtl::AnsiLowerCase(ecb_->content_type ? ecb_->content_type : "");
  // rfind at position 0 is a prefix test, done on the lowercased type so any letter case matches.
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) DecodeFields(content_, content_fields_);
}

namespace {

AnsiString Fetch(qx_get_value_fn fn, void* conn, const char* name) {
  if (!fn) return {};
  // First try a 512-byte buffer. If the callback fails, it may leave in size the bytes it needs,
  // and a second call uses a buffer of that size; zero means no value.
  char small[512];
  uint32_t size = sizeof small;
  if (fn(conn, name, small, &size)) return AnsiString(small);
  if (size == 0) return {};
  std::string big(size, '\0');
  if (!fn(conn, name, big.data(), &size)) return {};
  // Trim at the first NUL so only the value is kept, not the unused tail of the buffer.
  big.resize(std::char_traits<char>::length(big.c_str()));
  return big;
}

}  // namespace

AnsiString ServerVariableOf(qx_ecb* ecb, const char* name) {
  return Fetch(ecb->get_server_variable, ecb->conn, name);
}

AnsiString TWebRequest::ServerVariable(const char* name) const {
  return ServerVariableOf(ecb_, name);
}
AnsiString TWebRequest::GetFieldByName(const char* name) const {
  return Fetch(ecb_->get_header, ecb_->conn, name);
}

AnsiString TWebRequest::Method() const {
  return ecb_->method ? ecb_->method : "";
}
AnsiString TWebRequest::PathInfo() const {
  return ecb_->path_info ? ecb_->path_info : "";
}
AnsiString TWebRequest::Query() const {
  return ecb_->query_string ? ecb_->query_string : "";
}
AnsiString TWebRequest::URL() const {
  return ServerVariable("URL");
}
AnsiString TWebRequest::Host() const {
  return GetFieldByName("Host");
}
AnsiString TWebRequest::UserAgent() const {
  return GetFieldByName("User-Agent");
}
AnsiString TWebRequest::RemoteAddr() const {
  return ServerVariable("REMOTE_ADDR");
}
AnsiString TWebRequest::RemoteHost() const {
  return ServerVariable("REMOTE_HOST");
}
AnsiString TWebRequest::ContentType() const {
  return ecb_->content_type ? ecb_->content_type : "";
}

void TWebResponse::SetCustomHeader(std::string_view name, std::string_view value) {
  // A repeated name, in any letter case, replaces the value in its first place, so a handler can
  // override the application's default headers.
  for (auto& h : headers_) {
    if (rtl::AnsiSameText(h.first, name)) {
      h.second = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

namespace {

// Header values must not split the header block.
std::string HeaderSafe(std::string_view v) {
  std::string out;
  for (char c : v)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

}  // namespace

bool TWebResponse::SendHeadersOnce() {
  if (refused_) return false;
  if (headers_sent_) return true;
  // Set before the host is asked, so a refused header block is never retried. A missing
  // write_client counts as a refusal too, since no body could follow.
  headers_sent_ = true;
  std::string head;
  if (!ContentType.empty()) head += "Content-Type: " + HeaderSafe(ContentType) + "\r\n";
  for (const auto& [name, value] : headers_) head += HeaderSafe(name) + ": " + HeaderSafe(value) + "\r\n";
  if (!ecb_->send_headers || !ecb_->send_headers(ecb_->conn, StatusCode, head.c_str()) || !ecb_->write_client)
    refused_ = true;
  return !refused_;
}

bool TWebResponse::SendContentPart(std::string_view bytes) {
  if (sent_ || !SendHeadersOnce()) return false;
  while (!bytes.empty()) {
    // The ABI counts a write in 32 bits.
    const auto n = static_cast<uint32_t>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!ecb_->write_client(ecb_->conn, bytes.data(), n)) {
      refused_ = true;
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

bool TWebResponse::SendResponse() {
  if (sent_) return true;
  // Once parts have been streamed, only Content follows them, and a content file is not sent.
  const bool streamed = headers_sent_;
  if (!SendHeadersOnce()) {
    sent_ = true;
    return false;
  }
  if (streamed) {
    const bool ok = SendContentPart(Content);
    sent_ = true;
    return ok;
  }
  // Set before the body, so a failed write still counts as sent and is not repeated.
  sent_ = true;
  if (!content_file_.empty()) {
    std::ifstream in(content_file_, std::ios::binary);
    char block[8192];
    // The last short read sets the fail state, but gcount still reports its bytes, so they are
    // written before the loop ends. A file that cannot be opened sends no body and returns true.
    while (in) {
      in.read(block, sizeof block);
      std::streamsize got = in.gcount();
      if (got > 0 && !ecb_->write_client(ecb_->conn, block, static_cast<uint32_t>(got))) return false;
    }
    return true;
  }
  if (Content.empty()) return true;
  return ecb_->write_client(ecb_->conn, Content.data(), static_cast<uint32_t>(Content.size())) != 0;
}

}  // namespace web
