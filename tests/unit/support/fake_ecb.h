// An in-process request of the extension ABI: what a host would hand over, and what came back.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "extension_abi.h"
#include "web/webmodule.h"

namespace qxtest {

class FakeEcb {
 public:
  std::string method = "GET";
  std::string path_info = "/";
  std::string query;
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> variables;  // server variables by name
  std::map<std::string, std::string> headers;    // request headers, names in lower case

  int status = 0;  // 0 until headers are sent
  std::string response_headers;
  std::string response_body;
  std::vector<size_t> write_sizes;  // each body write as the extension made it
  std::function<void()> on_write;   // called at each body write, when set

  qx_ecb* ecb();

 private:
  static int GetVariable(void* conn, const char* name, char* buf, uint32_t* size);
  static int GetHeader(void* conn, const char* name, char* buf, uint32_t* size);
  static int Write(void* conn, const void* buf, uint32_t size);
  static int SendHeaders(void* conn, int status, const char* headers);
  static int Copy(const std::string* value, char* buf, uint32_t* size);

  qx_ecb ecb_{};
};

// Every byte of text percent-encoded, as a field value of a query or a form body.
std::string Enc(const std::string& text);

// One GET request of a client (user agent, remote address) dispatched to the module and its answer sent.
FakeEcb Dispatch(web::TWebModule& module, const std::string& path, const std::string& query,
                 const std::string& agent = "ua", const std::string& remote = "10.0.0.1",
                 std::function<void()> on_write = {});

}  // namespace qxtest
