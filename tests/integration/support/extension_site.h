// The real extension mounted in the web host, laid out as the demo lays it out: the extension with its
// settings beside it, a site folder, a programs folder and a project folder, each test in its own.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace qxtest {

class ExtensionSite {
 public:
  ExtensionSite();

  const TempDir& dir() const { return dir_; }
  std::filesystem::path ext_dir() const { return dir_ / "ext"; }
  std::filesystem::path ini_path() const { return dir_ / "ext" / "Quintrel.ini"; }
  std::filesystem::path log_path() const { return dir_ / "ext" / "Quintrel.log"; }
  std::filesystem::path site_dir() const { return dir_ / "site" / "scada"; }
  std::filesystem::path bin_dir() const { return dir_ / "bin"; }
  std::filesystem::path cwd() const { return dir_ / "cwd"; }
  const std::filesystem::path& library() const { return library_; }

  // Settings naming this layout's folders; each key can be dropped or replaced.
  std::string Settings(const std::vector<std::string>& drop = {}) const;
  void WriteSettings(const std::string& text) const;

  // The live-data, catalogue and rights stand-ins beside the extension, the tree catalogue in the project
  // and the user "ivanov" (password "pw") who may write. False when the user could not be added.
  bool AddLiveStandIns() const;

  // Starts the host with the extension at "/scada/Quintrel.dll/" and the site at "/scada/"; server_lines
  // go into the host's [server] section.
  HostProcess& StartHost(const std::map<std::string, std::string>& env = {},
                         const std::vector<std::string>& server_lines = {});
  // The program StartHost runs in place of the built webhost (a wrapper that changes user, say).
  void SetHostExecutable(std::filesystem::path program) { host_executable_ = std::move(program); }
  HostProcess& host() { return *host_; }
  std::string url(const std::string& action) const { return host_->url("/scada/Quintrel.dll" + action); }

  // The log's messages (time and separator cut off), converted to UTF-8.
  std::vector<std::string> LogMessages() const;
  std::string LogBytes() const { return ReadFile(log_path()); }

 private:
  TempDir dir_;
  std::filesystem::path library_;
  std::unique_ptr<HostProcess> host_;
  std::filesystem::path host_executable_;
};

// The messages of a log's bytes, as LogMessages gives them.
std::vector<std::string> LogMessagesOf(const std::string& bytes);

// Joined with line feeds, for readable failure output.
std::string Joined(const std::vector<std::string>& lines);

}  // namespace qxtest
