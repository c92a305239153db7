// What the mail flow needs of the subsystems above it: the "%%" variable
// and "$$" directive expansion of texts and message files, the antispam
// answers, the content filter's condition matcher and rule files (for the
// account rules), and the IMAP folder-name decoding. Content security and
// the IMAP folder services serve it at their unit start-up, each over what
// was served before; until then the built-in answers below apply. Tests
// serve recorders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

struct TSMTPConnection;

// The content filter's per-message state for one pass of account rules: the
// one-pass index of the body and attachment tests, and the matcher of one
// header test against the message. Freed with the pass.
class IRuleConditionMatcher {
public:
  virtual ~IRuleConditionMatcher() = default;
  // Adds the index entry of one test (nothing for a kind the index does not
  // hold).
  virtual void AddIndexEntry(THeaderType HeaderType, TContainType ContainType, const std::string& Value,
                             uint8_t Flags) = 0;
  // Builds the index from the entries added and scans the message once;
  // nothing when no entry was added.
  virtual void PrepareIndex(TSMTPConnection& Connection) = 0;
  // One test (RecipientIndex -1: the message as a whole).
  virtual bool MatchCondition(TSMTPConnection& Connection, THeaderType HeaderType, TContainType ContainType,
                              const std::string& Value, uint8_t Flags, int32_t RecipientIndex) = 0;
};

// What a content-filter condition tests, of the kinds the rules give.
enum TRuleConditionKind : uint8_t { rckHeader, rckMessageSize, rckSpamScore, rckSenderRecipient, rckTime, rckRBL };

// The fields of a content filter's condition that rules fill.
struct TRuleFilterCondition {
  bool OperatorAnd = false;
  bool LogicalNot = false;
  TRuleConditionKind Expression = rckHeader;
  THeaderType HeaderType = htFrom;
  TContainType ContainType = ctIs;
  std::string Contain;
  uint8_t StringAttrib = 0;
  bool MessageSizeSmaller = false;
  int32_t MessageSize = 0;
  std::string Value;

  bool operator==(const TRuleFilterCondition&) const = default;
};

// The fields of a content filter that rules fill (the rest stay empty).
struct TRuleFilterItem {
  bool Active = false;
  std::string Title;
  uint32_t ContentID = 0;
  std::vector<TRuleFilterCondition> Conditions;
  bool Accept = false;
  bool Delete = false;
  bool Reject = false;
  int32_t Spam = 0;  // 1 mark, 2 quarantine
  bool NextFilter = false;
  bool Encrypt = false;
  int32_t Priority = 0;
  int32_t MessageFlags = 0;
  bool EditHeader = false;
  std::string EditHeaders;
  std::string ForwardMessageTo;
  bool SendMessage = false;
  std::string SendMessageFrom;
  std::string SendMessageTo;
  std::string SendMessageSubject;
  std::string SendMessageMsg;
  bool Folder = false;
  std::string FolderText;
  bool CopyToFolder = false;
  std::string CopyToFolderText;

  bool operator==(const TRuleFilterItem&) const = default;
};

class IMailFlowContentSecurity {
public:
  // Text with its variables and directives expanded for the message of the
  // record. NoExternal: the file and program functions stay unexpanded.
  // Built in: Text unchanged.
  virtual std::string ExpandVariables(TSMTPConnection& Connection, const std::string& Text, bool NoExternal);
  // Expands the record's message file (its headers and text parts); when it
  // changed, the original moves to BackupName (when given) and the expanded
  // file takes the message file's name. DotStuffed: the file carries SMTP
  // dot-stuffing. True when the file was replaced. Built in: False, the
  // file left alone.
  virtual bool ExpandMessageFileVariables(TSMTPConnection& Connection, const std::string& BackupName,
                                          bool DotStuffed, bool NoExternal);
  // Whether antispam applies to the address. Built in: the SMTP engine's
  // content-security answer (False while content security is absent).
  virtual bool RecipientAntispamEnabled(const std::string& Address);
  // A composed message text (headers, empty line, body) with the headers
  // its body's "$$set..." directives name. Built in: Message unchanged.
  virtual std::string ApplyHeaderDirectives(TSMTPConnection& Connection, const std::string& Message);
  // A folder text with its "%%" variables expanded (no outside access),
  // each value one name: a value holding a delimiter, "." or "..", or a
  // control character refuses the text (Refused set, result empty). Built
  // in: a text with "%%" is refused, any other stays as it is.
  virtual std::string ExpandFolderName(TSMTPConnection& Connection, const std::string& Text, bool& Refused);
  // A new matcher for one pass of rules. Built in: none (every content test
  // of a rule counts as not matched).
  virtual std::unique_ptr<IRuleConditionMatcher> NewRuleConditionMatcher();
  // Writes the filters as a content-filter rule file. True when written.
  // Built in: False (no content filter to write it).
  virtual bool SaveRuleFiltersFile(const std::string& FileName, const std::vector<TRuleFilterItem>& Items);
  // An IMAP folder name (modified UTF-7) in UTF-16. Built in: each byte
  // widened as it is.
  virtual std::u16string DecodeIMAPUTF7(const std::string& Name);

protected:
  constexpr IMailFlowContentSecurity() = default;
  ~IMailFlowContentSecurity() = default;
};

IMailFlowContentSecurity& MailFlowContentSecurity();
// Serves one (nullptr: the built-in answers) and gives the one served
// before. The object must live until it is replaced.
IMailFlowContentSecurity* SetMailFlowContentSecurity(IMailFlowContentSecurity* calls);

// The calls of one filler that serves only some of them: the calls it does
// not override go to those served before it. Install at the filler's unit
// start-up, Remove at its end (fillers end in the reverse order).
class TMailFlowContentSecurityLayer : public IMailFlowContentSecurity {
public:
  constexpr TMailFlowContentSecurityLayer() = default;
  void Install();
  // Gives back the calls served before, unless another was served over this
  // layer since (a test's recorder), which then stays.
  void Remove();

  std::string ExpandVariables(TSMTPConnection& Connection, const std::string& Text, bool NoExternal) override;
  bool ExpandMessageFileVariables(TSMTPConnection& Connection, const std::string& BackupName, bool DotStuffed,
                                  bool NoExternal) override;
  bool RecipientAntispamEnabled(const std::string& Address) override;
  std::string ApplyHeaderDirectives(TSMTPConnection& Connection, const std::string& Message) override;
  std::string ExpandFolderName(TSMTPConnection& Connection, const std::string& Text, bool& Refused) override;
  std::unique_ptr<IRuleConditionMatcher> NewRuleConditionMatcher() override;
  bool SaveRuleFiltersFile(const std::string& FileName, const std::vector<TRuleFilterItem>& Items) override;
  std::u16string DecodeIMAPUTF7(const std::string& Name) override;

protected:
  ~TMailFlowContentSecurityLayer() = default;
  IMailFlowContentSecurity& Below();

private:
  IMailFlowContentSecurity* FBelow = nullptr;
};

// The IMAP folder services' name decoding, served as a layer over the calls
// served before (nullptr: the layer removed).
using TIMAPNameDecoder = std::u16string (*)(const std::string& Name);
void ServeMailFlowIMAPNames(TIMAPNameDecoder Decoder);

}  // namespace gs
