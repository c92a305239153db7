/*
 * Gives the SMTP engine and the mail flow their way into the content-security code. Two stateless
 * static objects serve the calls: one for the SMTP engine, which mostly passes its arguments on to
 * free functions of the same or a similar name in gs, and one for the account rules. The account
 * rules use a matcher object that carries one index and one condition from test to test, and a
 * conversion that turns their items into content filters and saves them as a rule file. Nothing is
 * reachable through these objects until InitializeContentSecuritySMTPCalls has installed both.
 */
#include "security/ContentSecuritySMTPCalls.h"

#include <memory>

#include "mailflow/MailFlowContentSecurity.h"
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
// Constant-initialized, so it is ready before any dynamic initializer runs and its address can be
// handed out at any point of the start-up.
constinit TServedCalls gCalls;

}  // namespace

bool TContentSecuritySMTPCalls::DKIMSignMessageFile(TSMTPConnection& Connection) {
  return gs::DKIMSignMessageFile(Connection.FileName);
}

std::string TContentSecuritySMTPCalls::SRSEncodeAddress(const std::string& Secret, const std::string& Address,
                                                        const std::string& Domain) {
  // The null sender of a bounce stays null.
  if (ExtractAddress(Address, true).empty()) return Address;
  // Reached only when an address could be extracted; otherwise the text has gone back exactly as
  // given, so a "<>" is not turned into an empty string.
  return SRSForward(Secret, Address, Domain);
}

// Gives an empty string for an address that is not in SRS form. The secret is read from the
// engine's settings here, while SRSEncodeAddress takes it from its caller: both must be the same
// for an address to survive the round trip. The age limit is counted in days up to SRSToday.
std::string TContentSecuritySMTPCalls::SRSReverseAddress(const std::string& Address) {
  if (!IsSRSAddress(Address)) return std::string();
  return SRSVerifiedReverse(SMTPEngineSettings().SRSSecret, Address, ContentSecuritySettings().SRSMaxAgeDays,
                            SRSToday());
}

bool TContentSecuritySMTPCalls::ReadCatalogItem(const std::string& Element, TCatalogItem& Item) {
  // The gs:: is needed: inside the member the bare name finds the member itself, which takes the
  // same arguments and would call itself without end. BATVOriginalAddress below has the same need.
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
  // A Flag other than 0, negative ones included, becomes NoExternal; UrlEncode is false whatever
  // the caller asks.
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
  // The answer is taken from the text alone and the call's own result is dropped, so an owner that
  // is not filled in comes back as an empty string.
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
  // Fields not set here keep their defaults: no negation, no brackets and StringAttrib 0, so none
  // of the sa* bits is on.
  TContentFilterCondition condition;
  condition.Expression = sreHeader;
  condition.HeaderType = HeaderType;
  condition.ContainType = ContainType;
  condition.Contain = Contain;
  TContentFilterConditions conditions{condition};
  TContentFilterRecord record;
  const bool result = MatchContentFilterConditions(Connection, conditions, record);
  // The result is held in a variable because the record has to be released after the match and
  // before returning; a new return placed above this line would skip the release.
  FreeContentFilterRecord(record);
  return result;
}

// Tests the conditions of the first filter in the file and no others: with three filters, the
// second and third have no say. Its Active flag is not looked at here and its actions are not run.
// False can mean either no match or no usable file, and Loaded tells the two apart.
bool TContentSecuritySMTPCalls::MatchContentFilterFile(TSMTPConnection& Connection, const std::string& FileName,
                                                       bool& Loaded) {
  TContentFilters filters;
  // WithSystem is false so that the system file's filters cannot stand in for a missing file. The
  // test for an empty list guards the front() below.
  Loaded = LoadContentFiltersFile(FileName, filters, false) && !filters.empty();
  if (!Loaded) return false;
  TContentFilterRecord record;
  const bool result = MatchContentFilterConditions(Connection, filters.front().Conditions, record);
  FreeContentFilterRecord(record);
  return result;
}

