// The extension in the web host: its start-up and tear-down as the log shows them, and the two
// diagnostic actions.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "rtl/codepage.h"
#include "support/extension_site.h"

namespace {

using qxtest::ExtensionSite;
using rtl::operator""_a;
using qxtest::Get;
using qxtest::Joined;
using qxtest::ReadFile;
using qxtest::WriteFile;
namespace fs = std::filesystem;

const std::string kEquals(34, '=');

// Compares messages with expected lines; an expected line ending in "*" matches any line it starts.
void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // The size check is an ASSERT, so a length mismatch returns from ExpectLines before the loop can
  // index past the end of got; the message prints every received line.
  ASSERT_EQ(got.size(), want.size()) << Joined(got);
  for (size_t i = 0; i < want.size(); ++i) {
    if (!want[i].empty() && want[i].back() == '*')
      EXPECT_EQ(got[i].rfind(want[i].substr(0, want[i].size() - 1), 0), 0u) << "line " << i << "\n"
                                                                            << Joined(got);
    else
      EXPECT_EQ(got[i], want[i]) << "line " << i << "\n" << Joined(got);
  }
}

// The header every start-up writes, up to "Начинается инициализация...".
std::vector<std::string> Header(const ExtensionSite& site) {
  // The machine-name and address lines vary from host to host, so they end in "*". The executable
  // and library paths are canonicalised, so relative or linked forms of QX_WEBHOST_PATH still
  // compare equal.
  return {" ",
          "Загрузка библиотеки Quintrel.dll *",
          "Имя исполняемого модуля Web-сервера: " + fs::canonical(QX_WEBHOST_PATH).string(),
          "Имя модуля библиотеки: " + fs::canonical(site.library()).string(),
          "Имя компьютера : *",
          "Адрес : *",
          " ",
          "Начинается инициализация..."};
}

