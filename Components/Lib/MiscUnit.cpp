#include "MiscUnit.h"

namespace gs {

std::string IfThenStr(bool cond, const std::string& trueStr, const std::string& falseStr) {
  return cond ? trueStr : falseStr;
}

std::u16string IfThenWide(bool cond, const std::u16string& trueStr, const std::u16string& falseStr) {
  return cond ? trueStr : falseStr;
}

int32_t IfThenInt(bool cond, int32_t trueVal, int32_t falseVal) { return cond ? trueVal : falseVal; }

std::string IfEmptyThen(const std::string& a, const std::string& b, const std::string& c) {
  if (a.empty()) return b;
  return c.empty() ? a : c;
}

std::string ConcatWithSep(const std::string& first, const std::string& sep, const std::string& second) {
  return first.empty() ? second : first + sep + second;
}

std::string CommaIf(bool cond) { return cond ? "," : ""; }

int32_t BoolToInt(bool cond) { return cond ? 1 : 0; }

std::string BoolToIntStr(bool cond) { return cond ? "1" : "0"; }

int64_t ClampInt64(int64_t min, int64_t value, int64_t max) {
  if (value < min) return min;
  if (value > max) return max;
  return value;
}

void AssignStrFromBuffer(std::string& s, const void* buffer, int32_t len) {
  if (len <= 0 || !buffer) {
    s.clear();
    return;
  }
  s.assign(static_cast<const char*>(buffer), static_cast<size_t>(len));
}

std::string StrFromBuffer(const void* buffer, int32_t len) {
  std::string s;
  AssignStrFromBuffer(s, buffer, len);
  return s;
}

}  // namespace gs
