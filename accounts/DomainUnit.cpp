#include "accounts/DomainUnit.h"

#include <unordered_map>

#include "Components/Lib/StringUnitTrim.h"
#include "runtime/CommandUnit.h"

namespace gs {

namespace {

constexpr int kDomainsThreadLock = 7;
constexpr int kListThreadLock = 0;

struct TDomainList {
  std::vector<TDomainEntry> Entries;  // the room; the first Count are used
  int32_t Count = 0;
  std::unordered_map<std::string, int32_t> Index;  // lower-case name -> index + 1
};

TDomainList* gList = nullptr;

void RebuildIndex() {
  gList->Index.clear();
  for (int32_t i = 0; i < gList->Count; ++i) gList->Index.emplace(DomainEntryName(gList->Entries[i]), i + 1);
}

void InstallDomainList(const std::vector<TDomainEntry>& entries) {
  TThreadLockGuard domains(kDomainsThreadLock, "DomainUnit_Install");
  TThreadLockGuard list(kListThreadLock, "DomainUnit_Install");
  if (!gList) return;
  gList->Entries = entries;
  for (TDomainEntry& e : gList->Entries) e = MakeDomainEntry(LowerCaseAscii(DomainEntryName(e)), DomainEntryHasIP(e));
  gList->Count = static_cast<int32_t>(entries.size());
  RebuildIndex();
}

}  // namespace

void ClearDomainList() {
  TThreadLockGuard list(kListThreadLock, "DomainUnit_Clear");
  if (!gList) return;
  gList->Entries.clear();
  gList->Index.clear();
  gList->Count = 0;
}

void AddDomainToList(const std::string& name, int32_t growth) {
  TThreadLockGuard domains(kDomainsThreadLock, "DomainUnit_Add");
  TThreadLockGuard list(kListThreadLock, "DomainUnit_Add");
  if (!gList) return;
  if (gList->Count >= static_cast<int32_t>(gList->Entries.size()) && growth > 0)
    gList->Entries.resize(gList->Entries.size() + static_cast<size_t>(growth), TDomainEntry{});
  if (name.empty() || gList->Count >= static_cast<int32_t>(gList->Entries.size())) return;
  const std::string lower = LowerCaseAscii(name);
  gList->Entries[gList->Count] = MakeDomainEntry(lower, false);
  gList->Index.emplace(DomainEntryName(gList->Entries[gList->Count]), gList->Count + 1);
  ++gList->Count;
}

void SetDomainIPFlag(int32_t index, bool flag) {
  TThreadLockGuard list(kListThreadLock, "DomainUnit_Flag");
  if (gList && index >= 0 && index < gList->Count) gList->Entries[index][kDomainEntryFlagByte] = flag ? 1 : 0;
}

void SetDomainListName(int32_t index, const std::string& name, bool keepHash) {
  TThreadLockGuard domains(kDomainsThreadLock, "DomainUnit_Name");
  if (!gList || index < 0 || index >= gList->Count) return;
  gList->Entries[index] = MakeDomainEntry(LowerCaseAscii(name), DomainEntryHasIP(gList->Entries[index]));
  if (!keepHash) RebuildIndex();
}

std::string DomainByIndex(int32_t index) {
  TThreadLockGuard list(kListThreadLock, "DomainUnit_ByIndex");
  if (!gList || index < 0 || index >= static_cast<int32_t>(gList->Entries.size())) return {};
  return DomainEntryName(gList->Entries[index]);
}

bool DomainHasIP(int32_t index) {
  TThreadLockGuard list(kListThreadLock, "DomainUnit_HasIP");
  return gList && index >= 0 && index < gList->Count && DomainEntryHasIP(gList->Entries[index]);
}

int32_t GetDomainCount() {
  TThreadLockGuard list(kListThreadLock, "DomainUnit_Count");
  return gList ? gList->Count : 0;
}

int32_t GetDomainIndex(const std::string& name) {
  TThreadLockGuard domains(kDomainsThreadLock, "DomainUnit_Index");
  if (!gList) return -1;
  const auto it = gList->Index.find(LowerCaseAscii(name));
  return it == gList->Index.end() ? -1 : it->second - 1;
}

std::vector<TDomainEntry> DomainListEntries() {
  TThreadLockGuard list(kListThreadLock, "DomainUnit_Entries");
  if (!gList) return {};
  return std::vector<TDomainEntry>(gList->Entries.begin(), gList->Entries.begin() + gList->Count);
}

void InitializeDomainUnit() {
  if (!gList) gList = new TDomainList;
  AccountsDBHooks().InstallDomainList = InstallDomainList;
}

void FinalizeDomainUnit() {
  AccountsDBHooks().InstallDomainList = DefaultAccountsDBHooks().InstallDomainList;
  delete gList;
  gList = nullptr;
}

}  // namespace gs
