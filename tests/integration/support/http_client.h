// A small blocking HTTP client for integration tests; every call has a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qxtest {

using Headers = std::vector<std::pair<std::string, std::string>>;

// ASCII lower case, for header names.
std::string Lower(std::string_view s);
// Every byte percent-encoded, for query and form values.
std::string UrlEncode(std::string_view s);

// The echo extension's "name=value" lines, by name.
std::map<std::string, std::string> EchoLines(const std::string& body);

struct HttpResult {
  long status = 0;  // 0 when no answer came (see error)
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case; a repeated name keeps its order
  std::string content_type;
  std::string error;  // libcurl's message when the transfer failed

  // The first value of a header, "" when absent; name in any case.
  std::string header(std::string_view name) const;
};

struct RequestOptions {
  std::chrono::milliseconds timeout{10000};
  bool path_as_is = false;    // send "/../" segments unnormalised
  bool insecure_tls = false;  // accept any server certificate (self-signed test certificates)
  std::string from{};         // the local address to connect from ("127.0.0.2"), "" for any
};

HttpResult Get(const std::string& url, const Headers& headers = {}, const RequestOptions& options = {});
HttpResult Post(const std::string& url, std::string_view body, std::string_view content_type,
                const Headers& headers = {}, const RequestOptions& options = {});
// Any method; HEAD asks for no body.
HttpResult Request(std::string_view method, const std::string& url, std::string_view body = {},
                   const Headers& headers = {}, const RequestOptions& options = {});

struct RawResult {
  std::string text;     // everything received
  bool closed = false;  // the server closed the connection (rather than the timeout ending the read)

  // The status code of the first status line, 0 when there is none.
  int status() const;
};

// Connects to 127.0.0.1:port, sends the bytes as they are and reads until the server closes the connection
// or the timeout passes; for requests a normal client would refuse to send.
RawResult RawRequest(uint16_t port, std::string_view bytes,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace qxtest
