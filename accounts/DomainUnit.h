// Unit DomainUnit: the process's list of served domains (96-byte entries,
// the primary domain at index 0) and the name index over it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/AccountsDBHooks.h"

namespace gs {

// Empties the list (under thread lock 0).
void ClearDomainList();
// Grows the room by growth entries when the list is full and, for a non-empty
// name, appends it lower-cased and indexes it (under thread locks 7 and 0).
void AddDomainToList(const std::string& name, int32_t growth);
// Sets the has-IP flag of a used entry.
void SetDomainIPFlag(int32_t index, bool flag);
// Replaces a used entry's name (lower-cased); the index is rebuilt unless
// keepHash is set.
void SetDomainListName(int32_t index, const std::string& name, bool keepHash);
// The entry's name; empty out of range.
std::string DomainByIndex(int32_t index);
bool DomainHasIP(int32_t index);
int32_t GetDomainCount();
// The index of a served domain (any case), -1 when it is not served.
int32_t GetDomainIndex(const std::string& name);
// The whole list, as the settings save writes it.
std::vector<TDomainEntry> DomainListEntries();

void InitializeDomainUnit();
void FinalizeDomainUnit();

}  // namespace gs
