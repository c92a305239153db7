#include "imap/IMAPAccountCalls.h"

#include "imap/SharedMailboxes.h"

namespace gs {

namespace {

// The defaults of the seam, for a layer installed over none.
class TSaveDefaults final : public IAccountSaveCalls {};
constinit TSaveDefaults gDefaults;

class TServedSaveCalls final : public TIMAPAccountSaveCalls {};
constinit TServedSaveCalls gSaveCalls;

}  // namespace

void TIMAPAccountSaveCalls::Install() { FBelow = SetAccountSaveCalls(this); }

void TIMAPAccountSaveCalls::Remove() {
  if (&AccountSaveCalls() == this) SetAccountSaveCalls(FBelow);
  FBelow = nullptr;
}

IAccountSaveCalls& TIMAPAccountSaveCalls::Below() { return FBelow ? *FBelow : gDefaults; }

bool TIMAPAccountSaveCalls::ChangeDirectoryPassword(const std::string& domain, const std::string& address,
                                                    const std::string& password) {
  return Below().ChangeDirectoryPassword(domain, address, password);
}
bool TIMAPAccountSaveCalls::ChangeLibraryPassword(const std::string& address, const std::string& authModeValue,
                                                  const std::string& password) {
  return Below().ChangeLibraryPassword(address, authModeValue, password);
}
bool TIMAPAccountSaveCalls::IsDirectoryDomain(const std::string& domain) { return Below().IsDirectoryDomain(domain); }
void TIMAPAccountSaveCalls::SyncAccountToDirectory(const TUserSetting& oldAccount, const TUserSetting& newAccount,
                                                   const std::string& domain, bool update) {
  Below().SyncAccountToDirectory(oldAccount, newAccount, domain, update);
}
void TIMAPAccountSaveCalls::AccountChanged(const std::string& domain, const std::string& alias,
                                           TAccountChangeType change) {
  Below().AccountChanged(domain, alias, change);
}
void TIMAPAccountSaveCalls::RenameRSSUser(const std::string& oldAddress, const std::string& newAddress) {
  Below().RenameRSSUser(oldAddress, newAddress);
}
bool TIMAPAccountSaveCalls::RenameSendersOwner(const std::string& oldAddress, const std::string& newAddress) {
  return Below().RenameSendersOwner(oldAddress, newAddress);
}
void TIMAPAccountSaveCalls::SetSharedGroupFolder(const std::string& address, const std::string& folder,
                                                 bool remove) {
  SetSharedMailbox(address, folder, remove);
}
bool TIMAPAccountSaveCalls::ConvertMailboxFolders(const std::string& mailboxPath, bool wasIMAP, bool check) {
  return Below().ConvertMailboxFolders(mailboxPath, wasIMAP, check);
}
bool TIMAPAccountSaveCalls::CallControlCommand(const std::string& command, const std::string& a1,
                                               const std::string& a2) {
  return Below().CallControlCommand(command, a1, a2);
}

void InitializeIMAPAccountCalls() { gSaveCalls.Install(); }

void FinalizeIMAPAccountCalls() { gSaveCalls.Remove(); }

}  // namespace gs
