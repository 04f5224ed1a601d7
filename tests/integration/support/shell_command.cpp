/*
 * Runs a shell command through popen with stderr merged into stdout, reads its output to the end,
 * and turns pclose's wait status into an exit code.
 */
#include "support/shell_command.h"

#include <sys/wait.h>

#include <cstdio>

namespace qxtest {

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  const int status = ::pclose(pipe);
  // A command ended by a signal gives -1, the same as a failed popen.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

}  // namespace qxtest
