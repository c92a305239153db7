// Unit BWUnit: rules presented as content filters. The same grammar as the
// rules engine; where the engine acts, the conversion sets the filter's
// fields.
#include <cctype>
#include <cstdlib>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "config/ConfigServices.h"
#include "crypto/IPPatterns.h"
#include "crypto/PatternUnit.h"
#include "mailflow/BWUnit.h"
#include "runtime/CommandUnitNames.h"

namespace gs {

namespace {

// Custom header names that have a header kind of their own.
struct TNamedHeader {
  const char* Name;
  THeaderType Type;
};
// Names keep their trailing ": " because RuleConditionToContentFilter appends the same two
// characters to the name it looks up. An entry without them would never match.
constexpr TNamedHeader kNamedHeaders[] = {
    {kRuleMessageFrom, htFrom}, {kRuleMessageTo, htTo},     {kRuleMessageSubject, htSubject}, {"Cc: ", htCc},
    {"Reply-To: ", htReplyTo},  {kRuleMessageDate, htDate}, {"X-Priority: ", htPriority},
};
// A pattern for "3" or an empty value. A priority test with exactly this text is presented as the
// plain value kNormalPriority.
constexpr const char* kAnyOrNormalPriority = "^3$|^$";
constexpr const char* kNormalPriority = "3";

// Splits at the first c only, so later separators stay in the text TextAfter returns. Without c
// this gives the whole text and TextAfter gives an empty one: "5;a;b" gives "5" and "a;b", while
// "5" gives "5" and "".
std::string TextBefore(const std::string& s, char c) {
  const size_t at = s.find(c);
  return at == std::string::npos ? s : s.substr(0, at);
}

std::string TextAfter(const std::string& s, char c) {
  const size_t at = s.find(c);
  return at == std::string::npos ? std::string() : s.substr(at + 1);
}

std::string DecodedFolder(const std::string& folder) {
  return UnicodeToAnsi(MailFlowContentSecurity().DecodeIMAPUTF7(folder));
}

// Deletes the conversion's file however the conversion ends.
struct TScratchFile {
  // Filled in after construction. While it is empty there is nothing to delete.
  std::string Name;
  ~TScratchFile() {
    if (!Name.empty()) DeleteFileUtf8(Name, true);
  }
};

}  // namespace

// Only the first character of an item selects its meaning, and the value is what follows the first
// "=". Items are split at "," before their values are decoded, so a comma inside a value has to be
// written as %2C. When a letter occurs twice, the later item overwrites the earlier one; unknown
// letters are ignored.
TBWFlags ParseRuleActions(const std::string& Actions) {
  TBWFlags flags;
  for (const std::string& item : SplitRuleItems(Actions)) {
    if (item.empty()) continue;
    const std::string value = TextAfter(item, '=');
    // Letters in either case, but only an upper-case "X" disables, as in a
    // pass.
    const char letter = item[0] == 'x' ? 'x' : static_cast<char>(std::toupper(static_cast<unsigned char>(item[0])));
    switch (letter) {
      case 'X':
        flags.Disabled = true;
        break;
      case 'C':
        flags.Continue = true;
        break;
      case 'E':
        flags.Encrypt = true;
        break;
      case 'F':
        flags.Email = URLDecode(value);
        break;
      case 'M':
        flags.Message_ = URLDecode(value);
        break;
      case 'O':
        flags.Folder = URLDecode(value);
        break;
      case 'P':
        flags.CopyToFolder = URLDecode(value);
        break;
      case 'T':
        flags.Title = URLDecode(value);
        break;
      case 'H':
        flags.EditHeader = URLDecode(value);
        break;
      case 'J':
        // Text that does not begin with a number gives 0, the same as having no such item.
        flags.Id = static_cast<uint32_t>(std::strtoul(URLDecode(value).c_str(), nullptr, 10));
        break;
      case 'Y':
        // Read from the raw text, without the URL decoding that the text items and the "J" number
        // get.
        flags.Priority = AnsiToInt(value);
        break;
      case 'G':
        flags.MessageFlags = AnsiToInt(value);
        break;
      default:
        break;
    }
  }
  return flags;
}

// Maps each kind to its opposite, so applying it twice gives the original kind back. A new
// TContainType value needs a case in both directions; otherwise it comes back unchanged and its
// negation is lost when folded.
TContainType NegateContainType(TContainType ContainType) {
  switch (ContainType) {
    case ctIs:
      return ctIsNot;
    case ctIsNot:
      return ctIs;
    case ctStart:
      return ctNoStart;
    case ctNoStart:
      return ctStart;
    case ctEnd:
      return ctNoEnd;
    case ctNoEnd:
      return ctEnd;
    case ctContain:
      return ctNoContain;
    case ctNoContain:
      return ctContain;
    case ctContainList:
      return ctNoContainList;
    case ctNoContainList:
      return ctContainList;
    case ctRegEx:
      return ctNoRegEx;
    case ctNoRegEx:
      return ctRegEx;
    case ctContainFile:
      return ctNoContainFile;
    case ctNoContainFile:
      return ctContainFile;
  }
  return ContainType;
}

// The reference points into Item.Conditions. Adding another condition may move the elements, so
// finish with one reference before the next call.
TRuleFilterCondition& AddContentFilterCondition(TRuleFilterItem& Item) {
  Item.Conditions.emplace_back();
  return Item.Conditions.back();
}

// Appends exactly one condition to Item. The parsed fields are copied first, then the switch
// refines them for header kinds whose value packs several parts or has a more specific form.
void RuleConditionToContentFilter(const std::string& Condition, bool OperatorAnd, TRuleFilterItem& Item,
                                  bool FoldNegation) {
  TRuleCondition cond = ParseConditionPrefix(Condition);
  // Folding moves a negation into the comparison itself: a negated ctContain becomes ctNoContain
  // with LogicalNot false. The four kinds listed here keep theirs in LogicalNot even when folding
  // is asked for.
  if (FoldNegation && cond.Negate && cond.HeaderType != htHasAttachment && cond.HeaderType != htIsSpam &&
      cond.HeaderType != htLocalIP && cond.HeaderType != htSMTPAuth) {
    cond.ContainType = NegateContainType(cond.ContainType);
    // The negation now lives in ContainType. Left set, it would also reach LogicalNot below and be
    // applied twice.
    cond.Negate = false;
  }
  TRuleFilterCondition& c = AddContentFilterCondition(Item);
  c.LogicalNot = cond.Negate;
  c.OperatorAnd = OperatorAnd;
  c.StringAttrib = cond.Flags;
  c.HeaderType = cond.HeaderType;
  c.ContainType = cond.ContainType;
  c.Contain = cond.Value;
  switch (cond.HeaderType) {
    case htCustom: {
      // Without a colon there is no header name to look up, so the condition stays htCustom with
      // its whole value.
      if (cond.Value.find(':') == std::string::npos) break;
      // "Subject: hello" is looked up as "Subject: " and becomes htSubject with "hello". A name
      // that is not in the table leaves the condition htCustom, still holding name and value
      // together.
      const std::string name = TextBefore(cond.Value, ':') + ": ";
      const std::string value = Trim(TextAfter(cond.Value, ':'));
      for (const TNamedHeader& named : kNamedHeaders) {
        if (!SameTextAscii(name, named.Name)) continue;
        c.HeaderType = named.Type;
        c.Contain = named.Type == htPriority && value == kAnyOrNormalPriority ? kNormalPriority : value;
        break;
      }
      break;
    }
    case htSizeLower:
    case htSizeGreater:
      c.Expression = rckMessageSize;
      c.MessageSizeSmaller = cond.HeaderType == htSizeLower;
      c.MessageSize = AnsiToInt(cond.Value);
      break;
    case htScore: {
      // The sign carries the direction and MessageSize the amount: "-5" gives smaller with 5, "5"
      // gives not smaller with 5.
      const int32_t n = AnsiToInt(cond.Value);
      c.Expression = rckSpamScore;
      c.MessageSizeSmaller = n < 0;
      c.MessageSize = n < 0 ? -n : n;
      break;
    }
    case htSenderRecipient:
      c.Expression = rckSenderRecipient;
      // The value has the form "number;text". The number goes into MessageSize, which this kind
      // shares with the size and score tests, and the text into Contain.
      c.MessageSize = AnsiToInt(TextBefore(cond.Value, ';'));
      c.Contain = TextAfter(cond.Value, ';');
      break;
    case htTimeCondition:
      c.Expression = rckTime;
      break;
    case htRBL:
      c.Expression = rckRBL;
      c.Value = TextBefore(cond.Value, ';');
      c.Contain = TextAfter(cond.Value, ';');
      break;
    default:
      break;
  }
}

// Expects a fresh Item: the switch sets the field of the one digit given and clears none of the
// others. kRuleNone and unknown digits leave the item without a verdict.
void RuleActionsToContentFilter(uint8_t Digit, const TBWFlags& Flags, TRuleFilterItem& Item, bool DecodeFolders) {
  Item.Title = Flags.Title;
  Item.ContentID = Flags.Id;
  Item.Active = !Flags.Disabled;
  switch (Digit) {
    case kRuleReject:
      Item.Reject = true;
      break;
    case kRuleAccept:
      Item.Accept = true;
      break;
    case kRuleDelete:
      Item.Delete = true;
      break;
    case kRuleMarkSpam:
      // Marking and quarantine share one field: 1 marks as spam, 2 quarantines.
      Item.Spam = 1;
      break;
    case kRuleQuarantine:
      Item.Spam = 2;
      break;
    default:
      break;
  }
  Item.NextFilter = Flags.Continue;
  Item.Encrypt = Flags.Encrypt;
  Item.Priority = Flags.Priority;
  Item.MessageFlags = Flags.MessageFlags;
  Item.EditHeaders = Flags.EditHeader;
  Item.EditHeader = !Flags.EditHeader.empty();
  // The composed message is looked at only when there is also a forward address; a message item
  // alone sets nothing here.
  if (!Flags.Email.empty()) {
    Item.ForwardMessageTo = Flags.Email;
    if (!Flags.Message_.empty()) {
      const std::string& m = Flags.Message_;
      Item.SendMessage = true;
      Item.SendMessageFrom = GetHeaderLineValue(m, kRuleMessageFrom);
      Item.SendMessageTo = GetHeaderLineValue(m, kRuleMessageTo);
      Item.SendMessageSubject = GetHeaderLineValue(m, kRuleMessageSubject);
      Item.SendMessageMsg = RuleMessageBody(m);
      // A forward address that merely repeats the message's own "To: " is dropped, leaving the
      // recipient in SendMessageTo only. A lone ";" stands for no address when the message has no
      // recipient either.
      if (Item.ForwardMessageTo == Item.SendMessageTo || (Item.ForwardMessageTo == ";" && Item.SendMessageTo.empty()))
        Item.ForwardMessageTo.clear();
    }
  }
  Item.Folder = !Flags.Folder.empty();
  Item.FolderText = DecodeFolders && Item.Folder ? DecodedFolder(Flags.Folder) : Flags.Folder;
  Item.CopyToFolder = !Flags.CopyToFolder.empty();
  Item.CopyToFolderText = DecodeFolders && Item.CopyToFolder ? DecodedFolder(Flags.CopyToFolder) : Flags.CopyToFolder;
}

void RuleLineToContentFilterItem(const std::string& Line, uint8_t& DefaultDigit, TRuleFilterItem& Item,
                                 bool DecodeFolders, bool FoldNegation) {
  // Conditions are appended and verdicts only ever set, so anything left in the caller's item
  // would mix into this rule.
  Item = TRuleFilterItem();
  const TRuleLine rule = ParseRuleLine(Line, DefaultDigit, false);
  // A default-digit line is no filter: it stays empty (inactive), so that it
  // neither matches every message nor ends the filters after it.
  if (rule.Kind == rkDefaultDigit) return;
  RuleActionsToContentFilter(rule.Digit, ParseRuleActions(rule.Actions), Item, DecodeFolders);
  if (rule.Kind == rkAddress) {
    // The lower-case copy serves only to tell client IPs and pattern groups from senders. The
    // condition keeps the spelling of the rule.
    const std::string lower = LowerCaseAscii(rule.Condition);
    TRuleFilterCondition& c = AddContentFilterCondition(Item);
    c.OperatorAnd = true;
    c.HeaderType = IsIPAddressOrMask(lower) || IsPatternGroupName(lower) ? htIPSender : htSender;
    c.ContainType = ctContainList;
    c.Contain = rule.Condition;
  } else {
    for (const TRuleConditionPart& part : SplitRuleConditions(rule.Condition))
      RuleConditionToContentFilter(part.Text, part.And, Item, FoldNegation);
  }
  // A rule whose single test is on the client IP and that has no verdict becomes a reject. For
  // example, an IP line without its own digit, while the default is still kRuleNone, ends up with
  // Reject set.
  if (Item.Conditions.size() == 1 && Item.Conditions[0].HeaderType == htIPSender && !Item.Accept && !Item.Delete &&
      !Item.Reject && Item.Spam == 0)
    Item.Reject = true;
}

std::string RulesToContentFilterXML(const std::string& Rules, std::vector<TRuleFilterItem>& Items, bool DecodeFolders,
                                    bool FoldNegation) {
  const std::vector<std::string> lines = SplitRuleLines(Rules);
  // Items[i] always belongs to lines[i]. A line holding only a comment keeps its place as an empty
  // item, so three lines with a comment in the middle still give three items.
  Items.assign(lines.size(), TRuleFilterItem());
  // Lives across the loop, since a default-digit line changes it for the lines that follow. The
  // order of the lines therefore matters.
  uint8_t digit = kRuleNone;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = Trim(StripComments(lines[i], 0));
    if (!line.empty()) RuleLineToContentFilterItem(line, digit, Items[i], DecodeFolders, FoldNegation);
  }
  // Declared ahead of the returns so that the file is deleted on each of them. On the last one the
  // text is loaded before the destructor runs.
  TScratchFile file;
  file.Name = ServiceTempFileName(kRuleTempExtension, false);
  // On failure the result is empty, but Items is already filled and stays usable for the caller.
  if (file.Name.empty() || !MailFlowContentSecurity().SaveRuleFiltersFile(file.Name, Items)) return std::string();
  return LoadFileToString(file.Name, false, false, false);
}

