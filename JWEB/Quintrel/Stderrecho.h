// The lines the extension logs while it starts and stops also go to its host's stderr (the journal under
// systemd), in UTF-8: an operator who reads only the journal learns why the extension did not start.
#pragma once

#include <string_view>

// While one lives, the lines this thread logs are copied to stderr.
class TStderrEcho {
 public:
  TStderrEcho() noexcept;
  ~TStderrEcho();
  TStderrEcho(const TStderrEcho&) = delete;
  TStderrEcho& operator=(const TStderrEcho&) = delete;

 private:
  bool outer_;
};

// Called by the log for every line: copies a cp1251 message as "Quintrel.dll: <UTF-8 text>" lines, blank
// ones left out, when the calling thread is within a TStderrEcho.
void EchoToStderr(std::string_view message) noexcept;
