// Arbitrary bytes as an SCP upload stream: the control-line parser and the sink that drives it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "UnitScpSink.h"

namespace {

// The scratch folder of the upload roots, removed when the run ends.
struct ScratchFolder {
  std::string path;
  ScratchFolder() {
    path = (std::filesystem::temp_directory_path() / "qxfuzz-scp-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) std::abort();
    for (const char* r : {"/whole/tmp", "/bytes/tmp"}) std::filesystem::create_directories(path + r);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Two upload roots that see the same streams, one fed whole and one a byte at a time.
const std::string& Root(int which) {
  static const ScratchFolder base;
  static const std::string roots[2] = {base.path + "/whole", base.path + "/bytes"};
  return roots[which];
}

// Every answer is "\0", "\1scp: ...\n" or, last, "\2scp: protocol error\n".
void CheckAnswers(std::string_view out, bool ended) {
  size_t i = 0;
  while (i < out.size()) {
    if (out[i] == '\0') {
      ++i;
      continue;
    }
    if (out[i] != '\1' && out[i] != '\2') std::abort();
    const size_t end = out.find('\n', i);
    if (end == std::string_view::npos || out.substr(i + 1, 5) != "scp: ") std::abort();
    if (out[i] == '\2' && (end + 1 != out.size() || !ended)) std::abort();
    i = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The parser on the first line.
  const std::string_view line = input.substr(0, input.find('\n'));
  const uploadsrv::TScpRecord record = uploadsrv::ParseScpRecord(line);
  using Kind = uploadsrv::TScpRecord::Kind;
  if (record.kind == Kind::File || record.kind == Kind::Folder) {
    if (line[0] != (record.kind == Kind::File ? 'C' : 'D')) std::abort();
    if (!line.ends_with(record.name) || record.size > static_cast<uint64_t>(INT64_MAX)) std::abort();
  }

  std::string whole_out;
  std::string bytes_out;
  uploadsrv::TScpSink whole(Root(0), [](const std::string&) {});
  uploadsrv::TScpSink bytes(Root(1), [](const std::string&) {});
  whole.Begin(whole_out);
  bytes.Begin(bytes_out);
  whole.Feed(input, whole_out);
  for (char c : input) bytes.Feed(std::string_view(&c, 1), bytes_out);
  whole.Finish();
  bytes.Finish();
  if (whole_out != bytes_out || whole.Ended() != bytes.Ended() || whole.Failed() != bytes.Failed())
    std::abort();
  if (whole.Folder() != bytes.Folder() || whole.Folder().find('/') != std::string::npos) std::abort();
  CheckAnswers(whole_out, whole.Ended());
  return 0;
}
