// What synchronisation answers for the account saves
// (accounts/AccountUnitSave.h): whether a domain is one of the
// directory-synchronised domains of "syncad.dat", and password changes
// written into the directory. A layer over the calls
// served before it, which keep every other slot; served from this unit's
// start-up to its finalisation.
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

protected:
  ~TSyncAccountSaveCalls() = default;
};

void InitializeSyncAccountSaveCalls();
void FinalizeSyncAccountSaveCalls();

}  // namespace gs
