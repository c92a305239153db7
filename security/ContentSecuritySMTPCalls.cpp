#include "security/ContentSecuritySMTPCalls.h"

#include "mime/MimeUnitAddress.h"
#include "security/AntiSpamUnit.h"
#include "security/CatalogItemReader.h"
#include "security/ContentFilterActions.h"
#include "security/ContentFilterConditions.h"
#include "security/ContentFilterRun.h"
#include "security/ContentFilterUnit.h"
#include "security/ContentFilterUnitFiles.h"
#include "security/ContentSecuritySettings.h"
#include "security/DomainKeysUnit.h"
#include "security/SPFSRSUnit.h"
#include "security/SystemVariableUnit.h"
#include "smtp/SMTPUnit.h"

namespace gs {

namespace {

class TServedCalls final : public TContentSecuritySMTPCalls {};
constinit TServedCalls gCalls;

}  // namespace

bool TContentSecuritySMTPCalls::DKIMSignMessageFile(TSMTPConnection& Connection) {
  return gs::DKIMSignMessageFile(Connection.FileName);
}

std::string TContentSecuritySMTPCalls::SRSEncodeAddress(const std::string& Secret, const std::string& Address,
                                                        const std::string& Domain) {
  // The null sender of a bounce stays null.
  if (ExtractAddress(Address, true).empty()) return Address;
  return SRSForward(Secret, Address, Domain);
}

std::string TContentSecuritySMTPCalls::SRSReverseAddress(const std::string& Address) {
  if (!IsSRSAddress(Address)) return std::string();
  return SRSVerifiedReverse(SMTPEngineSettings().SRSSecret, Address, ContentSecuritySettings().SRSMaxAgeDays,
                            SRSToday());
}

bool TContentSecuritySMTPCalls::ReadCatalogItem(const std::string& Element, TCatalogItem& Item) {
  return gs::ReadCatalogItem(Element, Item);
}

bool TContentSecuritySMTPCalls::BATVOriginalAddress(const std::string& Address, std::string& Original) {
  return gs::BATVOriginalAddress(Address, Original);
}

std::string TContentSecuritySMTPCalls::ExpandVariables(TSMTPConnection& Connection, const std::string& Text,
                                                       bool NoExternal, bool UrlEncode) {
  return gs::ExpandVariables(Connection, Text, NoExternal, UrlEncode);
}

std::string TContentSecuritySMTPCalls::ExpandAccountVariables(TSMTPConnection& Connection,
                                                              const TUserSetting& Account, const std::string& Text) {
  return gs::ExpandAccountVariables(Connection, Account, Text, true);
}

std::string TContentSecuritySMTPCalls::ExpandURLVariable(TSMTPConnection& Connection, const std::string& Token,
                                                         int32_t Flag) {
  return gs::ExpandVariables(Connection, Token, Flag != 0, false);
}

std::string TContentSecuritySMTPCalls::WriteComposedHeaders(TSMTPConnection& New, const std::string& BodySource,
                                                            bool BodyIsFile, TSMTPConnection* Connection,
                                                            const std::string& From, const std::string& To,
                                                            const std::string& Subject) {
  TComposedMessage message;
  message.From = From;
  message.To = To;
  message.Subject = Subject;
  message.WithReceived = false;
  // A body the engine composes is the administrator's or the account's own
  // text, never a received message: its "$$exec" may run.
  return gs::WriteComposedHeaders(New, BodySource, BodyIsFile, Connection, message);
}

bool TContentSecuritySMTPCalls::RecipientAntispamEnabled(const std::string& Address) {
  return gs::RecipientAntispamEnabled(Address, nullptr, true);
}

bool TContentSecuritySMTPCalls::IsAntispamForRecipient(const std::string& Address) {
  return gs::IsAntispamForRecipient(Address, nullptr, true);
}

std::string TContentSecuritySMTPCalls::ChallengeResponseAddress(const std::string& Address) {
  std::string owner;
  QuarantineOwner(owner, Address, nullptr, true);
  return owner;
}

std::string TContentSecuritySMTPCalls::ProcessSubjectChange(TSMTPConnection& Connection) {
  std::string copy;
  TagSpamSubject(Connection, copy, 0);
  return copy;
}

void TContentSecuritySMTPCalls::RecheckRecipientSpam(TSMTPConnection& Connection, bool Negative) {
  ApplySpamThresholds(Connection, true, Negative);
}

bool TContentSecuritySMTPCalls::IsAntispamApplicable(TSMTPConnection& Connection, const TUserSetting& Account,
                                                     bool AllRecipients, bool UseLastRecipient) {
  return AnyRecipientAntispamEnabled(Connection, &Account, AllRecipients, UseLastRecipient);
}

bool TContentSecuritySMTPCalls::MatchHeaderCondition(TSMTPConnection& Connection, THeaderType HeaderType,
                                                     TContainType ContainType, const std::string& Contain) {
  TContentFilterCondition condition;
  condition.Expression = sreHeader;
  condition.HeaderType = HeaderType;
  condition.ContainType = ContainType;
  condition.Contain = Contain;
  TContentFilterConditions conditions{condition};
  TContentFilterRecord record;
  const bool result = MatchContentFilterConditions(Connection, conditions, record);
  FreeContentFilterRecord(record);
  return result;
}

bool TContentSecuritySMTPCalls::MatchContentFilterFile(TSMTPConnection& Connection, const std::string& FileName,
                                                       bool& Loaded) {
  TContentFilters filters;
  Loaded = LoadContentFiltersFile(FileName, filters, false) && !filters.empty();
  if (!Loaded) return false;
  TContentFilterRecord record;
  const bool result = MatchContentFilterConditions(Connection, filters.front().Conditions, record);
  FreeContentFilterRecord(record);
  return result;
}

int32_t TContentSecuritySMTPCalls::ParseFolderSpec(std::string& Spec, TUserSetting& Setting) {
  return GetFolderSpecKind(Spec, Setting);
}

bool TContentSecuritySMTPCalls::RunExternalFilter(TSMTPConnection& Connection, TExternalFilterType Kind,
                                                  const std::string& Target) {
  return gs::RunExternalFilter(Connection, Kind, Target);
}

int32_t TContentSecuritySMTPCalls::RunContentFilters(TSMTPConnection& Connection) {
  TContentFilterInstance rules;
  std::string response;
  bool useResponse = false;
  return gs::RunContentFilters(Connection, response, useResponse, rules.Filters(), nullptr, nullptr, nullptr, 0);
}

void TContentSecuritySMTPCalls::ApplyEditHeaders(TSMTPConnection& Connection, const std::string& Edits,
                                                 bool DeletePrevious) {
  gs::ApplyEditHeaders(Connection, Edits, DeletePrevious);
}

void InitializeContentSecuritySMTPCalls() { SetSMTPContentSecurity(&gCalls); }

void FinalizeContentSecuritySMTPCalls() { SetSMTPContentSecurity(nullptr); }

}  // namespace gs
