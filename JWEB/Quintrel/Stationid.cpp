/*
 * Works out which station of the project's Stations.ini this computer is, and which addresses are
 * configured for each station. GetCurentIPs gathers this computer's IPv4 addresses, or takes them
 * from a source set by SetCurentIPsSource. The station routines parse each configured text with
 * GetIPAddr and match it against that list. Each routine opens the ini afresh, so the only state
 * shared between calls is the optional address source, guarded by source_mutex.
 */
#include "Stationid.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "rtl/codepage.h"
#include "rtl/inifile.h"
#include "rtl/paths.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

constexpr int32_t kNone = -1;  // all ones
const AnsiString kStationsFile = "Configurator\\Stations.ini";

std::mutex source_mutex;
std::function<int32_t(TArrayOfLongint&)> ips_source;

struct TAddrInfoCloser {
  void operator()(addrinfo* info) const noexcept { freeaddrinfo(info); }
};

// The first IPv4 address of a host name, or none.
bool ResolveFirst(const AnsiString& name, int32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The name is converted from CP1251 to UTF-8 for the lookup. On failure address is left as it
  // was, so GetIPAddr keeps kNone.
  if (getaddrinfo(rtl::Cp1251ToUtf8(name).c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  std::unique_ptr<addrinfo, TAddrInfoCloser> holder(found);
  // Only the first result counts, and s_addr stays in network byte order.
  address = static_cast<int32_t>(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  return true;
}

rtl::TIniFile StationsIni(const AnsiString& project_folder) {
  return rtl::TIniFile(project_folder + kStationsFile);
}

AnsiString StationSection(int32_t n) {
  return "Station_" + rtl::IntToStr(n);
}

bool IsLocal(const TArrayOfLongint& ips, const AnsiString& text) {
  return ArrayContainsIP(ips, GetIPAddr(text));
}

}  // namespace

int32_t GetIPAddr(const AnsiString& text) {
  // Empty text gives 0 (none), not kNone, so an unset ini key never counts as an unresolved name.
  if (text.empty()) return 0;
  in_addr a{};
  int32_t address = kNone;
  if (inet_aton(text.c_str(), &a) != 0) address = static_cast<int32_t>(a.s_addr);
  if (address == kNone) ResolveFirst(text, address);
  return address;
}

AnsiString GetIPAddrStr(const AnsiString& text) {
  if (text.empty()) return {};
  const int32_t address = GetIPAddr(text);
  return address == kNone ? AnsiString() : IPToStr(address);
}

AnsiString IPToStr(int32_t address) {
  in_addr a{};
  a.s_addr = static_cast<uint32_t>(address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

int32_t GetCurentIPs(TArrayOfLongint& ips) {
  ips.clear();
  {
    std::lock_guard lock(source_mutex);
    // The test source's result and list are returned as they are, without the host-name lookup.
    if (ips_source) return ips_source(ips);
  }
  try {
    char name[1024] = {};
    // The size minus one keeps a terminating zero even if the name is cut short.
    if (gethostname(name, sizeof name - 1) != 0) return -1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) return -2;
    std::unique_ptr<addrinfo, TAddrInfoCloser> holder(found);
    // Compared in network order, like the addresses collected below.
    const int32_t loopback = static_cast<int32_t>(htonl(INADDR_LOOPBACK));
    for (addrinfo* p = found; p; p = p->ai_next) {
      const int32_t address =
          static_cast<int32_t>(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
      if (address != loopback) ips.push_back(address);
    }
    return 0;
  } catch (...) {
    return -666;
  }
}

bool ArrayContainsIP(const TArrayOfLongint& ips, int32_t address) {
  for (int32_t ip : ips)
    if (ip == address) return true;
  return false;
}

void SetCurentIPsSource(std::function<int32_t(TArrayOfLongint&)> source) {
  std::lock_guard lock(source_mutex);
  ips_source = std::move(source);
}

int32_t GetLocalStationID(const AnsiString& project_path) {
  TArrayOfLongint ips;
  // When this computer's addresses cannot be read, it is taken to be station 0.
  if (GetCurentIPs(ips) != 0) return 0;
  const rtl::TIniFile ini = StationsIni(rtl::ExtractFilePath(project_path));
  const int32_t configured = ini.ReadInteger("Main", "LocalStationID", 0);
  // Any configured value other than -1 wins, including the default 0 when the key is absent. Only
  // -1 turns on matching by address.
  if (configured != -1) return configured;
  // Unless IgnoreLocalSettings is 1, a local address in Main makes this computer id 0.
  if (ini.ReadInteger("Main", "IgnoreLocalSettings", 0) != 1) {
    if (IsLocal(ips, ini.ReadString("Main", "MyIP_address", "")) ||
        IsLocal(ips, ini.ReadString("Main", "MyIP_address2", "")))
      return 0;
  }
  const int32_t count = ini.ReadInteger("Main", "QuanStations", 0);
  if (count < 1) return -1;
  // For example, a Station_3 section with no ID key that holds a local UDP_addr gives id 3.
  for (int32_t n = 1; n <= count; ++n) {
    const AnsiString section = StationSection(n);
    if (IsLocal(ips, ini.ReadString(section, "UDP_addr", "")) ||
        IsLocal(ips, ini.ReadString(section, "UDP_addr2", "")))
      return ini.ReadInteger(section, "ID", n);
  }
  // No station's address is local.
  return -1;
}

int32_t GetLocalStationIP(const AnsiString& project_path, int32_t station_id, bool client) {
  TArrayOfLongint ips;
  if (GetCurentIPs(ips) != 0) return 0;
  const rtl::TIniFile ini = StationsIni(rtl::ExtractFilePath(project_path));
  auto local = [&ips](const AnsiString& text) {
    const int32_t address = GetIPAddr(text);
    // The address only if it belongs to this computer, so 0 also means the configured address is
    // someone else's.
    return ArrayContainsIP(ips, address) ? address : 0;
  };
  if (station_id == 0) {
    if (int32_t a = local(ini.ReadString("Main", "MyIP_address", ""))) return a;
    return local(ini.ReadString("Main", "MyIP_address2", ""));
  }
  const int32_t count = ini.ReadInteger("Main", "QuanStations", 0);
  for (int32_t n = 1; n <= count; ++n) {
    const AnsiString section = StationSection(n);
    // The ID defaults to the section number, as in GetLocalStationID.
    if (ini.ReadInteger(section, "ID", n) != station_id) continue;
    if (int32_t a = local(ini.ReadString(section, client ? "ClntIPAdr1" : "UDP_addr", ""))) return a;
    if (int32_t a = local(ini.ReadString(section, client ? "ClntIPAdr2" : "UDP_addr2", ""))) return a;
  }
  return 0;
}

namespace {

// The first section n whose ID (default -1) is the id, or 0.
int32_t FindStationSection(const rtl::TIniFile& ini, int32_t station_id) {
  const int32_t count = ini.ReadInteger("Main", "QuanStations", 0);
  for (int32_t n = 1; n <= count; ++n)
    if (ini.ReadInteger(StationSection(n), "ID", -1) == station_id) return n;
  return 0;
}

}  // namespace

int32_t GetStationIP(const AnsiString& project_folder, int32_t station_id, bool client, bool first) {
  const rtl::TIniFile ini = StationsIni(project_folder);
  AnsiString text;
  if (station_id == 0) {
    text = ini.ReadString("Main", first ? "MyIP_address" : "MyIP_address2", "");
  } else {
    const int32_t n = FindStationSection(ini, station_id);
    if (n == 0) return 0;
    const char* key = client ? (first ? "ClntIPAdr1" : "ClntIPAdr2") : (first ? "UDP_addr" : "UDP_addr2");
    text = ini.ReadString(StationSection(n), key, "");
  }
  // The address is not checked against this computer's, and it can be -1 for a name that did not
  // resolve.
  return GetIPAddr(text);
}

int32_t GetStationIpForClient(const AnsiString& project_folder, int32_t station_id, bool second) noexcept {
  try {
    const rtl::TIniFile ini = StationsIni(project_folder);
    AnsiString text;
    if (station_id == 0) {
      text = ini.ReadString("Main", second ? "MyIP_address2" : "MyIP_address", "");
    } else {
      const int32_t n = FindStationSection(ini, station_id);
      if (n == 0) return 0;
      text = ini.ReadString(StationSection(n), second ? "ClntIPAdr2" : "ClntIPAdr1", "");
    }
    return text.empty() ? 0 : GetIPAddr(text);
  } catch (...) {
    // Any exception, for example from reading the ini, gives 0.
    return 0;
  }
}

void FillStationsList(const AnsiString& project_path, std::vector<TStationName>& list) {
  list.clear();
  const rtl::TIniFile ini = StationsIni(rtl::ExtractFilePath(project_path));
  // The Main entry with id 0 is listed only when IgnoreLocalSettings is 0.
  if (ini.ReadInteger("Main", "IgnoreLocalSettings", 0) == 0)
    list.push_back({ini.ReadString("Main", "MyName", "Мой компьютер"_a), 0});
  const int32_t count = ini.ReadInteger("Main", "QuanStations", 0);
  for (int32_t n = 1; n <= count; ++n) {
    const AnsiString section = StationSection(n);
    // Numbered sections that are absent are skipped, so the list can be shorter than QuanStations.
    // Here ID defaults to 0.
    if (!ini.SectionExists(section)) continue;
    list.push_back({ini.ReadString(section, "Name", "<Без имени>"_a), ini.ReadInteger(section, "ID", 0)});
  }
}
