/*
 * Fills an extension control block whose four callbacks lead back into the FakeEcb object through
 * the conn pointer, so code under test reads the request from the fake's fields and writes its
 * answer into the fake's response members. Both lookups share one buffer-size rule, and header
 * names are lower-cased before the search. SendHeaders takes effect only once, and a body write
 * made before any headers sets the status to 200. Dispatch fills a request and a response from the
 * same block, runs the module's action, sends the response and returns the filled fake.
 */
#include "support/fake_ecb.h"

#include <cctype>
#include <cstring>

namespace qxtest {

// Rebuilt from zero on every call; the text pointers borrow the string members' buffers, so those
// strings must not change while the block is in use.
qx_ecb* FakeEcb::ecb() {
  ecb_ = qx_ecb{};
  ecb_.size = sizeof(qx_ecb);
  ecb_.abi_version = QX_ABI_VERSION;
  ecb_.conn = this;
  ecb_.method = method.c_str();
  ecb_.path_info = path_info.c_str();
  ecb_.query_string = query.c_str();
  ecb_.content_type = content_type.c_str();
  ecb_.content_length = body.size();
  ecb_.data = reinterpret_cast<const unsigned char*>(body.data());
  ecb_.get_server_variable = &GetVariable;
  ecb_.get_header = &GetHeader;
  ecb_.write_client = &Write;
  ecb_.send_headers = &SendHeaders;
  return &ecb_;
}

// Size rule: *size comes in as the buffer length and goes out as the length needed with the
// terminator. A missing value gives 0 and a size of 0; a buffer too small gives 0 and the needed
// size, e.g. "abc" with *size 3 returns 0 and sets 4.
int FakeEcb::Copy(const std::string* value, char* buf, uint32_t* size) {
  if (!value) {
    *size = 0;
    return 0;
  }
  if (*size < value->size() + 1) {
    *size = static_cast<uint32_t>(value->size() + 1);
    return 0;
  }
  std::memcpy(buf, value->c_str(), value->size() + 1);
  *size = static_cast<uint32_t>(value->size() + 1);
  return 1;
}

int FakeEcb::GetVariable(void* conn, const char* name, char* buf, uint32_t* size) {
  auto* self = static_cast<FakeEcb*>(conn);
  auto it = self->variables.find(name);
  return Copy(it == self->variables.end() ? nullptr : &it->second, buf, size);
}

int FakeEcb::GetHeader(void* conn, const char* name, char* buf, uint32_t* size) {
  auto* self = static_cast<FakeEcb*>(conn);
  std::string key(name);
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = self->headers.find(key);
  return Copy(it == self->headers.end() ? nullptr : &it->second, buf, size);
}

// Always reports success; each write is also logged by its size, so tests can see how the body was
// split.
int FakeEcb::Write(void* conn, const void* buf, uint32_t size) {
  auto* self = static_cast<FakeEcb*>(conn);
  if (self->status == 0) self->status = 200;
  self->response_body.append(static_cast<const char*>(buf), size);
  self->write_sizes.push_back(size);
  if (self->on_write) self->on_write();
  return 1;
}

// Refused with 0 once the status is nonzero, which includes any body write made earlier.
int FakeEcb::SendHeaders(void* conn, int status, const char* headers) {
  auto* self = static_cast<FakeEcb*>(conn);
  if (self->status != 0) return 0;
  self->status = status;
  self->response_headers = headers ? headers : "";
  return 1;
}

// Every byte is encoded, letters too, as two upper-case hex digits: "a b" becomes %61%20%62.
std::string Enc(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) out += std::string("%") + digits[c >> 4] + digits[c & 15];
  return out;
}

FakeEcb Dispatch(web::TWebModule& module, const std::string& path, const std::string& query,
                 const std::string& agent, const std::string& remote, std::function<void()> on_write) {
  FakeEcb fake;
  fake.on_write = std::move(on_write);
  fake.path_info = path;
  fake.query = query;
  fake.headers["user-agent"] = agent;
  fake.variables["REMOTE_ADDR"] = remote;
  // Request and response are built on the same block, so they share the one conn and its fields.
  web::TWebRequest rq(fake.ecb());
  web::TWebResponse rs(fake.ecb());
  module.DispatchAction(rq, rs);
  rs.SendResponse();
  return fake;
}

}  // namespace qxtest
