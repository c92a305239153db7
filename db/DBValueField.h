// A result field that holds its value as read from a client library's row
// buffer (text, whole number, floating number or date-time, or NULL), for
// the drivers whose client hands over typed values (Firebird, ODBC).
#pragma once

#include <cstdint>
#include <string>

#include "platform/DataFields.h"

namespace gs {

class TDBValueField : public TField {
public:
  enum TValueKind : uint8_t { vkNull, vkString, vkInt64, vkDouble, vkDateTime };

  using TField::TField;

  // Date-times as "yyyy-mm-dd hh:nn:ss" (".zzz" added when there are
  // milliseconds), the form the common layer's date reader takes.
  std::string AsString() const override;
  int32_t AsInteger() const override;
  int64_t AsLargeInt() const override;
  double AsFloat() const override;
  TDateTime AsDateTime() const override;
  bool IsNull() const { return FKind == vkNull; }
  TValueKind Kind() const { return FKind; }

  void SetNull() { FKind = vkNull; }
  void SetString(const char* data, size_t length) {
    FKind = vkString;
    FString.assign(data, length);
  }
  void SetString(std::string value) {
    FKind = vkString;
    FString = std::move(value);
  }
  void SetInt64(int64_t value) {
    FKind = vkInt64;
    FInt = value;
  }
  void SetDouble(double value) {
    FKind = vkDouble;
    FDouble = value;
  }
  void SetDateTime(TDateTime value) {
    FKind = vkDateTime;
    FDouble = value;
  }
  // The text of a date-time value.
  static std::string DateTimeText(TDateTime value);

private:
  TValueKind FKind = vkNull;
  int64_t FInt = 0;
  double FDouble = 0;
  std::string FString;
};

}  // namespace gs
