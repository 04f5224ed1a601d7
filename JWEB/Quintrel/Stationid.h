// Station identity and addresses: which station of the project's "Configurator\Stations.ini" this
// computer is, and the addresses configured for the stations.
//
// Addresses are IPv4 values in network byte order: 0 is none, -1 (all ones) a name that did not resolve.
// Id 0 is this computer (section Main); other ids are looked up in sections
// Station_1..Station_<QuanStations>. Every routine reads the file afresh and keeps nothing between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "rtl/ansistring.h"

using TArrayOfLongint = std::vector<int32_t>;

// The dotted text as an address; a host name resolved to its first IPv4 address; "" gives 0.
int32_t GetIPAddr(const rtl::AnsiString& text);
// The dotted form of GetIPAddr; "" for the empty text and for a name that does not resolve.
rtl::AnsiString GetIPAddrStr(const rtl::AnsiString& text);
// Dotted text of an address value.
rtl::AnsiString IPToStr(int32_t address);
// This computer's addresses (its host name resolved), 127.0.0.1 left out. 0; -1 no host name; -2 the name
// does not resolve; -666 any other failure.
int32_t GetCurentIPs(TArrayOfLongint& ips);
bool ArrayContainsIP(const TArrayOfLongint& ips, int32_t address);

// project_path: the [paths] Project setting (its folder part is used); project_folder: that folder part.
int32_t GetLocalStationID(const rtl::AnsiString& project_path);
int32_t GetLocalStationIP(const rtl::AnsiString& project_path, int32_t station_id, bool client);
int32_t GetStationIP(const rtl::AnsiString& project_folder, int32_t station_id, bool client, bool first);
int32_t GetStationIpForClient(const rtl::AnsiString& project_folder, int32_t station_id,
                              bool second) noexcept;

struct TStationName {
  rtl::AnsiString Name;
  int32_t ID = 0;
};
void FillStationsList(const rtl::AnsiString& project_path, std::vector<TStationName>& list);

// Tests put their own local addresses in place of the computer's; an empty function restores them.
void SetCurentIPsSource(std::function<int32_t(TArrayOfLongint&)> source);
