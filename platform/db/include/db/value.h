// Typed values that travel between the drivers and their callers: parameters in, column values out.
#pragma once

#include <cstdint>
#include <string>

#include "rtl/datetime.h"

namespace db {

enum class TFieldKind : uint8_t { Null, Integer, Float, Text, DateTime, Blob };

class TValue {
 public:
  TValue() = default;
  static TValue Integer(int64_t v);
  static TValue Float(double v);
  static TValue Text(std::string v);  // cp1251 on the connection's character set
  static TValue DateTime(rtl::TDateTime v);
  static TValue Blob(std::string bytes);

  TFieldKind Kind() const { return kind_; }
  bool IsNull() const { return kind_ == TFieldKind::Null; }
  // Conversions as the class library's fields make them: a null reads as 0 or the empty text; a text
  // that is not a number raises rtl::EConvertError.
  int64_t AsInteger() const;
  double AsFloat() const;
  std::string AsText() const;
  rtl::TDateTime AsDateTime() const;
  const std::string& Bytes() const { return text_; }  // Text and Blob

  bool operator==(const TValue&) const = default;

 private:
  TFieldKind kind_ = TFieldKind::Null;
  int64_t integer_ = 0;
  double real_ = 0;  // Float and DateTime
  std::string text_;
};

}  // namespace db
