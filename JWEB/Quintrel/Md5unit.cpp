/*
 * Computes an MD5 digest through OpenSSL, and two CRCs: one bit by bit and one through a table.
 */
#include "Md5unit.h"

#include <openssl/evp.h>

#include <array>

rtl::AnsiString Md5Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failing digest gives an empty string; on success len is 16, which gives 32 digits.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr) != 1) return rtl::AnsiString();
  static constexpr char kHex[] = "0123456789abcdef";
  rtl::AnsiString out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0F];
  }
  return out;
}

uint8_t Crc8(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Bits are taken high first: whenever the top bit is set, the register shifts and 0x31 is XORed
  // in; empty input gives 0xFF.
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < len; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x31) : static_cast<uint8_t>(crc << 1);
  }
  return crc;
}

namespace {

// Built at compile time: entry n is the reflected CRC of the byte n alone, so Crc32 needs one
// lookup per byte.
constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[n] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();

}  // namespace

uint32_t Crc32(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) crc = kCrc32Table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}
