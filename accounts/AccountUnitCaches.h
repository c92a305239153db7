// Part of unit AccountUnit; include AccountUnit.h.
// The process's two account caches, the account list cache
// (AccountUnitListCache.h) and the simple account cache
// (SimpleAccountCache.h), made by the unit's start-up and served to the
// walks, lookups and logins as the one IAccountListCache
// (AccountUnitStore.h), and to the domain records' reads. Both are skipped
// while DisableAccountCaches is on.
#pragma once

namespace gs {

class TAccountListCache;
class TSimpleAccountCache;

// The process's caches; nullptr outside the unit's life.
TAccountListCache* ProcessAccountListCache();
TSimpleAccountCache* ProcessSimpleAccountCache();

// Makes both caches and serves them; the finalisation takes them back and
// frees them.
void InitializeAccountCaches();
void FinalizeAccountCaches();

}  // namespace gs
