// Unit BWUnit: an account's message rules. A rule file holds one rule a
// line: a condition on the envelope (sender address, domain, client IP or
// pattern group) or one or more content tests joined by AND and OR, and an
// action digit with optional action items. The SMTP engine runs an account's
// rules for each local recipient; what they decide goes into the record's
// spam fields and recipient attributes and into the result byte.
//
// The unit also turns a rules text into content filters (BWUnitConvert.cpp),
// which the property query presents as XML.
//
// Folders named by the items of an account's own "filter.dat" (which users
// write) stay in that account's mailbox or in a folder that grants the
// account the insert right; only the shared rule files of the configuration
// folder, which administrators write, may name absolute folders, and those
// only where mail may be written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "mailflow/MailFlowContentSecurity.h"

namespace gs {

struct TSMTPConnection;
class TUserSetting;

inline constexpr const char* kRuleFileName = "filter.dat";
inline constexpr const char* kSharedRuleFolder = "antispam";
inline constexpr const char* kRulesBypassedText = "Rules Processing bypassed by ";
inline constexpr const char* kRulesExceptionText = "Exception in CHeckBWFile ";
inline constexpr const char* kRuleFolderRefusedText = "Rules: folder refused: ";
// Joins two content tests of one rule: the marker, the join character ("&":
// AND, any other: OR) and one more character.
inline constexpr const char* kRuleConditionMarker = "{(0)=";
inline constexpr size_t kRuleConditionMarkerStep = 7;
// The header lines of a rule's composed message ("M" item).
inline constexpr const char* kRuleMessageFrom = "From: ";
inline constexpr const char* kRuleMessageTo = "To: ";
inline constexpr const char* kRuleMessageSubject = "Subject: ";
inline constexpr const char* kRuleMessageDate = "Date: ";
// Temporary files of composed forwards and of the conversion.
inline constexpr const char* kRuleTempExtension = ".tmp";
// The rules bit of the spam reason.
inline constexpr uint16_t kRulesSpamReason = 128;
inline constexpr size_t kRuleNameMax = 255;

// Action digits.
inline constexpr uint8_t kRuleReject = 0;
inline constexpr uint8_t kRuleAccept = 1;
inline constexpr uint8_t kRuleDelete = 2;
inline constexpr uint8_t kRuleMarkSpam = 3;
inline constexpr uint8_t kRuleNone = 4;
inline constexpr uint8_t kRuleQuarantine = 5;

// Result byte of a pass.
inline constexpr uint8_t kRulesResultNone = 0;
inline constexpr uint8_t kRulesResultDelete = 1;
inline constexpr uint8_t kRulesResultReject = 2;

enum TRuleKind : uint8_t { rkDefaultDigit, rkAddress, rkExpression };

// One line as the grammar reads it.
struct TRuleLine {
  TRuleKind Kind = rkDefaultDigit;
  uint8_t Digit = 0;
  std::string Actions;    // the text between the parentheses
  std::string Condition;  // trimmed
};

// Reads one (non-empty, trimmed) line. A default-digit line sets
// DefaultDigit and gives rkDefaultDigit; other lines take it as their digit
// unless they carry their own. In HostMode every line is an address rule.
TRuleLine ParseRuleLine(const std::string& Line, uint8_t& DefaultDigit, bool HostMode);

// The lines of a rules text: split at LF, each trimmed of blanks and
// control characters, empty ones dropped.
std::vector<std::string> SplitRuleLines(const std::string& Text);
// The action items of a rule: split at ",", empty items kept.
std::vector<std::string> SplitRuleItems(const std::string& Actions);

// The body of a rule's composed message: the text after its first empty
// line (all of it when it has none), trimmed.
std::string RuleMessageBody(const std::string& Message);

// Whether one of the first four characters of a condition is an operator
// character (a content test rather than an address).
bool HasExpressionPrefix(const std::string& Condition);

// One content test: the prefix read into its fields, the rest its value.
struct TRuleCondition {
  THeaderType HeaderType = htCustom;
  TContainType ContainType = ctContainList;
  uint8_t Flags = 0;
  bool Negate = false;
  std::string Value;
};
TRuleCondition ParseConditionPrefix(const std::string& Condition);

// The tests of an expression condition, split at the markers. And: joined to
// the ones before it by AND (the first one's is True).
struct TRuleConditionPart {
  bool And = true;
  std::string Text;
};
std::vector<TRuleConditionPart> SplitRuleConditions(const std::string& Condition);

// Whose rules a pass runs, for the folders their items name. Shared: a rule
// file of the configuration folder (absolute folders allowed where mail may
// be written); otherwise folders stay below MailboxPath or need the insert
// right for Address.
struct TRuleFileOwner {
  std::string Address;
  std::string Domain;
  std::string MailboxPath;
  bool Shared = false;
};

// The calls through which the items reach the SMTP engine, one method a
// call, so that a pass can be watched. The plain object makes the real
// calls.
class TRuleCalls {
public:
  constexpr TRuleCalls() = default;
  virtual bool SendInternalMail(TSMTPConnection& Connection, const std::string& Recipients);
  virtual bool CopyMessageToFolderSpec(TSMTPConnection& Connection, const std::string& FolderSpec);
  virtual bool CopyMessageToAccountFolder(TSMTPConnection& Connection, const std::string& Address,
                                          const std::string& Folder);

protected:
  ~TRuleCalls() = default;
};
TRuleCalls& RuleCalls();

// Runs the account's rules ("filter.dat" in its folder, else the shared
// file of its rule set). 0 without rules.
uint8_t ProcessAccountRules(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Domain,
                            const std::string& BypassListFile, bool MessageAvailable, int32_t RecipientIndex,
                            std::string* Title, const std::string& BypassRecipient);

// The rule file an account's rules come from; empty when it has none.
// Shared tells a file of the configuration folder.
std::string AccountRuleFile(const TUserSetting& Account, const std::string& Domain, bool& Shared);

// One pass over a rule file (or RulesText when given). RecipientIndex -1:
// the message; 0 or more: that recipient; other negative values: the
// recipients in the domain of recipient (value and 0x7FFFFFFF).
uint8_t CHeckBWFile(TSMTPConnection& Connection, const std::string& FileName, bool HostMode, bool MessageAvailable,
                    const std::string& BypassListFile, uint8_t DefaultDigit, const std::string* RulesText,
                    int32_t RecipientIndex, std::string* Title, const std::string& BypassRecipient,
                    const TRuleFileOwner* Owner = nullptr, TRuleCalls* Calls = nullptr);

// ---- conversion into content filters (BWUnitConvert.cpp) ----

// A rule's action items.
struct TBWFlags {
  bool Disabled = false;
  bool Continue = false;
  std::string Email;
  std::string Message_;
  std::string Folder;
  std::string CopyToFolder;
  bool Encrypt = false;
  int32_t Priority = 0;
  int32_t MessageFlags = 0;
  std::string Title;
  std::string EditHeader;
  uint32_t Id = 0;
};

TBWFlags ParseRuleActions(const std::string& Actions);
TContainType NegateContainType(TContainType ContainType);
TRuleFilterCondition& AddContentFilterCondition(TRuleFilterItem& Item);
void RuleConditionToContentFilter(const std::string& Condition, bool OperatorAnd, TRuleFilterItem& Item,
                                  bool FoldNegation);
void RuleActionsToContentFilter(uint8_t Digit, const TBWFlags& Flags, TRuleFilterItem& Item, bool DecodeFolders);
// DefaultDigit: the digit of lines without their own; a default-digit line
// changes it for the lines after it and gives an empty item.
void RuleLineToContentFilterItem(const std::string& Line, uint8_t& DefaultDigit, TRuleFilterItem& Item,
                                 bool DecodeFolders, bool FoldNegation);
// The content filter rule file text of the rules (Items: filled, one per
// non-empty line). Empty when content security could not write it.
std::string RulesToContentFilterXML(const std::string& Rules, std::vector<TRuleFilterItem>& Items, bool DecodeFolders,
                                    bool FoldNegation);
std::string ConvertRulesToContentFilters(const std::string& Rules, bool DecodeFolders, bool FoldNegation);

// Unit start-up: serves the rules conversion to the property query
// (IConfigMailFlow::RulesTextToXML).
void InitializeBWUnit();
void FinalizeBWUnit();

}  // namespace gs