// a is taken by value, so the caller's vector is untouched and the joined copy is returned;
// expected logs are built from a shared header plus the lines of each case.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ExtensionStartup, LogsEveryStepAndAnswersTestAndCfg) {
  ExtensionSite site;
  // The exact settings text is kept, so the file can later be checked byte for byte against what
  // start-up appended.
  const std::string settings = site.Settings();
  site.WriteSettings(settings);
  auto& host = site.StartHost();
  // The trailing backslash is part of bin because the expected log lines glue library names
  // straight onto it.
  const std::string bin = (site.bin_dir()).string() + "\\";

  // The User-Agent carries <, > and &, so the /test body shows whether they come back as entities.
  auto test = Get(site.url("/test"), {{"User-Agent", "probe <b>&"}});
  ASSERT_EQ(test.status, 200);
  EXPECT_EQ(test.body,
            "<HTML><BODY>Remote IP address :127.0.0.1<BR>RemoteHost : 127.0.0.1<BR>From : 127.0.0.1:" +
                std::to_string(host.port()) +
                "<BR>URL : /scada/Quintrel.dll/test<BR>UserAgent : probe &lt;b&gt;&amp;<BODY><HTML>");
  EXPECT_EQ(test.content_type, "text/html");

  // With no libraries in the programs folder, each binding logs its own failure, yet start-up
  // still reaches "Инициализация завершена..." and the separator.
  const std::vector<std::string> startup = Concat(
      Header(site), {"Считываем конфигурацию из файла: " + site.ini_path().string(),
                     "Путь к проекту: " + site.dir().path().string() + "/project/",
                     "Путь к исполняемым файлам SCADA-системы: " + bin,
                     "Не удалось загрузить необходимую библиотеку Feedlink.dll",
                     "Работа программы 'Quintrel' без этой библиотеки невозможна",
                     "Не загружена библиотека " + bin + "Feedlink.dll  (LoadFeedlinkDLL() = false)",
                     "Загрузились не все функции библиотеки 0 " + bin + "Histrel.dll",
                     "Не загружена библиотека " + bin + "Warden.Dll", "Не удалось создать переменную VTDXML",
                     "Не удалось загрузить DLL Tagsmith.dll" + bin + "Tagsmith.dll",
                     "Инициализация дерева паспортов: ", "Ошибка при построении дерева паспортов: *",
                     "Инициализация завершена...", "", kEquals});
  ExpectLines(site.LogMessages(), startup);

  // The log is cp1251 with CR LF line ends.
  const std::string bytes = site.LogBytes();
  // The log is searched for the _a form of the text followed by CR LF, so both the encoding and
  // the line ending are checked at once.
  EXPECT_NE(bytes.find(std::string("Инициализация завершена..."_a) + "\r\n"), std::string::npos);
  // The pattern matches an LF preceded by any character other than CR; finding none means every
  // line break inside the log is CR LF.
  EXPECT_EQ(std::regex_search(bytes, std::regex("[^\r]\n")), false);

  // The first start-up gave the settings their snapshot section and kept every other byte.
  const std::string ini = ReadFile(site.ini_path());
  // The original settings must be an exact prefix of the new file; only the appended tail is
  // checked on the next line.
  ASSERT_EQ(ini.compare(0, settings.size(), settings), 0) << ini;
  EXPECT_EQ(ini.substr(settings.size()), "[snapshot]\r\nCurrent=0\r\n");

  auto cfg = Get(site.url("/CFG"));
  EXPECT_EQ(cfg.status, 200);
  // /CFG answers the settings file unchanged, including the snapshot section added at start-up.
  EXPECT_EQ(cfg.body, ini);
  EXPECT_EQ(cfg.content_type, "text/plain; charset=windows-1251");

  // An unknown action, or /CFG with a further path segment, gets 404 rather than the CFG answer.
  EXPECT_EQ(Get(site.url("/nosuch")).status, 404);
  EXPECT_EQ(Get(site.url("/CFG/x")).status, 404);
  // The host still serves static files of the site folder next to the extension.
  auto page = Get(host.url("/scada/index.html"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html><body>demo</body></html>");
  // Actions not built yet are registered and answer an empty page, as do the data actions without a
  // session field they need.
  for (const char* action : {"/ShowPage", "/paramval", "/auth"}) {
    // SESSID=x names no log-in, so the data actions lack the session they need.
    auto r = Get(site.url(action) + "?SESSID=x");
    EXPECT_EQ(r.status, 200) << action;
    EXPECT_EQ(r.body, "") << action;
  }
  // Unlike the others, getreport answers even without a valid session, with status 2 and a refusal
  // message.
  EXPECT_EQ(Get(site.url("/getreport") + "?SESSID=x").body, "<rep status=\"2\" msg=\"нет доступа\"></rep>");

  // The temporary report folder was made under the site folder; RepList waits for the next call.
  EXPECT_TRUE(fs::is_directory(site.site_dir() / "temp"));
  EXPECT_FALSE(fs::exists(site.site_dir() / "temp" / "RepList"));

  // Requests after the start-up add nothing to the log.
  ExpectLines(site.LogMessages(), startup);

  // Stop returns the host's exit status; 0 means the tear-down completed cleanly.
  EXPECT_EQ(host.Stop(), 0);
  ExpectLines(site.LogMessages(),
              Concat(startup, {"", "Деинициализация завершена...", "Выгрузка библиотеки Quintrel.dll *"}));
  // The extension tore down with no live-value store: the journal number was not written.
  EXPECT_EQ(ReadFile(site.ini_path()), ini);
}

// This is the last start-up line whenever no web-server folder is known, as in both tests below.
const std::string kNoTempReset = "Папка Web сервера не задана: временные файлы не удаляются";

TEST(ExtensionStartup, WithoutSettingsFile) {
  ExtensionSite site;
  // Files of whoever started the host, in a "temp" of its current folder.
  WriteFile(site.cwd() / "temp" / "notes.txt", "mine");
  WriteFile(site.cwd() / "temp" / "{A}_files" / "Sheet0.htm", "mine");
  auto& host = site.StartHost();
  auto cfg = Get(site.url("/CFG"));
  EXPECT_EQ(cfg.status, 200);
  // Without a settings file, /CFG still answers 200, but with a cp1251 error text as HTML.
  EXPECT_EQ(cfg.body, std::string("При попытке передать конфигурационный файл возникло исключение !"_a));
  EXPECT_EQ(cfg.content_type, "text/html");
  EXPECT_EQ(Get(site.url("/test")).status, 200);
  ExpectLines(site.LogMessages(),
              Concat(Header(site), {"Не найден конфигурационный файл  " + site.ini_path().string(), "",
                                    kEquals, kNoTempReset}));
  EXPECT_EQ(host.Stop(), 0);
  // Without a site folder the temporary folders are neither emptied nor made, at start-up or tear-down.
  EXPECT_EQ(ReadFile(site.cwd() / "temp" / "notes.txt"), "mine");
  EXPECT_EQ(ReadFile(site.cwd() / "temp" / "{A}_files" / "Sheet0.htm"), "mine");
  EXPECT_FALSE(fs::exists(site.cwd() / "temp" / "RepList"));
  auto lines = site.LogMessages();
  // At least three lines are required so that lines.size() - 2 is a valid index.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "Деинициализация завершена...");
  EXPECT_FALSE(fs::exists(site.ini_path()));
}

TEST(ExtensionStartup, MissingPathKeyStopsTheBlock) {
  // Each case pairs a key with the log lines its absence produces. Without WebServerDir, the
  // project path has already been read and logged first.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"Project", {"Ошибка при чтении пути проекта !"}},
      {"WebServerDir", {"Путь к проекту: *", "Ошибка при чтении пути Web сервера !"}},
  };
  for (const auto& [key, error] : cases) {
    ExtensionSite site;
    WriteFile(site.cwd() / "temp" / "notes.txt", "mine");
    // Settings is given the case's key; the expected log then shows that key's read error and
    // "Инициализация не завершена !".
    site.WriteSettings(site.Settings({key}));
    auto& host = site.StartHost();
    EXPECT_EQ(Get(site.url("/test")).status, 200);
    std::vector<std::string> want = {"Считываем конфигурацию из файла: " + site.ini_path().string()};
    want.insert(want.end(), error.begin(), error.end());
    ExpectLines(site.LogMessages(), Concat(Header(site), Concat(want, {"Инициализация не завершена !",
                                                                       "Инициализация завершена...", "",
                                                                       kEquals, kNoTempReset})));
    EXPECT_EQ(host.Stop(), 0);
    // Because the block stopped before the site folder was known, the temp files in the current
    // folder are left alone.
    EXPECT_EQ(ReadFile(site.cwd() / "temp" / "notes.txt"), "mine") << key;
  }
}

