// Small value helpers (and, below them, the values that carry their own lock).
#pragma once

#include <cstdint>
#include <string>

namespace gs {

inline void DoNothing() {}
std::string IfThenStr(bool cond, const std::string& trueStr, const std::string& falseStr);
std::u16string IfThenWide(bool cond, const std::u16string& trueStr, const std::u16string& falseStr);
int32_t IfThenInt(bool cond, int32_t trueVal, int32_t falseVal);
std::string IfEmptyThen(const std::string& a, const std::string& b, const std::string& c);
std::string ConcatWithSep(const std::string& first, const std::string& sep, const std::string& second);
std::string CommaIf(bool cond);
int32_t BoolToInt(bool cond);
std::string BoolToIntStr(bool cond);
inline bool HasFlags(uint64_t a, uint64_t b) { return (a & b) != 0; }
int64_t ClampInt64(int64_t min, int64_t value, int64_t max);
inline void* PtrOffset(void* p, intptr_t n) { return static_cast<char*>(p) + n; }
inline const void* PtrOffset(const void* p, intptr_t n) { return static_cast<const char*>(p) + n; }
void AssignStrFromBuffer(std::string& s, const void* buffer, int32_t len);
std::string StrFromBuffer(const void* buffer, int32_t len);
inline uint8_t MaxByte(uint8_t a, uint8_t b) { return a > b ? a : b; }
inline int32_t Max32(int32_t a, int32_t b) { return a > b ? a : b; }
inline int64_t Min64(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t Max64(int64_t a, int64_t b) { return a > b ? a : b; }
inline bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

}  // namespace gs
