// The passport record's bytes, the rule by which two records name one passport, and the pid text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Da_types.h"

namespace {

TPasspState Filled(uint8_t byte) {
  TPasspState r;
  std::memset(&r, byte, sizeof r);
  return r;
}

TEST(PasspRecord, FieldsLieAtTheirWireOffsetsLittleEndian) {
  TPasspState r = Filled(0);
  r.Station = 0x11;
  r.PasspType = 0x22;
  r.Group = 0x33;
  r.Number = 0x4455;
  r.Time = 0x0102030405060708ULL;
  r.QualLow = 0x66;
  r.QualHigh = 0x77;
  r.Kind = PASSP_KIND_ANALOG;
  r.Value.Analog = 1.0f;  // 0x3F800000
  unsigned char b[24];
  std::memcpy(b, &r, sizeof b);
  const unsigned char want[24] = {0x11, 0x22, 0x33, 0x55, 0x44, 0,    0,    0,    0,    0x08, 0x07, 0x06,
                                  0x05, 0x04, 0x03, 0x02, 0x01, 0x66, 0x77, 0x01, 0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(std::memcmp(b, want, sizeof b), 0);
}

TEST(ParsePidText, CasesOfTheTextForm) {
  struct Case {
    const char* text;
    int32_t result;
    const char* pid;  // the record's text form afterwards
  };
  const Case cases[] = {
      {"1:2:3:4", 0, "1:2:3:4"},
      {"3:1:0:1205", 0, "3:1:0:1205"},
      {"300:1:1:1", 0, "44:1:1:1"},        // low 8 bits
      {"1:2:3:70000", 0, "1:2:3:4464"},    // low 16 bits
      {"1:2:3:-1", 0, "1:2:3:65535"},      // two's complement, printed unsigned
      {"-1:-2:-3:0", 0, "255:254:253:0"},  // the same for the bytes
      {"1:2:3", -1, ""},                   // no third colon: nothing stored but the first two
      {"1:2", -1, ""},
      {"17", -1, ""},
      {"1:2:3:4:5", -1, ""},  // the number holds a colon
      {"x:2:3:4", -1, ""},
      {"1::3:4", -1, ""},
      {"1:2:3:", -1, ""},
      {"1:2:3:4x", -1, ""},
  };
  for (const auto& c : cases) {
    TPasspState r = Filled(9);
    EXPECT_EQ(ParsePidText(c.text, r), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(PidText(r), c.pid) << c.text;
    }
    // Bytes 5 to 23 are never written.
    TPasspState untouched = Filled(9);
    EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(&r) + 5, reinterpret_cast<char*>(&untouched) + 5, 19), 0)
        << c.text;
  }
}

TEST(ParsePidText, FieldsConvertedBeforeAFailureKeepTheirValuesAndEmptyTextTouchesNothing) {
  TPasspState r = Filled(9);
  EXPECT_EQ(ParsePidText("1:2:x:4", r), -1);
  EXPECT_EQ(r.Station, 1);
  EXPECT_EQ(r.PasspType, 2);
  EXPECT_EQ(r.Group, 9);

  TPasspState e = Filled(9);
  EXPECT_EQ(ParsePidText("", e), -1);
  TPasspState untouched = Filled(9);
  EXPECT_EQ(std::memcmp(&e, &untouched, sizeof e), 0);
}

TEST(IsSamePassp, GroupCountsOnlyForTypes222And223) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  const Case cases[] = {
      {"1:222:5:10", "1:222:6:10", false}, {"1:223:5:10", "1:223:6:10", false},
      {"1:222:5:10", "1:222:5:10", true},  {"1:7:5:10", "1:7:6:10", true},
      {"1:221:5:10", "1:221:6:10", true},  {"1:224:5:10", "1:224:6:10", true},
      {"2:7:5:10", "1:7:5:10", false},     {"1:8:5:10", "1:7:5:10", false},
      {"1:7:5:10", "1:7:5:266", false},  // all 16 bits of the number
  };
  for (const auto& c : cases) {
    TPasspState a = Filled(0), b = Filled(0xEE);  // the bytes after the address do not count
    ASSERT_EQ(ParsePidText(c.a, a), 0);
    ASSERT_EQ(ParsePidText(c.b, b), 0);
    EXPECT_EQ(IsSamePassp(a, b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(PasspKey(a) == PasspKey(b), c.same) << c.a << " " << c.b;
  }
}

TEST(PasspRecord, DiscreteStateIsTheValueByte) {
  TPasspState r = Filled(0);
  r.Kind = PASSP_KIND_DISCRETE;
  r.Value.Discrete = 7;
  EXPECT_TRUE(IsDiscreteOn(r));
  r.Value.Discrete = 0;
  r.Value.Bytes[1] = 1;  // bytes 21 to 23 are not used
  EXPECT_FALSE(IsDiscreteOn(r));
}

}  // namespace
