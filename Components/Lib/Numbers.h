// Unit Numbers: text to number conversions that never fail, hexadecimal texts,
// byte-size texts, integer helpers, bit rotations and byte swaps, boxed
// numbers and the fixed-capacity heap that keeps the K best values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Components/Lib/StringUnit.h"
#include "platform/VclBase.h"

namespace gs {

// ---- text to numbers ------------------------------------------------------------
// The integer forms skip leading spaces, take an optional sign and a "$", "x"
// or "0x" hexadecimal prefix, and read digits as far as they go; what was read
// is the result (0 for none). The 32-bit form reads no prefix after a sign.

int32_t AnsiToInt(const std::string& s, bool via64Bit = false);
int32_t AnsiToInteger(const std::string& s);
int32_t AnsiToLongInt(const std::string& s);
uint16_t AnsiToWord(const std::string& s);
uint32_t AnsiToCardinal(const std::string& s);
int64_t AnsiToInt64(const std::string& s);
int64_t AnsiToLargeInt(const std::string& s);
intptr_t AnsiToNativeInt(const std::string& s);
intptr_t AnsiToNativeIntEx(const std::string& s, bool via64Bit);
// "." and "," both count as the decimal separator; 0 for text it refuses.
double AnsiToFloat(const std::string& s);

uint8_t HexCharValue(char c);
int32_t HexToInt(const std::string& s);
std::string HexToStr(const std::string& hex, int32_t digitsPerByte);
bool IsNumeric(const std::string& s, bool allowHex = false);

// ---- numbers to text ------------------------------------------------------------

char HexDigit(uint32_t n);
std::string IntToHexFast(uint64_t value);
std::string IntToHexEven(int64_t value, bool noPad = false);
std::string IntToHex8(int64_t value);
std::string StrToHex(const std::string& s, bool upperCase = true);
std::string FloatToStrDec(double value, int32_t decimals);
std::string ByteSizeText(int64_t bytes, bool showBytes = false);

// ---- arithmetic and bits --------------------------------------------------------

int32_t PowerInt(int32_t base, int32_t exponent);
inline int32_t MinInteger(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t MaxInteger(int32_t a, int32_t b) { return a > b ? a : b; }
inline int64_t MinInt64(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t MaxInt64(int64_t a, int64_t b) { return a > b ? a : b; }
// Signed comparisons: values above 2^63 - 1 read as negative.
inline uint64_t MinUInt64(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>(MinInt64(static_cast<int64_t>(a), static_cast<int64_t>(b)));
}
inline uint64_t MaxUInt64(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>(MaxInt64(static_cast<int64_t>(a), static_cast<int64_t>(b)));
}
uint32_t RotateLeft32(uint32_t value, uint32_t n);
uint32_t RotateRight32(uint32_t value, uint32_t n);
uint16_t SwapWord(uint16_t value);
uint32_t SwapDWord(uint32_t value);
uint32_t SwapLong(uint32_t value);
uint32_t SwapCardinal(uint32_t value);
int32_t CompareDouble(double a, double b);
int32_t CompareInt64(const int64_t& a, const int64_t& b);
int32_t CompareInt64Desc(const int64_t& a, const int64_t& b);
// Sums wrap at 64 bits rather than overflow.
void SumInt64(int64_t& accumulator, const int64_t& x);
void SumSquaresInt64(int64_t& accumulator, const int64_t& x);

// ---- boxed values ---------------------------------------------------------------

class TInt64Object : public TObject {
public:
  explicit TInt64Object(int64_t val) : Val(val) {}
  static TInt64Object* FullCreate(int64_t val) { return new TInt64Object(val); }
  int64_t Val;
};

class TNativeIntObject : public TObject {
public:
  explicit TNativeIntObject(intptr_t val) : Val(val) {}
  static TNativeIntObject* FullCreate(intptr_t val) { return new TNativeIntObject(val); }
  intptr_t Val;
};

class TVarRecObject : public TObject {
public:
  explicit TVarRecObject(TVarRec val) : Val(std::move(val)) {}
  static TVarRecObject* FullCreate(TVarRec val) { return new TVarRecObject(std::move(val)); }
  TVarRec Val;
};

// ---- TFixedHeap -----------------------------------------------------------------

// Keeps the K best values of a stream: a binary heap whose root (the first
// element) is the smallest kept value under Comparer. A largest-K heap uses
// CompareInt64 with default 0, a smallest-K heap CompareInt64Desc with
// default 2147483647.
template <class T>
class TFixedHeap : public TObject {
public:
  using TValueComparator = std::function<int32_t(const T&, const T&)>;

  TFixedHeap(int64_t capacity, TValueComparator comparer, T defaultValue)
      : DefaultValue(std::move(defaultValue)),
        Comparer(std::move(comparer)),
        Data(static_cast<size_t>(capacity > 0 ? capacity : 0)) {
    Clear();
  }

  void Add(const T& val) {
    if (Data.empty() || Comparer(val, Data[0]) <= 0) return;
    Data[0] = val;
    SiftDown();
  }

  // The root; the default value while the heap has no room.
  const T& GetFirst() const { return Data.empty() ? DefaultValue : Data[0]; }

  template <class TSumFunc>
  T GetSum(T initialValue, TSumFunc sumFunc) const {
    for (const T& element : Data) sumFunc(initialValue, element);
    return initialValue;
  }

  void Clear() {
    for (T& element : Data) element = DefaultValue;
  }

  int64_t Capacity() const { return static_cast<int64_t>(Data.size()); }

  T DefaultValue;
  TValueComparator Comparer;
  std::vector<T> Data;

private:
  // Positions are 1-based as in the usual layout; element i is Data[i - 1].
  void SiftDown() {
    const size_t n = Data.size();
    size_t i = 1;
    for (;;) {
      const size_t l = 2 * i, r = l + 1;
      if (l > n) return;
      T& v = Data[i - 1];
      if (r <= n) {
        if (Comparer(v, Data[l - 1]) >= 1 || Comparer(v, Data[r - 1]) > 0) {
          const size_t c = Comparer(Data[l - 1], Data[r - 1]) > 0 ? r : l;
          std::swap(Data[i - 1], Data[c - 1]);
          i = c;
          continue;
        }
        return;
      }
      if (Comparer(v, Data[l - 1]) > 0) std::swap(Data[i - 1], Data[l - 1]);
      return;
    }
  }
};

}  // namespace gs