int32_t TContentSecuritySMTPCalls::ParseFolderSpec(std::string& Folder, TUserSetting& Setting) {
  return GetFolderSpecKind(Folder, Setting);
}

bool TContentSecuritySMTPCalls::RunExternalFilter(TSMTPConnection& Connection, TExternalFilterType Kind,
                                                  const std::string& Target) {
  return gs::RunExternalFilter(Connection, Kind, Target);
}

int32_t TContentSecuritySMTPCalls::RunContentFilters(TSMTPConnection& Connection) {
  TContentFilterInstance rules;
  // Both are local and end with this call: the caller gets the number returned, not the response
  // text or its flag.
  std::string response;
  bool useResponse = false;
  return gs::RunContentFilters(Connection, response, useResponse, rules.Filters(), nullptr, nullptr, nullptr, 0);
}

void TContentSecuritySMTPCalls::ApplyEditHeaders(TSMTPConnection& Connection, const std::string& Edits,
                                                 bool DeletePrevious) {
  gs::ApplyEditHeaders(Connection, Edits, DeletePrevious);
}

// ---- the account rules' calls ----------------------------------------------------------------

namespace {

// One rules pass's content-filter record: the index the pass's own tests
// fill (Bypass, so the preparation keeps them), and one condition reused for
// each test.
class TRuleConditionMatcher final : public IRuleConditionMatcher {
public:
  // The expression is set once, as MatchCondition does not touch it; each test made through this
  // matcher is a header test.
  TRuleConditionMatcher() { FCondition.Expression = sreHeader; }
  ~TRuleConditionMatcher() override { FreeContentFilterRecord(FRecord); }