// Files that load but are not the libraries the extension needs take each binding's other branch.
TEST(ExtensionStartup, LibrariesThatLoadButLackTheirEntryPoints) {
  ExtensionSite site;
  site.WriteSettings(site.Settings());
  for (const char* name : {"Feedlink.dll", "Histrel.dll", "Warden.Dll", "Tagsmith.dll"})
    fs::copy_file(QX_ECHO_EXTENSION_PATH, site.bin_dir() / name);
  site.StartHost();
  ASSERT_EQ(Get(site.url("/test")).status, 200);
  const std::string bin = site.bin_dir().string() + "\\";
  const auto lines = site.LogMessages();
  const std::vector<std::string> want = {
      "В библиотеке Feedlink.dll не найдены необходимые процедуры",
      "Работа программы 'Quintrel' невозможна",
      "Не загружена библиотека " + bin + "Feedlink.dll  (LoadFeedlinkDLL() = false)",
      "Загрузились не все функции библиотеки 0 " + bin + "Histrel.dll",
      "Ошибка инициализации библиотеки -2 " + bin + "Warden.Dll",
      "Не удалось создать переменную VTDXML",
      "Не все функции найдены в библиотеке Tagsmith.dll" + bin + "Tagsmith.dll",
  };
  // Only the library lines are checked, starting from the first expected one, because the header
  // before them varies.
  auto first = std::find(lines.begin(), lines.end(), want[0]);
  ASSERT_NE(first, lines.end()) << Joined(lines);
  // The slice is capped at the lines that remain. If fewer than seven follow, ExpectLines fails on
  // the size instead of reading past the end.
  ExpectLines(std::vector<std::string>(first, first + std::min<ptrdiff_t>(want.size(), lines.end() - first)),
              want);
}

TEST(ExtensionStartup, EmptiesTheTemporaryFoldersOfAnEarlierRun) {
  ExtensionSite site;
  site.WriteSettings(site.Settings());
  const fs::path temp = site.site_dir() / "temp";
  WriteFile(temp / "{A}.html", "page");
  WriteFile(temp / "{A}_files" / "Sheet0.htm", "sheet");
  WriteFile(temp / "{B}.png", "picture");
  // One file is placed inside RepList to show that start-up empties RepList but keeps the folder
  // itself.
  WriteFile(temp / "RepList" / "rep.R.html", "stub");
  auto& host = site.StartHost();
  ASSERT_EQ(Get(site.url("/test")).status, 200);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(temp)) left.push_back(e.path().filename().string());
  // After start-up, only RepList is left of the earlier run's pages, sheet folders and pictures.
  EXPECT_EQ(left, std::vector<std::string>{"RepList"});
  EXPECT_TRUE(fs::is_empty(temp / "RepList"));
  // The tear-down empties them again and leaves RepList.
  WriteFile(temp / "{C}.png", "picture");
  EXPECT_EQ(host.Stop(), 0);
  left.clear();
  for (const auto& e : fs::directory_iterator(temp)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"RepList"});
}

TEST(ExtensionStartup, BadRequestsLeaveTheExtensionServing) {
  ExtensionSite site;
  site.WriteSettings(site.Settings());
  auto& host = site.StartHost();
  ASSERT_EQ(Get(site.url("/test")).status, 200);
  struct Case {
    std::string request;
    int status;
  };
  // A malformed request line gets 400. A 70000-byte target gets 414 and a 70000-byte header gets
  // 431. A declared 5000000-byte body, which is never sent, gets 413.
  const Case cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET /scada/Quintrel.dll/test?" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"GET /scada/Quintrel.dll/test HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n",
       431},
      {"POST /scada/Quintrel.dll/CFG HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    auto raw = qxtest::RawRequest(host.port(), c.request);
    EXPECT_EQ(raw.status(), c.status) << raw.text.substr(0, 200);
    // After every rejected request, an ordinary /test is still answered, so no bad request stops
    // the extension.
    EXPECT_EQ(Get(site.url("/test")).status, 200);
  }
  // /CFG still returns the current settings file after all the bad requests.
  EXPECT_EQ(Get(site.url("/CFG")).body, ReadFile(site.ini_path()));
}

}  // namespace
