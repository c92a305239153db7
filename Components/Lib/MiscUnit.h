// Small value helpers (and, below them, the values that carry their own lock).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Components/Lib/StringUnit.h"
#include "platform/SyncObjs.h"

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

// ---- values that carry their own lock ------------------------------------------

using TOnLogProc = void (*)(TObject* Sender, const std::string& Msg);

// A value read and written under its own critical section; the holder is
// itself that lock.
template <class T>
class TCSVar : public TCriticalSection {
public:
  TCSVar() : FValue() {}
  explicit TCSVar(T aValue) : FValue(std::move(aValue)) {}  // CreateValue

  T Value() {
    std::lock_guard<TCSVar> guard(*this);
    return FValue;
  }
  void SetValue(const T& aValue) {
    std::lock_guard<TCSVar> guard(*this);
    FValue = aValue;
  }
  TOnLogProc OnLog() const { return FOnLog; }
  void SetOnLog(TOnLogProc onLog) { FOnLog = onLog; }
  void DoLog(const std::string& msg) {
    if (FOnLog) FOnLog(this, msg);
  }

protected:
  T FValue;
  TOnLogProc FOnLog = nullptr;
};

class TCSBoolean : public TCSVar<bool> {
public:
  using TCSVar::TCSVar;
  // Exactly one caller turns False into True and gets True.
  bool TestSet();
};

class TCSAnsiString : public TCSVar<std::string> {
public:
  using TCSVar::TCSVar;
  // Stores aValue and returns True when it differs (byte for byte).
  bool TestSet(const std::string& aValue);
};

class TCSinteger : public TCSVar<int32_t> {
public:
  using TCSVar::TCSVar;
  // Stores aValue, logs the change and returns True when it differs.
  bool TestSet(int32_t aValue);

private:
  friend class TCSAnsiStringList;  // keeps the holder count under its own lock
};

// Owns its list. As a table of named locks, each line is a lock name (matched
// without regard to case) whose object is a TCSinteger: its critical section
// is the named lock, its value the number of threads holding or waiting.
class TCSAnsiStringList : public TCSVar<TAnsiStringList*> {
public:
  TCSAnsiStringList();
  ~TCSAnsiStringList() override;
  // Replaces (and frees) the owned list.
  void SetValue(TAnsiStringList* aValue);

  // Blocks on the named lock outside the table's lock, so waiting for one
  // name never stops others from locking other names.
  void Lock(const std::string& aStr);
  void Unlock(const std::string& aStr);
  bool Locked(const std::string& aStr);
};

}  // namespace gs
