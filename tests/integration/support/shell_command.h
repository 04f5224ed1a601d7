// A shell command run to its end, for the tests that drive outside tools (openssl, curl, nginx).
#pragma once

#include <filesystem>
#include <string>

namespace qxtest {

struct CommandResult {
  int exit_code = -1;  // -1 when it could not run or ended by a signal
  std::string output;  // stdout and stderr together
};

CommandResult RunCommand(const std::string& command);

// The path in single quotes, for a command line; paths of the tests hold no quote.
std::string Quoted(const std::filesystem::path& p);

}  // namespace qxtest
