/*
 * Answers the SMTP engine's questions about IMAP folders by handing them to the store's own
 * functions. ResolveIMAPFolder has to come first for a folder: it leaves its result in
 * Info.Resolved, from which GetIMAPFolderOwner and GetIMAPFolderRights work, and both return false
 * without it. InitializeIMAPSMTPCalls puts the one static object and the name decoder into
 * service; FinalizeIMAPSMTPCalls withdraws the decoder, and the object if it is still the one
 * served.
 */
#include "imap/IMAPSMTPCalls.h"

#include <memory>

#include "accounts/AccountUnitLookup.h"
#include "imap/IMAPACL.h"
#include "imap/IMAPFileName.h"
#include "imap/IMAPShared.h"
#include "imap/IMAPUnit.h"
#include "imap/MailboxInfo.h"
#include "imap/MailboxResolution.h"
#include "mailflow/MailFlowContentSecurity.h"
#include "platform/PathLayer.h"

namespace gs {

namespace {

// The base's destructor is protected, so an object of it can only be had through a derived class.
class TServedIMAPStore final : public TIMAPSMTPCalls {};
constinit TServedIMAPStore gCalls;

}  // namespace

std::string TIMAPSMTPCalls::NormalizeIMAPFolderName(const std::string& Folder, char Separator, bool ShowSpam) {
  std::string folder = Folder;
  // Converting comes before trimming so that a trailing backslash goes too: with '/' as separator,
  // "Work\Old\" becomes "Work/Old/" and then "Work/Old".
  ReplaceEachByte(folder, '\\', Separator);
  if (!folder.empty() && folder.back() == Separator) folder.pop_back();
  return gs::NormalizeIMAPFolderName(folder, Separator, ShowSpam);
}

std::string TIMAPSMTPCalls::MakeIMAPFileName(const std::string& Folder, bool UseGivenName, int32_t Flags,
                                             bool POP3, bool NoCreateFolder) {
  return gs::MakeIMAPFileName(Folder, UseGivenName, Flags, POP3, NoCreateFolder);
}

bool TIMAPSMTPCalls::ResolveIMAPFolder(const TUserSetting& Setting, const std::string& Address,
                                       const std::string& Folder, TGeneralMailboxInfo& Info) {
  using IMAPStoreRecords::TSharingType;
  auto resolved = std::make_shared<TMailboxInfo>();
  // Cleared before resolving, so a failure leaves no earlier resolution behind for the owner and
  // rights calls to use.
  Info = TGeneralMailboxInfo();
  Info.Folder = Folder;
  if (!ResolveGeneralMailboxInfo(Setting, Address, Folder, resolved->General)) return false;
  switch (resolved->General.SharingType) {
    case TSharingType::NoSharing: Info.SharingType = gs::TSharingType::NoSharing; break;
    case TSharingType::PublicSharing: Info.SharingType = gs::TSharingType::Public; break;
    // Covers VirtualReadOnlyFolder too, which the engine thus sees as Shared although
    // GetIMAPFolderOwner treats it like an unshared folder.
    default: Info.SharingType = gs::TSharingType::Shared; break;
  }
  Info.Resolved = std::move(resolved);
  return true;
}

bool TIMAPSMTPCalls::GetIMAPFolderOwner(TGeneralMailboxInfo& Info, TUserSetting& Owner) {
  if (!Info.Resolved) return false;
  // A reference into the shared object, so the specific part filled here is also seen through
  // other copies of Info.
  TMailboxInfo& resolved = *Info.Resolved;
  if (!FillSpecificMailboxInfo(resolved.General, resolved.Specific)) return false;
  Info.Path = resolved.Specific.FullFolderPath;
  if (resolved.General.SharingType == IMAPStoreRecords::TSharingType::NoSharing ||
      resolved.General.SharingType == IMAPStoreRecords::TSharingType::VirtualReadOnlyFolder) {
    Owner = resolved.General.FUser;
    return true;
  }
  return GetAccountSetting(resolved.General.OwnerEmail, Owner);
}

bool TIMAPSMTPCalls::GetIMAPFolderRights(const TGeneralMailboxInfo& Info, std::string& Rights,
                                         const std::string& Address, const std::string& Domain) {
  Rights.clear();
  if (!Info.Resolved) return false;
  return GetMailboxRights(*Info.Resolved, Rights, Address, Domain, true);
}

void InitializeIMAPSMTPCalls() {
  SetSMTPIMAPStore(&gCalls);
  ServeMailFlowIMAPNames(DecodeIMAPUTF7);
}

void FinalizeIMAPSMTPCalls() {
  ServeMailFlowIMAPNames(nullptr);
  // Only this unit's own serving is undone (a test may serve another).
  if (&SMTPIMAPStore() == &gCalls) SetSMTPIMAPStore(nullptr);
}

}  // namespace gs
