// Request and response of the web application framework, over one call of the extension ABI.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extension_abi.h"
#include "rtl/ansistring.h"
#include "rtl/stringlist.h"

namespace web {

using rtl::AnsiString;

// Splits a query string or form body into name=value entries: split at "&" first, then each piece
// percent-decoded with "+" as a blank; an invalid escape is kept as it stands; empty pieces skipped.
void DecodeFields(std::string_view encoded, rtl::TStringList& out);
std::string PercentDecode(std::string_view s);

// A server variable of the request by name (empty when unknown); also before a request object exists.
AnsiString ServerVariableOf(qx_ecb* ecb, const char* name);

class TWebRequest {
 public:
  explicit TWebRequest(qx_ecb* ecb);

  AnsiString Method() const;
  AnsiString PathInfo() const;
  AnsiString Query() const;
  AnsiString URL() const;
  AnsiString Host() const;  // the Host header
  AnsiString UserAgent() const;
  AnsiString RemoteAddr() const;
  AnsiString RemoteHost() const;
  AnsiString ContentType() const;
  const std::string& Content() const { return content_; }

  // Query string fields; content fields from an application/x-www-form-urlencoded body.
  const rtl::TStringList& QueryFields() const { return query_fields_; }
  const rtl::TStringList& ContentFields() const { return content_fields_; }

  // A server variable of the ABI by name (empty when unknown).
  AnsiString ServerVariable(const char* name) const;
  // A request header by name, ignoring case (empty when absent).
  AnsiString GetFieldByName(const char* name) const;

 private:
  qx_ecb* ecb_;
  std::string content_;
  rtl::TStringList query_fields_;
  rtl::TStringList content_fields_;
};

class TWebResponse {
 public:
  explicit TWebResponse(qx_ecb* ecb) : ecb_(ecb) {}

  int StatusCode = 200;
  AnsiString ContentType = "text/html";
  std::string Content;

  void SetCustomHeader(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& CustomHeaders() const { return headers_; }

  // Sends a file's bytes as the body in place of Content (read in blocks when the answer is sent).
  void SetContentFile(std::string fs_path) { content_file_ = std::move(fs_path); }

  bool Sent() const { return sent_; }
  // Writes status, headers and body through the ABI; at most once. False when the host refused. After
  // SendContentPart only Content follows the parts already written.
  bool SendResponse();
  // Sends status and headers when not yet sent, then bytes as the next part of the body, so that a long
  // answer goes out while it is made. False when the host refused; nothing more is written then.
  bool SendContentPart(std::string_view bytes);

 private:
  bool SendHeadersOnce();

  qx_ecb* ecb_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string content_file_;
  bool sent_ = false;
  bool headers_sent_ = false;
  bool refused_ = false;
};

}  // namespace web
