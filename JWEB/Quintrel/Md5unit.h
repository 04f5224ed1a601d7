// Digests and checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtl/ansistring.h"

// MD5 of the bytes as 32 lower-case hex digits.
rtl::AnsiString Md5Hex(std::string_view bytes);

// CRC-8: polynomial 0x31, initial 0xFF, not reflected, no final XOR.
uint8_t Crc8(const void* data, size_t len);

// CRC-32 as in zip and Ethernet: reflected 0xEDB88320, initial and final XOR 0xFFFFFFFF.
uint32_t Crc32(const void* data, size_t len);
