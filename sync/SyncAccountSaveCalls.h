// What synchronisation answers for the account saves
// (accounts/AccountUnitSave.h): whether a domain is one of the
// directory-synchronised domains of "syncad.dat", password changes written
// into the directory, and saved accounts published to the server's own
// directory. A layer over the calls served before it, which keep every other
// slot; served from this unit's start-up to its finalisation.
#pragma once

#include "accounts/AccountUnitSave.h"

namespace gs {

class TSyncAccountSaveCalls : public TAccountSaveCallsLayer {
public:
  constexpr TSyncAccountSaveCalls() = default;
  // Whether the directory domain table has an entry for the domain.
  bool IsDirectoryDomain(const std::string& domain) override;
  // The new password written into the address's entry in the domain's
  // directory (LDAPSyncPassword.h).
  bool ChangeDirectoryPassword(const std::string& domain, const std::string& address,
                               const std::string& password) override;
  // The saved user account published to the server's own directory
  // (LDAPSyncAccounts.h).
  void SyncAccountToDirectory(const TUserSetting& oldAccount, const TUserSetting& newAccount,
                              const std::string& domain, bool update) override;

protected:
  ~TSyncAccountSaveCalls() = default;
};

void InitializeSyncAccountSaveCalls();
void FinalizeSyncAccountSaveCalls();

}  // namespace gs
