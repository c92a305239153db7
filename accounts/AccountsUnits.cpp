#include "accounts/AccountsUnits.h"

#include "accounts/AccountCacheStamps.h"
#include "accounts/AccountUnitCore.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/LimitNotifications.h"
#include "accounts/SettingsStore.h"
#include "accounts/UserAccess.h"
#include "accounts/WelcomeMessages.h"
#include "accounts/dircache/DirectoryCacheCore.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // The account caches' settings, published later by the settings loader.
    {"AccountCacheStamps", [] {}, FinalizeAccountCacheSettings},
    // The stored password cipher and the hooks of the accounts rows.
    {"AccountUnit", InitializeAccountUnit, FinalizeAccountUnit},
    // The served domains' list, which the database loader fills.
    {"DomainUnit", InitializeDomainUnit, FinalizeDomainUnit},
    // The settings save's source (record, domain list, change log).
    {"SettingsStore", InitializeSettingsStore, FinalizeSettingsStore},
    // The mailbox directory cache's one object and its settings snapshot.
    {"DirectoryCache", InitializeDirectoryCache, FinalizeDirectoryCache},
    // The access-time writer, whose thread stores into the directory cache:
    // it stops, storing what it holds, before the cache goes.
    {"UserAccess", InitializeUserAccess, FinalizeUserAccess},
    // The send-out limit notices' manager.
    {"LimitNotifications", InitializeLimitNotifications, FinalizeLimitNotifications},
    // The welcome-message manager.
    {"WelcomeMessages", InitializeWelcomeMessages, FinalizeWelcomeMessages},
};

}  // namespace

TUnitList AccountsUnits() { return kUnits; }

}  // namespace gs
