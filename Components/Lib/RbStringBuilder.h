// Unit RbStringBuilder: the growable text buffer. Appends go to a block
// buffer (data mode); every other operation works on one joined string
// (string mode). Switching from appends to edits costs one join.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/RbStringData.h"
#include "platform/VclBase.h"

namespace gs {

class ArgumentOutOfRangeException : public Exception {
public:
  ArgumentOutOfRangeException();
};

// Integer types other than bool and char, which append as text of their own.
template <typename T>
concept TBuilderInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

class StringBuilder : public TObject {
public:
  StringBuilder();
  explicit StringBuilder(int32_t capacity);
  StringBuilder(int32_t capacity, int32_t maxCapacity);
  explicit StringBuilder(const std::string& value);
  StringBuilder(const std::string& value, int32_t capacity);
  StringBuilder(const std::string& value, int32_t startIndex, int32_t length, int32_t capacity);
  StringBuilder(const StringBuilder&) = delete;
  StringBuilder& operator=(const StringBuilder&) = delete;
  ~StringBuilder() override;

  StringBuilder& Append(const std::string& value) {
    UseStringData();
    FStringData->Append(value);
    return *this;
  }
  StringBuilder& Append(char value) {
    UseStringData();
    FStringData->Append(value);
    return *this;
  }
  StringBuilder& Append(char value, int32_t repeatCount);
  StringBuilder& Append(const std::string& value, int32_t startIndex, int32_t count);
  StringBuilder& Append(const char* value);
  StringBuilder& Append(const char* value, int32_t startIndex, int32_t charCount);
  StringBuilder& Append(bool value);
  StringBuilder& Append(double value);
  template <TBuilderInteger T>
  StringBuilder& Append(T value) {
    return Append(std::to_string(value));
  }

  StringBuilder& Insert(int32_t index, const std::string& value);
  StringBuilder& Insert(int32_t index, const char* value);
  StringBuilder& Insert(int32_t index, const char* value, int32_t startIndex, int32_t charCount);
  StringBuilder& Insert(int32_t index, const std::string& value, int32_t count);
  StringBuilder& Insert(int32_t index, char value);
  StringBuilder& Insert(int32_t index, bool value);
  StringBuilder& Insert(int32_t index, double value);
  template <TBuilderInteger T>
  StringBuilder& Insert(int32_t index, T value) {
    return Insert(index, std::to_string(value));
  }

  StringBuilder& Remove(int32_t startIndex, int32_t length);
  StringBuilder& Replace(char oldChar, char newChar);
  StringBuilder& Replace(char oldChar, char newChar, int32_t startIndex, int32_t count);
  StringBuilder& Replace(const std::string& oldValue, const std::string& newValue);
  StringBuilder& Replace(const std::string& oldValue, const std::string& newValue, int32_t startIndex,
                         int32_t count);

  std::string ToString();
  // Length bytes from the 1-based position startIndex.
  std::string ToString(int32_t startIndex, int32_t length);
  void FromString(const std::string& value);
  void Clear();
  bool Equals(StringBuilder* aStringBuilder);
  // Index must lie inside the text (out of range raises std::out_of_range).
  char GetChars(int32_t index);
  void SetChars(int32_t index, char value);
  char Chars(int32_t index) { return GetChars(index); }
  StringBuilder& Reverse();
  // By the system code page's (Windows-1252) case mapping.
  StringBuilder& LowerCase();
  StringBuilder& UpperCase();
  int32_t EnsureCapacity(int32_t capacity);

  int32_t GetLength() const;
  int32_t Length() const { return GetLength(); }
  int32_t Capacity() const { return GetLength(); }
  void SetCapacity(int32_t) {}
  static constexpr int32_t MaxCapacity() { return 2147483647; }

private:
  void UseStringData() {
    if (!FUseStringData) EnterDataMode();
  }
  void EnterDataMode();
  std::string& UseStringValue();
  void CheckRange(int32_t startIndex, int32_t count) const;

  std::string FStringValue;
  std::unique_ptr<TStringData> FStringData;
  bool FUseStringData = false;
};

}  // namespace gs
