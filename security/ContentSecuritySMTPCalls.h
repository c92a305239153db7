// Content security's side of the SMTP engine's ISMTPContentSecurity
// (smtp/SMTPUnitServices.h): served from this unit's start-up to its
// finalisation. Calls not built here yet keep the engine's built-in answers.
#pragma once

#include "smtp/SMTPUnitServices.h"

namespace gs {

class TContentSecuritySMTPCalls : public ISMTPContentSecurity {
public:
  constexpr TContentSecuritySMTPCalls() = default;
  bool DKIMSignMessageFile(TSMTPConnection& Connection) override;
  std::string SRSEncodeAddress(const std::string& Secret, const std::string& Address,
                               const std::string& Domain) override;
  // Reversed only when the address carries our hash under the engine's SRS
  // secret and a day stamp within the SRS age setting.
  std::string SRSReverseAddress(const std::string& Address) override;
  bool ReadCatalogItem(const std::string& Element, TCatalogItem& Item) override;
  bool BATVOriginalAddress(const std::string& Address, std::string& Original) override;
  // The variable language of security/SystemVariableUnit.
  std::string ExpandVariables(TSMTPConnection& Connection, const std::string& Text, bool NoExternal,
                              bool UrlEncode) override;
  // Texts of local delivery (copy and forwarding targets): no files or
  // programs.
  std::string ExpandAccountVariables(TSMTPConnection& Connection, const TUserSetting& Account,
                                     const std::string& Text) override;
  std::string ExpandURLVariable(TSMTPConnection& Connection, const std::string& Token, int32_t Flag) override;
  // The engine writes its own Received header where it wants one.
  std::string WriteComposedHeaders(TSMTPConnection& New, const std::string& BodySource, bool BodyIsFile,
                                   TSMTPConnection* Connection, const std::string& From, const std::string& To,
                                   const std::string& Subject) override;
  // The antispam decision of security/AntiSpamUnit: applicability looked
  // up by address, the quarantine owner as the challenge-response address,
  // the tagged copy of a spam message, and the thresholds run again (an
  // outside score lowered the message's: the others are accepted).
  bool RecipientAntispamEnabled(const std::string& Address) override;
  bool IsAntispamForRecipient(const std::string& Address) override;
  std::string ChallengeResponseAddress(const std::string& Address) override;
  std::string ProcessSubjectChange(TSMTPConnection& Connection) override;
  void RecheckRecipientSpam(TSMTPConnection& Connection, bool Negative) override;
  bool IsAntispamApplicable(TSMTPConnection& Connection, const TUserSetting& Account, bool AllRecipients,
                            bool UseLastRecipient) override;

  // The content filter's conditions (security/ContentFilterConditions):
  // one header test on the message with a record of its own, the first
  // filter of a rule file, and the folder kinds.
  bool MatchHeaderCondition(TSMTPConnection& Connection, THeaderType HeaderType, TContainType ContainType,
                            const std::string& Contain) override;
  bool MatchContentFilterFile(TSMTPConnection& Connection, const std::string& FileName, bool& Loaded) override;
  int32_t ParseFolderSpec(std::string& Spec, TUserSetting& Setting) override;
  bool RunExternalFilter(TSMTPConnection& Connection, TExternalFilterType Kind, const std::string& Target) override;
  // The server-wide rule set, held for the whole run (a reload meanwhile
  // takes effect with the next message), and the header-edit lists.
  int32_t RunContentFilters(TSMTPConnection& Connection) override;
  void ApplyEditHeaders(TSMTPConnection& Connection, const std::string& Edits, bool DeletePrevious) override;

protected:
  ~TContentSecuritySMTPCalls() = default;
};

void InitializeContentSecuritySMTPCalls();
void FinalizeContentSecuritySMTPCalls();

}  // namespace gs
