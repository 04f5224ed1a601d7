/*
 * Holds one value that is Null, Integer, Float, Text, DateTime or Blob. Each factory sets the kind
 * and one storage field: DateTime shares real_ with Float, and Blob shares text_ with Text. The
 * As* accessors convert from any kind, with Null giving zero or empty.
 */
#include "db/value.h"

#include <cmath>
#include <cstdio>

#include "rtl/ansistring.h"
#include "rtl/exception.h"

namespace db {

TValue TValue::Integer(int64_t v) {
  TValue r;
  r.kind_ = TFieldKind::Integer;
  r.integer_ = v;
  return r;
}

TValue TValue::Float(double v) {
  TValue r;
  r.kind_ = TFieldKind::Float;
  r.real_ = v;
  return r;
}

TValue TValue::Text(std::string v) {
  TValue r;
  r.kind_ = TFieldKind::Text;
  r.text_ = std::move(v);
  return r;
}

TValue TValue::DateTime(rtl::TDateTime v) {
  TValue r;
  r.kind_ = TFieldKind::DateTime;
  r.real_ = v;
  return r;
}

TValue TValue::Blob(std::string bytes) {
  TValue r;
  r.kind_ = TFieldKind::Blob;
  r.text_ = std::move(bytes);
  return r;
}

int64_t TValue::AsInteger() const {
  switch (kind_) {
    case TFieldKind::Null:
      return 0;
    case TFieldKind::Integer:
      return integer_;
    case TFieldKind::Float:
    case TFieldKind::DateTime:
      // llround rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
      return static_cast<int64_t>(std::llround(real_));
    case TFieldKind::Text:
    case TFieldKind::Blob: {
      long long v = 0;
      int used = 0;
      const std::string t = rtl::Trim(text_);
      // The trimmed text must be consumed entirely: " 42 " gives 42, while "12x" or blank text
      // throws. The message quotes the untrimmed text.
      if (t.empty() || std::sscanf(t.c_str(), "%lld%n", &v, &used) != 1 || used != static_cast<int>(t.size()))
        throw rtl::EConvertError("'" + text_ + "' is not a valid integer value");
      return v;
    }
  }
  return 0;
}

double TValue::AsFloat() const {
  switch (kind_) {
    case TFieldKind::Null:
      return 0;
    case TFieldKind::Integer:
      return static_cast<double>(integer_);
    case TFieldKind::Float:
    case TFieldKind::DateTime:
      return real_;
    case TFieldKind::Text:
    case TFieldKind::Blob: {
      double v = 0;
      int used = 0;
      const std::string t = rtl::Trim(text_);
      // The same whole-text rule as AsInteger, parsed as a double.
      if (t.empty() || std::sscanf(t.c_str(), "%lf%n", &v, &used) != 1 || used != static_cast<int>(t.size()))
        throw rtl::EConvertError("'" + text_ + "' is not a valid floating point value");
      return v;
    }
  }
  return 0;
}

std::string TValue::AsText() const {
  switch (kind_) {
    case TFieldKind::Null:
      return {};
    case TFieldKind::Integer:
      return rtl::IntToStr(integer_);
    case TFieldKind::Float:
      // %.15g keeps up to 15 significant digits, so 0.1 prints as "0.1".
      return rtl::Format("%.15g", real_);
    case TFieldKind::DateTime:
      return rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", real_);
    case TFieldKind::Text:
    case TFieldKind::Blob:
      // Blob bytes are returned unchanged.
      return text_;
  }
  return {};
}

rtl::TDateTime TValue::AsDateTime() const {
  switch (kind_) {
    case TFieldKind::Null:
      return 0;
    case TFieldKind::DateTime:
    case TFieldKind::Float:
      return real_;
    case TFieldKind::Integer:
      return static_cast<double>(integer_);
    case TFieldKind::Text:
    case TFieldKind::Blob:
      // Text is parsed by rtl::StrToDateTime, and its failures propagate.
      return rtl::StrToDateTime(text_);
  }
  return 0;
}

}  // namespace db