std::string ConvertRulesToContentFilters(const std::string& Rules, bool DecodeFolders, bool FoldNegation) {
  std::vector<TRuleFilterItem> items;
  return RulesToContentFilterXML(Rules, items, DecodeFolders, FoldNegation);
}

// ---- the property query's conversion -----------------------------------------------------

namespace {

// Takes over the rules conversion only; expressions go on to the service that was installed
// before, or to the base class when there was none.
class TRulesMailFlow final : public IConfigMailFlow {
public:
  constexpr TRulesMailFlow() = default;
  int64_t EvaluateExpression(const std::string& text) override {
    return Previous ? Previous->EvaluateExpression(text) : IConfigMailFlow::EvaluateExpression(text);
  }
  std::string RulesTextToXML(const std::string& rules) override {
    return ConvertRulesToContentFilters(rules, true, true);
  }
  IConfigMailFlow* Previous = nullptr;
};

constinit TRulesMailFlow gRulesMailFlow;

}  // namespace

// Call once per FinalizeBWUnit. A second call in a row would get this same object back as
// Previous, and EvaluateExpression would then call itself without end.
void InitializeBWUnit() { gRulesMailFlow.Previous = SetConfigMailFlow(&gRulesMailFlow); }

void FinalizeBWUnit() {
  // The installed service can only be learned by swapping it out. If another one was installed
  // after this unit's, the next line puts it back, so that only this unit's own registration is
  // undone.
  IConfigMailFlow* current = SetConfigMailFlow(gRulesMailFlow.Previous);
  if (current != &gRulesMailFlow) SetConfigMailFlow(current);
  gRulesMailFlow.Previous = nullptr;
}

}  // namespace gs