  // Call this for each test of the pass, then PrepareIndex once, then MatchCondition. Entries are
  // appended to one text, and the two flags are only ever set: an htBody entry followed by an
  // htFrom entry leaves IsBody true.
  void AddIndexEntry(THeaderType HeaderType, TContainType ContainType, const std::string& Value,
                     uint8_t Flags) override {
    FRecord.Bypass = true;
    FRecord.Filters += ConditionIndexEntry(HeaderType, ContainType, Value, Flags);
    if (HeaderType == htAttachment || HeaderType == htHasAttachment) FRecord.IsAttachment = true;
    if (HeaderType == htBody || HeaderType == htBodyA) FRecord.IsBody = true;
  }
  void PrepareIndex(TSMTPConnection& Connection) override {
    FRecord.Bypass = true;
    // With no entries added there is nothing to prepare, and MatchCondition then works on the
    // record as it stands.
    if (!FRecord.Filters.empty()) PrepareContentFilterRecord(Connection, FRecord);
  }
  // Overwrites the four fields that vary and tests against the shared record, so what an earlier
  // test left in the record is there for the next. Because both members are reused, one matcher
  // must not serve two threads at once.
  bool MatchCondition(TSMTPConnection& Connection, THeaderType HeaderType, TContainType ContainType,
                      const std::string& Value, uint8_t Flags, int32_t RecipientIndex) override {
    FCondition.HeaderType = HeaderType;
    FCondition.ContainType = ContainType;
    FCondition.Contain = Value;
    FCondition.StringAttrib = Flags;
    return MatchContentFilterCondition(Connection, FCondition, FRecord, RecipientIndex);
  }

private:
  TContentFilterRecord FRecord;
  TContentFilterCondition FCondition;
};

TContentExpression ContentExpressionOf(TRuleConditionKind Kind) {
  // Without a default, a compiler that checks switches over enumerations can point out a kind
  // added later. Until it is mapped here, such a kind falls through to sreHeader and would be
  // tested as a header condition.
  switch (Kind) {
    case rckMessageSize: return sreMessageSize;
    case rckSpamScore: return sreSpamScore;
    case rckSenderRecipient: return sreSenderRecipient;
    case rckTime: return sreTime;
    case rckRBL: return sreRBL;
    case rckHeader: break;
  }
  return sreHeader;
}

// Copies field by field; what is not assigned keeps the default of the filter model, such as
// ReadOnly false and both bracket counts 0. A field added to the rules has to be added here too,
// or it is silently lost when they are saved. For example, rckMessageSize with MessageSizeSmaller
// true and MessageSize 1000 becomes sreMessageSize, "less than 1000".
TContentFilterItem ContentFilterOf(const TRuleFilterItem& r) {
  TContentFilterItem item;
  item.Active = r.Active;
  item.Title = r.Title;
  item.ContentID = r.ContentID;
  for (const TRuleFilterCondition& rc : r.Conditions) {
    // The reference holds only until the next emplace_back, which may move the elements; it is
    // renewed on each turn of the loop.
    TContentFilterCondition& c = item.Conditions.emplace_back();
    c.OperatorAnd = rc.OperatorAnd;
    c.LogicalNot = rc.LogicalNot;
    c.Expression = ContentExpressionOf(rc.Expression);
    c.HeaderType = rc.HeaderType;
    c.ContainType = rc.ContainType;
    c.Contain = rc.Contain;
    c.StringAttrib = rc.StringAttrib;
    c.MessageSizeSmaller = rc.MessageSizeSmaller;
    c.MessageSize = rc.MessageSize;
    c.Value = rc.Value;
  }
  TContentFilterActions& a = item.Action;
  a.Accept = r.Accept;
  a.Delete = r.Delete;
  a.Reject = r.Reject;
  a.Spam = r.Spam;
  a.NextFilter = r.NextFilter;
  a.Encrypt = r.Encrypt;
  a.Priority = r.Priority;
  a.MessageFlags = r.MessageFlags;
  a.EditHeader = r.EditHeader;
  a.EditHeaders = r.EditHeaders;
  a.ForwardMessageTo = r.ForwardMessageTo;
  a.SendMessage = r.SendMessage;
  a.SendMessageFrom = r.SendMessageFrom;
  a.SendMessageTo = r.SendMessageTo;
  a.SendMessageSubject = r.SendMessageSubject;
  a.SendMessageMsg = r.SendMessageMsg;
  a.Folder = r.Folder;
  a.FolderText = r.FolderText;
  a.CopyToFolder = r.CopyToFolder;
  a.CopyToFolderText = r.CopyToFolderText;
  return item;
}

// The content filter's part of the mail flow's calls: the rules' matcher,
// their folder names and their conversion's rule file.
class TRulesContentSecurity final : public TMailFlowContentSecurityLayer {
public:
  // The constexpr constructor is what lets gRulesCalls below be constinit.
  constexpr TRulesContentSecurity() = default;
  std::string ExpandFolderName(TSMTPConnection& Connection, const std::string& Text, bool& Refused) override {
    return ExpandNameVariables(Connection, Text, Refused);
  }
  std::unique_ptr<IRuleConditionMatcher> NewRuleConditionMatcher() override {
    // A new matcher for each request, owned by the caller: destroying it releases its record, so
    // index entries do not leak from one pass into another.
    return std::make_unique<TRuleConditionMatcher>();
  }
  // Keeps the order of Items, which is the order of evaluation. An empty list is not a special
  // case: it is saved as well, and a rule set without filters makes LoadContentFiltersFile answer
  // False when read alone.
  bool SaveRuleFiltersFile(const std::string& FileName, const std::vector<TRuleFilterItem>& Items) override {
    TContentFilters filters;
    filters.reserve(Items.size());
    for (const TRuleFilterItem& item : Items) filters.push_back(ContentFilterOf(item));
    return SaveContentFiltersFile(FileName, filters);
  }
};

constinit TRulesContentSecurity gRulesCalls;

}  // namespace

void InitializeContentSecuritySMTPCalls() {
  SetSMTPContentSecurity(&gCalls);
  gRulesCalls.Install();
}

// Undoes the initialization in reverse order; afterwards the SMTP side holds a null pointer
// instead of gCalls.
void FinalizeContentSecuritySMTPCalls() {
  gRulesCalls.Remove();
  SetSMTPContentSecurity(nullptr);
}

}  // namespace gs
