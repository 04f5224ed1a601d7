// The extension's own memory and time for one "/paramhist": the extension library loaded in this process
// behind a host stand-in whose write_client only counts the bytes, so that what grows is the extension's
// own buffers and nothing of a host's. Logs in, then reads once:
//   paramhist_memory EXTENSION USER PASSWORD QUERY
// QUERY is the request's query after "SESSID=...&" (dates and pids). Prints one line of figures: bytes
// written, the largest single write, the wall time, and the resident memory before and at its peak
// (VmHWM, reset before the read through /proc/self/clear_refs).
#include <dlfcn.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "extension_abi.h"

namespace {

struct Conn {
  std::string path, query;
  std::string body;  // kept only while keep_body
  bool keep_body = true;
  uint64_t bytes = 0, largest = 0, writes = 0;
};

int NoValue(void*, const char* name, char* buf, uint32_t* size) {
  static const std::string kRemote = "127.0.0.1";
  if (std::strcmp(name, "REMOTE_ADDR") != 0) {
    *size = 0;
    return 0;
  }
  if (*size < kRemote.size() + 1) {
    *size = static_cast<uint32_t>(kRemote.size() + 1);
    return 0;
  }
  std::memcpy(buf, kRemote.c_str(), kRemote.size() + 1);
  return 1;
}

int NoHeader(void*, const char*, char*, uint32_t* size) {
  *size = 0;
  return 0;
}

int Write(void* conn, const void* buf, uint32_t size) {
  auto* c = static_cast<Conn*>(conn);
  if (c->keep_body) c->body.append(static_cast<const char*>(buf), size);
  c->bytes += size;
  ++c->writes;
  if (size > c->largest) c->largest = size;
  return 1;
}

int Headers(void*, int, const char*) {
  return 1;
}

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

std::string UrlEncode(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s EXTENSION USER PASSWORD QUERY\n", argv[0]);
    return 2;
  }
  void* lib = ::dlopen(argv[1], RTLD_NOW);
  if (!lib) {
    std::fprintf(stderr, "paramhist_memory: %s\n", ::dlerror());
    return 1;
  }
  auto version = reinterpret_cast<qx_get_extension_version_fn>(::dlsym(lib, QX_EXPORT_GET_VERSION));
  auto proc = reinterpret_cast<qx_http_extension_proc_fn>(::dlsym(lib, QX_EXPORT_PROC));
  auto terminate = reinterpret_cast<qx_terminate_extension_fn>(::dlsym(lib, QX_EXPORT_TERMINATE));
  qx_version ver{};
  if (!version || !proc || !terminate || !version(&ver)) {
    std::fprintf(stderr, "paramhist_memory: not an extension\n");
    return 1;
  }
  auto request = [&](Conn& c) {
    qx_ecb ecb{};
    ecb.size = sizeof ecb;
    ecb.abi_version = QX_ABI_VERSION;
    ecb.conn = &c;
    ecb.method = "GET";
    ecb.path_info = c.path.c_str();
    ecb.query_string = c.query.c_str();
    ecb.content_type = "";
    ecb.data = reinterpret_cast<const unsigned char*>("");
    ecb.get_server_variable = &NoValue;
    ecb.get_header = &NoHeader;
    ecb.write_client = &Write;
    ecb.send_headers = &Headers;
    proc(&ecb);
  };
  Conn auth;
  auth.path = "/auth";
  auth.query = "COM=AUTH&USER=" + UrlEncode(argv[2]) + "&PASS=" + UrlEncode(argv[3]);
  request(auth);
  const size_t at = auth.body.find("newsessid=\"");
  if (at == std::string::npos) {
    std::fprintf(stderr, "paramhist_memory: log-in failed: %s\n", auth.body.c_str());
    return 1;
  }
  const std::string sessid = auth.body.substr(at + 11, auth.body.find('"', at + 11) - at - 11);

  Conn read;
  read.path = "/paramhist";
  read.query = "SESSID=" + UrlEncode(sessid) + "&" + argv[4];
  read.keep_body = false;
  const long idle_kb = StatusKb("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto start = std::chrono::steady_clock::now();
  request(read);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak_kb = StatusKb("VmHWM:");
  std::printf(
      "bytes=%llu writes=%llu largest_write=%llu seconds=%.3f idle_kb=%ld peak_kb=%ld above_idle_kb=%ld\n",
      static_cast<unsigned long long>(read.bytes), static_cast<unsigned long long>(read.writes),
      static_cast<unsigned long long>(read.largest), seconds, idle_kb, peak_kb, peak_kb - idle_kb);
  terminate(0);
  return read.bytes > 0 ? 0 : 1;
}
