#include "Components/Lib/MiscUnit.h"

#include "Components/Lib/TypesUnit.h"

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

void AssignStrFromBuffer(std::string& s, const void* buffer, int32_t len) { SetStrFromBuffer(s, buffer, len); }

std::string StrFromBuffer(const void* buffer, int32_t len) {
  std::string s;
  AssignStrFromBuffer(s, buffer, len);
  return s;
}

// ---- values that carry their own lock ------------------------------------------

namespace {
const char* const kNewIntegerValue = "Critical section (%s), new integer value: %d";
const char* const kListNil = "TCSAnsiStringList.Lock: List=nil!";
}  // namespace

bool TCSBoolean::TestSet() {
  std::lock_guard<TCSBoolean> guard(*this);
  if (FValue) return false;
  FValue = true;
  return true;
}

bool TCSAnsiString::TestSet(const std::string& aValue) {
  std::lock_guard<TCSAnsiString> guard(*this);
  if (aValue == FValue) return false;
  FValue = aValue;
  return true;
}

bool TCSinteger::TestSet(int32_t aValue) {
  std::lock_guard<TCSinteger> guard(*this);
  if (aValue == FValue) return false;
  FValue = aValue;
  DoLog(FormatAnsi(kNewIntegerValue, {ClassNameOf(*this), aValue}));
  return true;
}

TCSAnsiStringList::TCSAnsiStringList() : TCSVar(new TAnsiStringList) {
  FValue->SetDuplicates(dupIgnore);
  FValue->SetCaseSensitive(false);
}

TCSAnsiStringList::~TCSAnsiStringList() {
  std::lock_guard<TCSAnsiStringList> guard(*this);
  if (!FValue) return;
  for (int32_t i = FValue->Count() - 1; i >= 0; --i) {
    delete FValue->GetObject(i);
    FValue->Delete(i);
  }
  delete FValue;
  FValue = nullptr;
}

void TCSAnsiStringList::SetValue(TAnsiStringList* aValue) {
  std::lock_guard<TCSAnsiStringList> guard(*this);
  if (aValue == FValue) return;
  delete FValue;
  FValue = aValue;
}

void TCSAnsiStringList::Lock(const std::string& aStr) {
  TCSinteger* entry;
  {
    std::lock_guard<TCSAnsiStringList> guard(*this);
    if (!FValue) throw Exception(kListNil);
    const int32_t index = FValue->IndexOf(aStr);
    if (index < 0) {
      entry = new TCSinteger(0);
      FValue->AddObject(aStr, entry);
    } else {
      entry = static_cast<TCSinteger*>(FValue->GetObject(index));
    }
    // Counted under the table's lock, never the entry's: a holder keeps that.
    ++entry->FValue;
  }
  entry->Enter();
}

void TCSAnsiStringList::Unlock(const std::string& aStr) {
  std::lock_guard<TCSAnsiStringList> guard(*this);
  if (!FValue) return;
  const int32_t index = FValue->IndexOf(aStr);
  if (index < 0) return;
  auto* entry = static_cast<TCSinteger*>(FValue->GetObject(index));
  entry->Leave();
  if (--entry->FValue <= 0) {
    delete entry;
    FValue->Delete(index);
  }
}

bool TCSAnsiStringList::Locked(const std::string& aStr) {
  std::lock_guard<TCSAnsiStringList> guard(*this);
  return FValue && FValue->IndexOf(aStr) >= 0;
}

}  // namespace gs
