/*
 * Passes the directory calls made around saving an account on to the LDAP synchronisation
 * functions. One static object is installed as the receiver at start and removed at shutdown.
 */
#include "sync/SyncAccountSaveCalls.h"

#include "sync/LDAPSyncAccounts.h"
#include "sync/LDAPSyncPassword.h"
#include "sync/LDAPSyncUnit.h"

namespace gs {

namespace {

class TServedSaveCalls final : public TSyncAccountSaveCalls {};
// Constant-initialised, so it is ready before any start-up code could install it.
constinit TServedSaveCalls gSaveCalls;

}  // namespace

bool TSyncAccountSaveCalls::IsDirectoryDomain(const std::string& domain) {
  TADDomain entry;
  // Zero is a valid position, so just a negative result means no entry.
  return FindADDomain(domain, entry) >= 0;
}

bool TSyncAccountSaveCalls::ChangeDirectoryPassword(const std::string& domain, const std::string& address,
                                                    const std::string& password) {
  return ChangeADPassword(domain, address, password);
}

void TSyncAccountSaveCalls::SyncAccountToDirectory(const TUserSetting& oldAccount, const TUserSetting& newAccount,
                                                   const std::string& domain, bool update) {
  SyncAccountToLDAP(oldAccount, newAccount, domain, update ? lstModify : lstAdd);
}

void InitializeSyncAccountSaveCalls() { gSaveCalls.Install(); }

void FinalizeSyncAccountSaveCalls() { gSaveCalls.Remove(); }

}  // namespace gs
