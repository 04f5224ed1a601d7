// What the report and trend-panel stand-ins share: the history stand-in's samples of one passport, read
// through the history library that the process has loaded and initialised, and the small definition
// files of the demo project ("Key=Value" lines in UTF-8, ";" starting a comment).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace standin {

struct TPid {
  uint8_t Station = 0, Type = 0, Group = 0;
  uint16_t Number = 0;
};
// "station:type:group:number".
std::optional<TPid> ParsePid(const std::string& text);

struct TSamplePoint {
  double Time = 0;  // local date-time
  double Value = 0;
  bool Discrete = false;  // a discrete passport's 0 or 1
};

// Samples of one passport for from..to (local date-times), in time order; empty when the history library
// is not loaded in this process or knows no such passport.
std::vector<TSamplePoint> ReadHistory(const TPid& pid, double from, double to);

// The local date-time now.
double NowLocal();

// One definition file: its lines as key and value, in file order.
using TDefinition = std::vector<std::pair<std::string, std::string>>;
std::optional<TDefinition> ReadDefinition(const std::filesystem::path& file);
// The first value of key, or empty.
std::string ValueOf(const TDefinition& def, const std::string& key);

// A path text as the extension passes it ("\" as delimiter, or "/") as a file-system path.
std::filesystem::path FsPathOf(const std::string& text);
// The project's folder from the project setting (a folder ending in a delimiter, or a file in it).
std::filesystem::path ProjectFolder(const std::string& project);
// Files of folder with the extension ext ("rep"), sorted by name; none when the folder is missing.
std::vector<std::filesystem::path> DefinitionFiles(const std::filesystem::path& folder,
                                                   const std::string& ext);

// Called before drawing: makes sure that cairo's and fontconfig's process-wide caches are released when
// the process ends or the library holding the servers is unloaded, so that leak checkers see only what
// is really lost.
void ReleaseFontCachesAtExit();

bool SameTextAscii(const std::string& a, const std::string& b);
std::string HtmlEscape(const std::string& text);
// "dd.mm.yyyy hh:nn" of a local date-time.
std::string DateTimeText(double datetime);

}  // namespace standin
