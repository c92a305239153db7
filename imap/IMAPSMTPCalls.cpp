#include "imap/IMAPSMTPCalls.h"

#include "imap/IMAPFileName.h"
#include "imap/IMAPShared.h"
#include "platform/PathLayer.h"

namespace gs {

namespace {

class TServedIMAPStore final : public TIMAPSMTPCalls {};
constinit TServedIMAPStore gCalls;

}  // namespace

std::string TIMAPSMTPCalls::NormalizeIMAPFolderName(const std::string& Folder, char Separator, bool ShowSpam) {
  std::string folder = Folder;
  ReplaceEachByte(folder, '\\', Separator);
  if (!folder.empty() && folder.back() == Separator) folder.pop_back();
  return gs::NormalizeIMAPFolderName(folder, Separator, ShowSpam);
}

std::string TIMAPSMTPCalls::MakeIMAPFileName(const std::string& Folder, bool UseGivenName, int32_t Flags,
                                             bool POP3, bool NoCreateFolder) {
  return gs::MakeIMAPFileName(Folder, UseGivenName, Flags, POP3, NoCreateFolder);
}

void InitializeIMAPSMTPCalls() { SetSMTPIMAPStore(&gCalls); }

void FinalizeIMAPSMTPCalls() {
  // Only this unit's own serving is undone (a test may serve another).
  if (&SMTPIMAPStore() == &gCalls) SetSMTPIMAPStore(nullptr);
}

}  // namespace gs
