// Services of the accounts subsystem that the accounts database rows need.
// The accounts subsystem sits above this one, so it fills these hooks at its
// unit start-up; until then the defaults keep the rows usable on their own:
// passwords pass unchanged, and a loaded domain list goes only to the
// caller's buffer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gs {

// One entry of the process's domain list: the name as a short string (length
// byte and up to 94 characters) and the has-IP flag in the last byte.
inline constexpr size_t kDomainEntrySize = 96;
inline constexpr size_t kDomainEntryFlagByte = 95;
using TDomainEntry = std::array<uint8_t, kDomainEntrySize>;
TDomainEntry MakeDomainEntry(const std::string& name, bool hasIP);
// The entry's name where it lies (the length byte capped below the flag byte).
inline std::string_view DomainEntryView(const TDomainEntry& entry) {
  return {reinterpret_cast<const char*>(entry.data() + 1), std::min<size_t>(entry[0], kDomainEntryFlagByte - 1)};
}
std::string DomainEntryName(const TDomainEntry& entry);
inline bool DomainEntryHasIP(const TDomainEntry& entry) { return entry[kDomainEntryFlagByte] != 0; }

struct TAccountsDBHooks {
  // Encode: a plain password becomes its stored form (when stored passwords
  // are encrypted); decode: a stored form becomes the plain password. False
  // when the password cannot be converted (too long for the stored form, a
  // stored form that cannot be deciphered): the value is then not to be
  // stored or used.
  bool (*CryptAccountPassword)(std::string& password, bool encode);
  // Replaces the process's domain list by these entries (primary first).
  void (*InstallDomainList)(const std::vector<TDomainEntry>& entries);
};

TAccountsDBHooks& AccountsDBHooks();
const TAccountsDBHooks& DefaultAccountsDBHooks();
// Notes the hooks served (for SEAMS.md) when every slot differs from its
// default; their fillers call it after each change.
void NoteAccountsDBHooks();

}  // namespace gs
