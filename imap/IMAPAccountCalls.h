// The IMAP store's side of the account saves (accounts/AccountUnitSave.h):
// a group account's shared folder becomes, or stops being, a group shared
// mailbox, and a renamed account keeps its RSS subscriptions. A layer over the calls served before it, which keep every other
// slot; served from this unit's start-up to its finalisation.
#pragma once

#include "accounts/AccountUnitSave.h"

namespace gs {

class TIMAPAccountSaveCalls : public TAccountSaveCallsLayer {
public:
  constexpr TIMAPAccountSaveCalls() = default;
  // SetSharedMailbox of the group and its shared name.
  void SetSharedGroupFolder(const std::string& address, const std::string& folder, bool remove) override;
  // The feed files' subscriptions of the old address move to the new one.
  void RenameRSSUser(const std::string& oldAddress, const std::string& newAddress) override;

protected:
  ~TIMAPAccountSaveCalls() = default;
};

void InitializeIMAPAccountCalls();
void FinalizeIMAPAccountCalls();

}  // namespace gs
