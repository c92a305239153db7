// The IMAP store's side of the account saves (accounts/AccountUnitSave.h):
// a group account's shared folder becomes, or stops being, a group shared
// mailbox. A layer over the calls served before it, which keep every other
// slot; served from this unit's start-up to its finalisation.
#pragma once

#include "accounts/AccountUnitSave.h"

namespace gs {

class TIMAPAccountSaveCalls : public IAccountSaveCalls {
public:
  constexpr TIMAPAccountSaveCalls() = default;
  void Install();
  // Gives back the calls served before, unless another layer was served
  // over this one since, which then stays.
  void Remove();

  bool ChangeDirectoryPassword(const std::string& domain, const std::string& address,
                               const std::string& password) override;
  bool ChangeLibraryPassword(const std::string& address, const std::string& authModeValue,
                             const std::string& password) override;
  bool IsDirectoryDomain(const std::string& domain) override;
  void SyncAccountToDirectory(const TUserSetting& oldAccount, const TUserSetting& newAccount,
                              const std::string& domain, bool update) override;
  void AccountChanged(const std::string& domain, const std::string& alias, TAccountChangeType change) override;
  void RenameRSSUser(const std::string& oldAddress, const std::string& newAddress) override;
  bool RenameSendersOwner(const std::string& oldAddress, const std::string& newAddress) override;
  // SetSharedMailbox of the group and its shared name.
  void SetSharedGroupFolder(const std::string& address, const std::string& folder, bool remove) override;
  bool ConvertMailboxFolders(const std::string& mailboxPath, bool wasIMAP, bool check) override;
  bool CallControlCommand(const std::string& command, const std::string& a1, const std::string& a2) override;

protected:
  ~TIMAPAccountSaveCalls() = default;

private:
  IAccountSaveCalls& Below();
  IAccountSaveCalls* FBelow = nullptr;
};

void InitializeIMAPAccountCalls();
void FinalizeIMAPAccountCalls();

}  // namespace gs
