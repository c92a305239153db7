/*
 * Switches between two stores for one text: appends fill the block buffer, while edits, searches
 * and reads as text first join it into FStringValue. At each moment just one store holds the text,
 * the other is empty, and FUseStringData says which. Append overloads call UseStringData before
 * writing, and the editing methods obtain the string through UseStringValue, so a caller may mix
 * them in any order. Each switch copies the whole text, so alternating appends and edits on a long
 * text is costly.
 */
#include "Components/Lib/RbStringBuilder.h"

#include <algorithm>
#include <cstring>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"

namespace gs {

namespace {

constexpr const char* kArgumentOutOfRange = "Argument out of range";
constexpr const char* kTrue = "True";
constexpr const char* kFalse = "False";

// The part of value from the 0-based start, at most count bytes, clamped to value.
std::string_view Slice(std::string_view value, int32_t start, int32_t count) {
  // A negative start moves to 0 without shortening count, so Slice("abcdef", -1, 2) gives "ab".
  // The next test keeps substr from throwing on a start past the end, and substr itself cuts
  // count, so Slice("abcdef", 4, 10) gives "ef".
  if (start < 0) start = 0;
  if (count <= 0 || static_cast<size_t>(start) >= value.size()) return {};
  return value.substr(static_cast<size_t>(start), static_cast<size_t>(count));
}

// A negative index becomes 0 and one past the end becomes size, which keeps std::string's insert
// and erase from throwing.
size_t ClampIndex(int32_t index, size_t size) {
  return index < 0 ? 0 : std::min(static_cast<size_t>(index), size);
}

// Windows-1252 letters beyond ASCII: Š Œ Ž Ÿ and À..Þ without ×.
char Lower1252(char c) {
  const auto b = static_cast<uint8_t>(c);
  // Upper and lower case lie 0x20 apart here, so 0xC4 becomes 0xE4. 0xD7 is the multiplication
  // sign and has to stay as it is.
  if ((b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xDE && b != 0xD7)) return static_cast<char>(b + 0x20);
  if (b == 0x8A || b == 0x8C || b == 0x8E) return static_cast<char>(b + 0x10);
  // This pair fits neither fixed distance, so it is mapped by hand, here and in Upper1252.
  if (b == 0x9F) return static_cast<char>(0xFF);
  return c;
}

char Upper1252(char c) {
  const auto b = static_cast<uint8_t>(c);
  // The mirror of Lower1252: 0xF7, the division sign, is left out, and 0xDF falls below the range
  // and stays unchanged.
  if ((b >= 'a' && b <= 'z') || (b >= 0xE0 && b <= 0xFE && b != 0xF7)) return static_cast<char>(b - 0x20);
  if (b == 0x9A || b == 0x9C || b == 0x9E) return static_cast<char>(b - 0x10);
  if (b == 0xFF) return static_cast<char>(0x9F);
  return c;
}

}  // namespace

ArgumentOutOfRangeException::ArgumentOutOfRangeException() : Exception(kArgumentOutOfRange) {}

StringBuilder::StringBuilder() : FStringData(std::make_unique<TStringData>()) {}
// Capacity arguments are accepted but reserve nothing; the blocks are sized as text arrives.
StringBuilder::StringBuilder(int32_t) : StringBuilder() {}
StringBuilder::StringBuilder(int32_t, int32_t) : StringBuilder() {}
StringBuilder::StringBuilder(const std::string& value) : StringBuilder() { Append(value); }
StringBuilder::StringBuilder(const std::string& value, int32_t) : StringBuilder() { Append(value); }
StringBuilder::StringBuilder(const std::string& value, int32_t startIndex, int32_t length, int32_t)
    : StringBuilder() {
  Append(value, startIndex, length);
}
StringBuilder::~StringBuilder() = default;

// Moves the joined text into the block buffer, which is empty in string mode, so that later
// appends land behind it.
void StringBuilder::EnterDataMode() {
  FStringData->Append(FStringValue);
  FStringValue.clear();
  FUseStringData = true;
}

// Joins the blocks before clearing them. The returned reference shows the current text only until
// the next append, which empties FStringValue again.
std::string& StringBuilder::UseStringValue() {
  if (FUseStringData) {
    FStringValue = FStringData->Data();
    FStringData->Clear();
    FUseStringData = false;
  }
  return FStringValue;
}

void StringBuilder::CheckRange(int32_t startIndex, int32_t count) const {
  // The sum is taken in 64 bits because a startIndex of 2147483647 plus a count of 1 would
  // overflow int32_t and could pass the test. A count of 0 right at the end is allowed.
  if (startIndex < 0 || count < 0 || int64_t{startIndex} + count > GetLength()) throw ArgumentOutOfRangeException();
}

// Reads the length from the store in use without joining, so asking for it between appends costs
// no copy.
int32_t StringBuilder::GetLength() const {
  return static_cast<int32_t>(FUseStringData ? FStringData->Length() : static_cast<intptr_t>(FStringValue.size()));
}

StringBuilder& StringBuilder::Append(char value, int32_t repeatCount) {
  UseStringData();
  for (int32_t i = 0; i < repeatCount; ++i) FStringData->Append(value);
  return *this;
}

StringBuilder& StringBuilder::Append(const std::string& value, int32_t startIndex, int32_t count) {
  UseStringData();
  const std::string_view part = Slice(value, startIndex, count);
  FStringData->Append(part.data(), part.size());
  return *this;
}

StringBuilder& StringBuilder::Append(const char* value) {
  UseStringData();
  if (value) FStringData->Append(value, std::strlen(value));
  return *this;
}

StringBuilder& StringBuilder::Append(const char* value, int32_t startIndex, int32_t charCount) {
  UseStringData();
  // A null pointer appends nothing. Otherwise the text must be zero-terminated, since Slice
  // measures all of it even when charCount is small.
  if (!value) return *this;
  const std::string_view part = Slice(value, startIndex, charCount);
  FStringData->Append(part.data(), part.size());
  return *this;
}

// The const char* overload must exist for this call: without it the pointer would convert to bool
// in preference to std::string, and the method would call itself forever.
StringBuilder& StringBuilder::Append(bool value) { return Append(value ? kTrue : kFalse); }

StringBuilder& StringBuilder::Append(double value) { return Append(FormatAnsi("%g", {value})); }

StringBuilder& StringBuilder::Insert(int32_t index, const std::string& value) {
  std::string& s = UseStringValue();
  s.insert(ClampIndex(index, s.size()), value);
  return *this;
}

StringBuilder& StringBuilder::Insert(int32_t index, const char* value) {
  return Insert(index, std::string(value ? value : ""));
}

StringBuilder& StringBuilder::Insert(int32_t index, const char* value, int32_t startIndex, int32_t charCount) {
  // Wrapping the piece in a std::string selects the string overload; null inserts nothing.
  return Insert(index, value ? std::string(Slice(value, startIndex, charCount)) : std::string());
}

StringBuilder& StringBuilder::Insert(int32_t index, const std::string& value, int32_t count) {
  std::string repeated;
  // The copies are built first so that the tail of the text moves once, not count times. "ab" with
  // a count of 3 inserts "ababab"; a count of 0 or less inserts an empty string.
  if (count > 0) {
    repeated.reserve(value.size() * static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) repeated.append(value);
  }
  return Insert(index, repeated);
}

StringBuilder& StringBuilder::Insert(int32_t index, char value) { return Insert(index, std::string(1, value)); }

StringBuilder& StringBuilder::Insert(int32_t index, bool value) { return Insert(index, value ? kTrue : kFalse); }

StringBuilder& StringBuilder::Insert(int32_t index, double value) {
  return Insert(index, FormatAnsi("%g", {value}));
}

StringBuilder& StringBuilder::Remove(int32_t startIndex, int32_t length) {
  std::string& s = UseStringValue();
  // Out-of-range arguments are clamped, not raised as in Replace: on "abcdef", Remove(4, 10)
  // leaves "abcd" and Remove(-2, 3) leaves "def".
  if (length > 0) s.erase(ClampIndex(startIndex, s.size()), static_cast<size_t>(length));
  return *this;
}

StringBuilder& StringBuilder::Replace(char oldChar, char newChar) { return Replace(oldChar, newChar, 0, GetLength()); }

StringBuilder& StringBuilder::Replace(char oldChar, char newChar, int32_t startIndex, int32_t count) {
  // The check comes first because the iterator arithmetic below has no bounds test of its own.
  CheckRange(startIndex, count);
  std::string& s = UseStringValue();
  std::replace(s.begin() + startIndex, s.begin() + startIndex + count, oldChar, newChar);
  return *this;
}

StringBuilder& StringBuilder::Replace(const std::string& oldValue, const std::string& newValue) {
  return Replace(oldValue, newValue, 0, GetLength());
}

StringBuilder& StringBuilder::Replace(const std::string& oldValue, const std::string& newValue, int32_t startIndex,
                                      int32_t count) {
  CheckRange(startIndex, count);
  std::string& s = UseStringValue();
  // An empty oldValue changes nothing, but a bad range has already raised by this point.
  if (oldValue.empty()) return *this;
  // Working on a copy of the range keeps a match that crosses either bound from being replaced.
  // The new text may differ in length, and the rest of the string shifts to fit.
  const std::string range = s.substr(static_cast<size_t>(startIndex), static_cast<size_t>(count));
  s.replace(static_cast<size_t>(startIndex), static_cast<size_t>(count),
            ReplaceFlags(range, oldValue, newValue, rfReplaceAll));
  return *this;
}

std::string StringBuilder::ToString() { return UseStringValue(); }

std::string StringBuilder::ToString(int32_t startIndex, int32_t length) {
  // Position 1 maps to offset 0, so ToString(2, 3) on "abcdef" gives "bcd". Position 0 is clamped
  // and reads the same as 1.
  return std::string(Slice(UseStringValue(), startIndex - 1, length));
}

void StringBuilder::FromString(const std::string& value) {
  Clear();
  Append(value);
}

void StringBuilder::Clear() {
  // Only the store in use needs clearing, as the other is already empty; the mode stays as it was.
  if (FUseStringData)
    FStringData->Clear();
  else
    FStringValue.clear();
}

bool StringBuilder::Equals(StringBuilder* aStringBuilder) {
  if (!aStringBuilder) return false;
  if (aStringBuilder == this) return true;
  // Joins both builders, so a comparison also switches the other object to string mode.
  return UseStringValue() == aStringBuilder->UseStringValue();
}

// A negative index turns into a huge size_t, so at() raises for it as well.
char StringBuilder::GetChars(int32_t index) { return UseStringValue().at(static_cast<size_t>(index)); }

void StringBuilder::SetChars(int32_t index, char value) { UseStringValue().at(static_cast<size_t>(index)) = value; }

StringBuilder& StringBuilder::Reverse() {
  std::string& s = UseStringValue();
  std::reverse(s.begin(), s.end());
  return *this;
}

StringBuilder& StringBuilder::LowerCase() {
  for (char& c : UseStringValue()) c = Lower1252(c);
  return *this;
}

StringBuilder& StringBuilder::UpperCase() {
  for (char& c : UseStringValue()) c = Upper1252(c);
  return *this;
}

int32_t StringBuilder::EnsureCapacity(int32_t) { return GetLength(); }

}  // namespace gs
