/*
 * Builds a throwaway site for one test inside its own temporary folder. The constructor copies the
 * extension and makes the folders. Settings and WriteSettings produce the extension's settings
 * file, StartHost mounts the extension and the site in a web host, and LogMessages reads the
 * extension's log back. StartHost must run before url, because url reads the port of the host it
 * started.
 */
#include "support/extension_site.h"

#include <gtest/gtest.h>

#include "rtl/codepage.h"
#include "support/warden_users.h"

namespace qxtest {

// library_ is initialised from dir_, which works only because dir_ is declared before library_ in
// the class and so already exists.
ExtensionSite::ExtensionSite() : library_(CopyExtension(dir_, "ext")) {
  std::filesystem::create_directories(site_dir());
  std::filesystem::create_directories(bin_dir());
  std::filesystem::create_directories(cwd());
  std::filesystem::create_directories(dir_ / "project");
  WriteFile(site_dir() / "index.html", "<html><body>demo</body></html>");
}

std::string ExtensionSite::Settings(const std::vector<std::string>& drop) const {
  const std::string root = dir_.path().string();
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"Project", root + "/project/"}, {"WebServerDir", root + "/site"},
      {"WebProjectDir", "scada"},      {"ReportDir", root + "/reports"},
      {"QuarvelBin", root + "/bin"},   {"ShemasDir", root + "/project/shemas"}};
  std::string text = "[paths]\r\n";
  // Keys are matched exactly and in full, so a name in drop that is no key, such as "-", drops
  // nothing. With drop {"Project"}, the [paths] section starts at WebServerDir.
  for (const auto& [key, value] : paths) {
    bool dropped = false;
    for (const auto& d : drop) dropped = dropped || d == key;
    if (!dropped) text += key + "=" + value + "\r\n";
  }
  text += "\r\n[options]\r\nLifeTimeSess=15\r\nTimeOutUpd=15000\r\n";
  return text;
}

void ExtensionSite::WriteSettings(const std::string& text) const {
  WriteFile(ini_path(), text);
}

bool ExtensionSite::AddLiveStandIns() const {
  namespace fs = std::filesystem;
  // copy_file without options throws when the target already exists, so this can run only once per
  // site.
  for (const char* lib : {QX_FEEDLINK_PATH, QX_TAGSMITH_PATH, QX_WARDEN_PATH})
    fs::copy_file(lib, bin_dir() / fs::path(lib).filename());
  const fs::path project = dir_ / "project";
  fs::create_directories(project / "Tagsmith");
  fs::copy_file(fs::path(QX_SOURCE_DIR) / "tests/fixtures/tagsmith/tree/Tagsmith/Catalogue.txt",
                project / "Tagsmith" / "Catalogue.txt");
  return AddWardenUser(project, "ivanov", "pw", "AC,DC");
}

HostProcess& ExtensionSite::StartHost(const std::map<std::string, std::string>& env,
                                      const std::vector<std::string>& server_lines) {
  HostConfig config;
  config.env = env;
  config.server_lines = server_lines;
  config.sites["/scada/"] = site_dir();
  config.extensions["/scada/Quintrel.dll/"] = library_;
  config.cwd = cwd();
  if (!host_executable_.empty()) config.executable = host_executable_;
  // A second StartHost replaces the first host, whose destructor stops it if it still runs. A
  // failed start is reported, but the host is returned all the same.
  host_ = std::make_unique<HostProcess>(dir_, config);
  EXPECT_TRUE(host_->Start()) << host_->stderr_text();
  return *host_;
}

std::vector<std::string> ExtensionSite::LogMessages() const {
  return LogMessagesOf(ReadFile(log_path()));
}

std::vector<std::string> LogMessagesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // Lines end in CR LF, and a closing CR LF leaves no empty last message. A line shorter than 25
  // characters, such as a blank one, is kept whole.
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // "yyyy-mm-dd hh:nn:ss.zzz: " is 25 characters.
    lines.push_back(rtl::Cp1251ToUtf8(line.size() >= 25 ? line.substr(25) : line));
    pos = end + 2;
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace qxtest
