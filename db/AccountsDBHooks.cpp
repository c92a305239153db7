/*
 * Packs domain names into fixed-size records and holds one process-wide hook table. The table
 * starts as a copy of the defaults, and callers change it in place through the reference that
 * AccountsDBHooks returns.
 */
#include "db/AccountsDBHooks.h"
#include "Components/Lib/SeamRegistry.h"

#include <algorithm>
#include <cstring>

namespace gs {

namespace {

bool KeepPassword(std::string&, bool) { return true; }
void NoDomainList(const std::vector<TDomainEntry>&) {}

constexpr TAccountsDBHooks kDefaultHooks{KeepPassword, NoDomainList};
TAccountsDBHooks gHooks = kDefaultHooks;

}  // namespace

TDomainEntry MakeDomainEntry(const std::string& name, bool hasIP) {
  TDomainEntry entry{};
  // A 100-byte name is cut to 94 bytes, filling bytes 1 to 94 and leaving the flag byte untouched.
  const size_t length = std::min(name.size(), kDomainEntryFlagByte - 1);
  entry[0] = static_cast<uint8_t>(length);
  std::memcpy(entry.data() + 1, name.data(), length);
  entry[kDomainEntryFlagByte] = hasIP ? 1 : 0;
  return entry;
}

std::string DomainEntryName(const TDomainEntry& entry) {
  return std::string(DomainEntryView(entry));
}

TAccountsDBHooks& AccountsDBHooks() { return gHooks; }
const TAccountsDBHooks& DefaultAccountsDBHooks() { return kDefaultHooks; }

void NoteAccountsDBHooks() {
  NoteSeam("TAccountsDBHooks", gHooks.CryptAccountPassword != kDefaultHooks.CryptAccountPassword &&
                                   gHooks.InstallDomainList != kDefaultHooks.InstallDomainList);
}

}  // namespace gs
