/*
 * Passes two events of an account save on to the IMAP store: shared group folders and renamed RSS
 * users. The calls take effect between InitializeIMAPAccountCalls and FinalizeIMAPAccountCalls.
 */
#include "imap/IMAPAccountCalls.h"

#include "imap/RSSUnit.h"
#include "imap/SharedMailboxes.h"

namespace gs {

namespace {

// The base's destructor is protected, so a static object needs this derived class.
class TServedSaveCalls final : public TIMAPAccountSaveCalls {};
constinit TServedSaveCalls gSaveCalls;

}  // namespace

void TIMAPAccountSaveCalls::SetSharedGroupFolder(const std::string& address, const std::string& folder,
                                                 bool remove) {
  SetSharedMailbox(address, folder, remove);
}

void TIMAPAccountSaveCalls::RenameRSSUser(const std::string& oldAddress, const std::string& newAddress) {
  TRSSManagement::UserDomainAction(oldAddress, newAddress, rssRenameUser);
}

void InitializeIMAPAccountCalls() { gSaveCalls.Install(); }

void FinalizeIMAPAccountCalls() { gSaveCalls.Remove(); }

}  // namespace gs
