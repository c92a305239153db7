/*
 * Converts a value held in the type its client delivered to whatever type the caller asks for. The
 * setters in the header fix the kind and the readers switch on it, so reading never changes what
 * is stored. NULL reads as empty text or zero, and a caller that must tell it apart asks IsNull.
 */
#include "db/DBValueField.h"

#include <cmath>
#include <cstdio>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "db/DBTypes.h"
#include "platform/DateTimeCore.h"

namespace gs {

std::string TDBValueField::DateTimeText(TDateTime value) {
  TDecodedDateTime d{};
  // A value the decoder refuses gives empty text, which AsString also returns for NULL.
  if (!TryDecodeDateTime(value, d)) return "";
  char text[40];
  if (d.Millisecond)
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", d.Year, d.Month, d.Day, d.Hour, d.Minute,
                  d.Second, d.Millisecond);
  else
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", d.Year, d.Month, d.Day, d.Hour, d.Minute,
                  d.Second);
  return text;
}

std::string TDBValueField::AsString() const {
  switch (FKind) {
    case vkString: return FString;
    case vkInt64: return Int64ToStrA(FInt);
    case vkDouble: {
      // The shortest text that reads back as the same number.
      char text[32];
      // Fifteen digits are enough for 0.1, while the sum 0.1 + 0.2 reads back equal only at 17
      // digits, as 0.30000000000000004.
      for (int precision = 15; precision <= 17; ++precision) {
        std::snprintf(text, sizeof(text), "%.*g", precision, FDouble);
        if (std::strtod(text, nullptr) == FDouble) break;
      }
      return text;
    }
    case vkDateTime: return DateTimeText(FDouble);
    case vkNull: break;
  }
  return "";
}

// Only the low 32 bits survive: 4294967297 reads as 1.
int32_t TDBValueField::AsInteger() const { return static_cast<int32_t>(AsLargeInt()); }

int64_t TDBValueField::AsLargeInt() const {
  switch (FKind) {
    case vkString: return AnsiToLargeInt(FString);
    case vkInt64: return FInt;
    case vkDouble:
    // Halves round away from zero, and a date-time goes to the nearest day: 1.75 becomes 2.
    case vkDateTime: return static_cast<int64_t>(std::llround(FDouble));
    case vkNull: break;
  }
  return 0;
}

double TDBValueField::AsFloat() const {
  switch (FKind) {
    case vkString: return TField::AsFloat();
    case vkInt64: return static_cast<double>(FInt);
    case vkDouble:
    case vkDateTime: return FDouble;
    case vkNull: break;
  }
  return 0;
}

TDateTime TDBValueField::AsDateTime() const {
  switch (FKind) {
    // Text columns holding dates read as the common layer writes them;
    // anything else raises EConvertError.
    case vkString: return SQLDateTimeToTDateTime(FString);
    case vkInt64: return static_cast<double>(FInt);
    case vkDouble:
    case vkDateTime: return FDouble;
    case vkNull: break;
  }
  return 0;
}

}  // namespace gs
