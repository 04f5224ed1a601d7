/*
 * Checks Md5Hex against known digests, and Crc8 and Crc32 against known checksums. The inputs
 * include an empty string, a single zero byte, cp1251 text and all 256 byte values, so the
 * functions are seen to work on the bytes as stored, with no text conversion. Each case's bytes
 * are streamed into the failure message to name it.
 */
#include "Md5unit.h"

#include <gtest/gtest.h>

#include <string>

#include "rtl/codepage.h"

namespace {

using namespace rtl;  // the _a literal

TEST(Md5Hex, KnownDigests) {
  struct Case {
    std::string bytes;
    std::string hex;
  };
  const Case cases[] = {
      // RFC 1321, appendix A.5.
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // The bytes as they are: cp1251 text and a zero byte.
      {"Привет"_a, "43a3f987a7af93811b7682e43ed0752a"},
      {std::string(1, '\0'), "93b885adfe0da089cdf634904fd59f71"},
  };
  // Md5Hex must give lowercase hex, since the expected strings are compared exactly.
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.bytes), c.hex) << c.bytes;
}

// Builds 256 bytes holding 0 to 255 in order. Every value, including the high ones that are
// negative where char is signed, goes through both checksums.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(Crc, KnownChecksums) {
  struct Case {
    std::string bytes;
    uint8_t crc8;
    uint32_t crc32;
  };
  const Case cases[] = {
      {"", 0xFF, 0x00000000},  // nothing read: the initial value, and for CRC-32 it cancels out
      {"123456789", 0xF7, 0xCBF43926},
      {"a", 0x26, 0xE8B7BE43},
      {std::string(1, '\0'), 0xAC, 0xD202EF8D},
      {"\xFF\x80", 0x7A, 0x3F456CAD},
      {"Привет"_a, 0x06, 0xD05FA41F},
      {AllBytes(), 0x14, 0x29058C73},
      {"The quick brown fox jumps over the lazy dog", 0x86, 0x414FA339},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Crc8(c.bytes.data(), c.bytes.size()), c.crc8) << c.bytes;
    EXPECT_EQ(Crc32(c.bytes.data(), c.bytes.size()), c.crc32) << c.bytes;
  }
  // With a null pointer and length zero, the results must equal those for the empty string: 0xFF
  // for Crc8 and 0 for Crc32.
  EXPECT_EQ(Crc8(nullptr, 0), 0xFF);
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
}

}  // namespace
