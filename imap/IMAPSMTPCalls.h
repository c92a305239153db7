// The IMAP store's side of the SMTP engine's ISMTPIMAPStore
// (smtp/SMTPUnitServices.h): served from this unit's start-up to its
// finalisation. Calls the store has not built yet keep the engine's
// built-in answers.
#pragma once

#include "smtp/SMTPUnitServices.h"

namespace gs {

class TIMAPSMTPCalls : public ISMTPIMAPStore {
public:
  constexpr TIMAPSMTPCalls() = default;
  // The folder tree's normalisation; a backslash counts as a separator too
  // and one trailing separator goes.
  std::string NormalizeIMAPFolderName(const std::string& Folder, char Separator, bool ShowSpam) override;
  // The store's message file names (imap/IMAPFileName.h); a given name is
  // kept.
  std::string MakeIMAPFileName(const std::string& Folder, bool UseGivenName, int32_t Flags, bool POP3,
                               bool NoCreateFolder) override;

protected:
  ~TIMAPSMTPCalls() = default;
};

void InitializeIMAPSMTPCalls();
void FinalizeIMAPSMTPCalls();

}  // namespace gs
