#include "history_source.h"

#include <cairo.h>
#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
#include <link.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>

#include "histrel_api.h"

namespace standin {

namespace {

// The date-time of the Unix epoch (1970-01-01) and the file time of that same instant.
constexpr double kUnixEpochDays = 25569.0;
constexpr uint64_t kFileTimeUnixOffset = 116444736000000000ull;

// The history libraries the process has loaded, found by their file name among the loaded objects.
std::vector<std::string> LoadedHistrelPaths() {
  std::vector<std::string> found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        // Only names ending in "/Histrel.dll" match; returning 0 keeps the iteration going over
        // every loaded object.
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        const std::string tail = "/Histrel.dll";
        if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
          static_cast<std::vector<std::string>*>(data)->push_back(name);
        return 0;
      },
      &found);
  return found;
}

struct TLibrary {
  void* handle = nullptr;
  // RTLD_NOLOAD still takes a reference on the library, which this close gives back.
  ~TLibrary() {
    if (handle) dlclose(handle);
  }
};

double LocalFromFileTime(uint64_t file_time) {
  // A file time before 1970 yields 0. Example: one day past the epoch (864,000,000,000 ticks) at
  // UTC+3 gives (86400 + 10800) / 86400 + 25569 = 25570.125.
  if (file_time < kFileTimeUnixOffset) return 0;
  const uint64_t ticks = file_time - kFileTimeUnixOffset;
  const time_t secs = static_cast<time_t>(ticks / 10'000'000);
  tm local{};
  localtime_r(&secs, &local);
  return (static_cast<double>(secs) + static_cast<double>(local.tm_gmtoff) +
          static_cast<double>(ticks % 10'000'000) / 1e7) /
             86400.0 +
         kUnixEpochDays;
}

THistrelBool Collect(void* context, THistSample* sample) {
  auto* out = static_cast<std::vector<TSamplePoint>*>(context);
  const bool discrete = sample->Kind == HIST_KIND_DISCRETE;
  const double value = discrete ? (sample->Value.Discrete ? 1.0 : 0.0) : sample->Value.Analog;
  out->push_back({LocalFromFileTime(sample->Time), value, discrete});
  // Non-zero asks the library to deliver every sample.
  return 1;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

}  // namespace

std::optional<TPid> ParsePid(const std::string& text) {
  unsigned st = 0, ty = 0, gr = 0, nu = 0;
  char tail = 0;
  // The trailing %c makes "1:2:3:4x" give 5 and be refused, while "1:2:3:4" gives exactly 4.
  if (std::sscanf(text.c_str(), "%u:%u:%u:%u%c", &st, &ty, &gr, &nu, &tail) != 4) return std::nullopt;
  if (st > 255 || ty > 255 || gr > 255 || nu > 65535) return std::nullopt;
  return TPid{static_cast<uint8_t>(st), static_cast<uint8_t>(ty), static_cast<uint8_t>(gr),
              static_cast<uint16_t>(nu)};
}

std::vector<TSamplePoint> ReadHistory(const TPid& pid, double from, double to) {
  std::vector<TSamplePoint> out;
  // The first library that knows the passport answers.
  for (const std::string& path : LoadedHistrelPaths()) {
    TLibrary lib;
    lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib.handle) continue;
    auto* by_passp = reinterpret_cast<THistGetDBParamByPasspEx*>(dlsym(lib.handle, "GETDBPARAMBYPASSPEX"));
    auto* read = reinterpret_cast<THistGetDBParamsData*>(dlsym(lib.handle, "GETDBPARAMSDATA"));
    if (!by_passp || !read) continue;
    THistParamByPassp found{};
    // The first loaded library that returns 0 with an alias answers, and the loop ends there even
    // if it reads no samples.
    if (by_passp(pid.Station, pid.Type, pid.Group, pid.Number, &found) != 0 || !found.Alias) continue;
    // The alias is copied because the library's text lasts only until its next call.
    const std::string alias = found.Alias;
    const int32_t id = found.Id;
    // A failed read drops any samples the callback already collected.
    if (read(alias.c_str(), 1, &id, from, to, &Collect, &out) < 0) out.clear();
    // Stable, so samples with equal times keep the order the library delivered them in.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Time < b.Time; });
    return out;
  }
  return out;
}

double NowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  // Nanoseconds are dropped, so the result lands on a whole second.
  return (static_cast<double>(ts.tv_sec) + static_cast<double>(local.tm_gmtoff)) / 86400.0 + kUnixEpochDays;
}

std::optional<TDefinition> ReadDefinition(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  TDefinition def;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Duplicate keys are all kept, in file order.
    def.emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
  return def;
}

std::string ValueOf(const TDefinition& def, const std::string& key) {
  for (const auto& [k, v] : def)
    if (SameTextAscii(k, key)) return v;
  // An absent key and an empty value give the same result.
  return {};
}

std::filesystem::path FsPathOf(const std::string& text) {
  std::string s = text;
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::filesystem::path ProjectFolder(const std::string& project) {
  std::filesystem::path p = FsPathOf(project);
  // A path ending in a separator is taken as the folder itself; otherwise an existing directory is
  // kept, else the parent is used, so "C:\proj\a.prj" gives "C:/proj".
  if (!project.empty() && (project.back() == '/' || project.back() == '\\')) return p;
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return p;
  return p.parent_path();
}

std::vector<std::filesystem::path> DefinitionFiles(const std::filesystem::path& folder,
                                                   const std::string& ext) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // On an error the iterator is empty and no files are listed.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string x = e.path().extension().string();
    if (!x.empty()) x.erase(0, 1);
    if (e.is_regular_file(ec) && SameTextAscii(x, ext)) out.push_back(e.path());
  }
  // Sorted so the files come in the same order on every call.
  std::sort(out.begin(), out.end());
  return out;
}

void ReleaseFontCachesAtExit() {
  struct TRelease {
    ~TRelease() {
      cairo_debug_reset_static_data();
      FcFini();
    }
  };
  // The function-local static is built on the first call only, and its destructor frees the cairo
  // and fontconfig caches at process exit.
  static TRelease release;
}

bool SameTextAscii(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string DateTimeText(double datetime) {
  // The value is already local time, so gmtime_r formats it without shifting it again; 25570.125
  // prints "02.01.1970 03:00".
  const double secs = std::round((datetime - kUnixEpochDays) * 86400.0);
  const time_t t = static_cast<time_t>(secs);
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &parts);
  return buf;
}

}  // namespace standin
