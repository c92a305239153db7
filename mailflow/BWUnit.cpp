/*
 * Runs mail rules over one SMTP connection, for one recipient, a recipient's domain or the whole
 * message. CHeckBWFile takes the rules from a text or file, stops early when the bypass list
 * applies, and lets a TRulesPass work through the lines. The pass parses a line, tests its
 * condition, runs its items and applies its digit as a verdict; a match ends the run unless an
 * item asks to go on. Latches, content index and result carry over between rules.
 * ProcessAccountRules picks the account's rule file and describes its owner, which limits the
 * folders items may name.
 */
#include "mailflow/BWUnit.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitPaths.h"
#include "config/ConfigServices.h"
#include "crypto/IPPatterns.h"
#include "crypto/PatternUnit.h"
#include "db/AccountRecords.h"
#include "mailflow/MailQueueUnit.h"
#include "mailflow/xpExpr.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitDates.h"
#include "mime/MimeUnitHeaderWords.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitAttributes.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitDedupe.h"
#include "smtp/SMTPUnitListFiles.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitRecipients.h"

namespace gs {

namespace {

// The same ten characters that ParseConditionPrefix acts on. HasExpressionPrefix uses them to tell
// an expression from an address, so an operator added to one place must be added to the other.
constexpr const char* kOperatorChars = "!#$%&=^{}~";
constexpr const char* kExtensionVariable = "%%extension%%";
constexpr const char* kExtensionNoSepVariable = "%%extensionnosep%%";
constexpr const char* kExceptionSource = "BWUnit";
constexpr const char* kTrueWord = "TRUE";
constexpr const char* kFalseWord = "FALSE";
constexpr const char* kAndWord = "  AND  ";
constexpr const char* kOrWord = "  OR  ";
constexpr const char* kComposedCharset = "utf-8";

std::string Lower(const std::string& s) { return LowerCaseAscii(s); }

// The comment-stripped, trimmed form of a line ("// ", "#" and block
// comments cut).
std::string StrippedLine(const std::string& line) { return Trim(StripComments(line, 0)); }

// Letters are matched in capitals only. The fallback type is also the type of 'H', so a caller has
// to look at known, not at the returned value, to see whether the letter meant anything.
THeaderType HeaderTypeOfLetter(char c, bool& known) {
  known = true;
  switch (c) {
    case '*':
      return htAll;
    case 'A':
      return htAttachment;
    case 'B':
      return htBody;
    case 'C':
      return htScore;
    case 'D':
      return htHasAttachment;
    case 'E':
      return htLocalIP;
    case 'F':
      return htTimeCondition;
    case 'G':
      return htSizeGreater;
    case 'H':
      return htCustom;
    case 'I':
      return htIP;
    case 'L':
      return htSizeLower;
    case 'M':
      return htIsSpam;
    case 'N':
      return htSenderRecipient;
    case 'P':
      return htPTRRecord;
    case 'Q':
      return htRBL;
    case 'R':
      return htRecipient;
    case 'S':
      return htSender;
    case 'T':
      return htSMTPAuth;
    case 'Y':
      return htAny;
    default:
      known = false;
      return htCustom;
  }
}

// The types listed can be tested while the message is not yet available; a type not listed counts
// as needing it, so a new one is held back until it is added here.
bool NeedsMessage(THeaderType t) {
  switch (t) {
    case htRecipient:
    case htSender:
    case htIP:
    case htAll:
    case htLocalIP:
    case htTimeCondition:
    case htRBL:
      return false;
    default:
      return true;
  }
}

bool NeedsIndex(THeaderType t) {
  return t == htBody || t == htAttachment || t == htCustom || t == htAny || t == htHasAttachment;
}

std::string Cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

}  // namespace

// ---- grammar ----------------------------------------------------------------------------------

std::vector<std::string> SplitRuleLines(const std::string& Text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= Text.size()) {
    size_t end = Text.find('\n', start);
    if (end == std::string::npos) end = Text.size();
    std::string line = Trim(std::string_view(Text).substr(start, end - start));
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string RuleMessageBody(const std::string& Message) {
  const size_t split = Message.find("\r\n\r\n");
  return Trim(split == std::string::npos ? std::string_view(Message) : std::string_view(Message).substr(split));
}

// Splits at every comma without regard to quoting, so a comma inside a value has to be written as
// %2C; ItemValue decodes it after the split. Empty parts are kept: "C,,T" gives three items, and
// RunRuleActions stops at the empty one.
std::vector<std::string> SplitRuleItems(const std::string& Actions) {
  std::vector<std::string> items;
  size_t start = 0;
  for (size_t comma = Actions.find(','); comma != std::string::npos; comma = Actions.find(',', start)) {
    items.push_back(Actions.substr(start, comma - start));
    start = comma + 1;
  }
  items.push_back(Actions.substr(start));
  return items;
}

// DefaultDigit goes in and out: a line that is just a digit, such as "3", replaces it, and lines
// without a digit of their own take it from then on. In host mode there are no such lines and no
// expressions, so "3" is then a pattern for the host name.
TRuleLine ParseRuleLine(const std::string& Line, uint8_t& DefaultDigit, bool HostMode) {
  TRuleLine rule;
  const bool digitFirst = !Line.empty() && Line[0] >= '0' && Line[0] <= '5';
  if (!HostMode && Line.size() == 1 && digitFirst) {
    DefaultDigit = static_cast<uint8_t>(Line[0] - '0');
    rule.Digit = DefaultDigit;
    return rule;
  }
  rule.Digit = DefaultDigit;
  if (Line.size() >= 3 && digitFirst && (Line[1] == '(' || Line[1] == ':')) {
    rule.Digit = static_cast<uint8_t>(Line[0] - '0');
    if (Line[1] == '(') {
      // Without a ")" the items are empty and the condition starts at the
      // "(", as the positions give it.
      const size_t close = Line.find(')');
      if (close == std::string::npos) {
        rule.Condition = Trim(std::string_view(Line).substr(1));
      } else {
        rule.Actions = Line.substr(2, close - 2);
        // One character after the ")" is skipped, whatever it is. In "2(C):*.org" the ")" is at 3,
        // so the items are "C" and the condition starts at 5 with "*.org".
        rule.Condition = close + 2 < Line.size() ? Trim(std::string_view(Line).substr(close + 2)) : std::string();
      }
    } else {
      rule.Condition = Trim(std::string_view(Line).substr(2));
    }
  } else {
    rule.Condition = Line;
  }
  rule.Kind = !HostMode && HasExpressionPrefix(rule.Condition) ? rkExpression : rkAddress;
  return rule;
}

bool HasExpressionPrefix(const std::string& Condition) {
  const size_t n = std::min<size_t>(4, Condition.size());
  for (size_t i = 0; i < n; ++i)
    if (std::string_view(kOperatorChars).find(Condition[i]) != std::string_view::npos) return true;
  return false;
}

// Reads up to five characters. Letters choose the type, the last one winning, "$", "#" and "%" add
// up as flags, and an operator such as "=" ends the prefix. "!S=bob" gives Negate, htSender, ctIs
// and, from position 3, the value "bob".
TRuleCondition ParseConditionPrefix(const std::string& Condition) {
  TRuleCondition out;
  const size_t scan = std::min<size_t>(5, Condition.size());
  size_t cut = scan + 1;
  for (size_t i = 0; i < scan; ++i) {
    const char c = Condition[i];
    bool known = false;
    const THeaderType type = HeaderTypeOfLetter(c, known);
    if (known) {
      out.HeaderType = type;
      continue;
    }
    bool ends = true;
    switch (c) {
      case '$':
        out.Flags |= 1;
        ends = false;
        break;
      case '#':
        out.Flags |= 2;
        ends = false;
        break;
      case '%':
        out.Flags |= 4;
        ends = false;
        break;
      case '!':
        out.Negate = true;
        ends = false;
        break;
      case '=':
        out.ContainType = ctIs;
        break;
      case '{':
        out.ContainType = ctStart;
        break;
      case '}':
        out.ContainType = ctEnd;
        break;
      case '~':
        out.ContainType = ctContainList;
        break;
      case '^':
        out.ContainType = ctRegEx;
        break;
      case '&':
        out.ContainType = ctContainFile;
        break;
      default:
        ends = false;
        break;
    }
    if (ends) {
      cut = i + 1;
      break;
    }
  }
  out.Value = cut < Condition.size() ? Trim(std::string_view(Condition).substr(cut)) : std::string();
  return out;
}

std::vector<TRuleConditionPart> SplitRuleConditions(const std::string& Condition) {
  std::vector<TRuleConditionPart> parts;
  const std::string text = Condition + kRuleConditionMarker;
  const std::string marker = kRuleConditionMarker;
  size_t p = 0;
  bool join = true;
  for (size_t at = text.find(marker, p); at != std::string::npos; at = text.find(marker, p)) {
    parts.push_back({join, text.substr(p, at - p)});
    const size_t joinAt = at + marker.size();
    // The character behind a marker says how the next test is joined, "&" for AND and anything
    // else for OR. It is kept with that next part; the value of the first part is not used when
    // the tests are joined.
    join = joinAt < text.size() && text[joinAt] == '&';
    p = at + kRuleConditionMarkerStep;
    if (p > text.size()) break;
  }
  return parts;
}

// ---- outward calls ----------------------------------------------------------------------------

bool TRuleCalls::SendInternalMail(TSMTPConnection& Connection, const std::string& Recipients) {
  return gs::SendInternalMail(Connection, Recipients, false, false, true);
}

bool TRuleCalls::CopyMessageToFolderSpec(TSMTPConnection& Connection, const std::string& FolderSpec) {
  return gs::CopyMessageToFolderSpec(Connection, FolderSpec, 0);
}

bool TRuleCalls::CopyMessageToAccountFolder(TSMTPConnection& Connection, const std::string& Address,
                                            const std::string& Folder) {
  return gs::CopyMessageToAccountFolder(Connection, Address, Folder, 0);
}

namespace {

class TRealRuleCalls final : public TRuleCalls {};
constinit TRealRuleCalls gRealRuleCalls;

// ---- one pass -----------------------------------------------------------------------------------

// The state of one run over one rule file.
class TRulesPass {
public:
  // The connection, FileName, Title, Owner and Calls are kept as references or pointers, so what
  // they refer to must outlive the pass.
  TRulesPass(TSMTPConnection& c, const std::string& fileName, bool hostMode, bool messageAvailable,
             int32_t recipientIndex, std::string* title, const TRuleFileOwner* owner, TRuleCalls& calls)
      : C(c),
        FileName(fileName),
        HostMode(hostMode),
        MessageAvailable(messageAvailable),
        Title(title),
        Owner(owner),
        Calls(calls) {
    // -1 stands for all recipients (mode 0) and must be tested before the other negative values,
    // which name a recipient's domain (mode 1) with the index in the low 31 bits: -2147483646 &
    // 0x7FFFFFFF gives 2. Zero and above is one recipient (mode 2).
    if (recipientIndex == -1) {
      Mode = 0;
    } else if (recipientIndex >= 0) {
      Mode = 2;
      Index = recipientIndex;
    } else {
      Mode = 1;
      Index = recipientIndex & 0x7FFFFFFF;
    }
    ClientIP = GetRemoteIP(c);
    Sender = hostMode ? Lower(c.DynamicHost) : Lower(ExtractAddress(c.From, true));
  }

  uint8_t Result = kRulesResultNone;

  // The order of the lines matters: the first match ends the run unless RunRuleActions returns
  // true. For a rule without items it returns false, so such a rule ends the run when it matches.
  void Run(const std::vector<std::string>& lines, uint8_t defaultDigit) {
    for (const std::string& line : lines) {
      if (StrippedLine(line).empty()) continue;
      Matched = false;
      const TRuleLine rule = ParseRuleLine(line, defaultDigit, HostMode);
      if (rule.Kind == rkDefaultDigit) continue;
      if (!rule.Actions.empty() && rule.Actions[0] == 'X') continue;
      if (rule.Kind == rkAddress) {
        Matched = AddressMatches(rule.Condition);
      } else if (rule.Condition.find(kRuleConditionMarker) != std::string::npos) {
        Matched = EvaluateRuleConditionList(rule.Condition);
      } else {
        Matched = EvaluateRuleCondition(rule.Condition);
      }
      if (!Matched) continue;
      // Takes back the result of an earlier rule that matched and went on: after a reject with
      // "C", a matching accept leaves kRulesResultNone. Reject and delete are not listed, as the
      // verdict step sets the result for them.
      if (rule.Digit == kRuleAccept || rule.Digit == kRuleMarkSpam || rule.Digit == kRuleNone ||
          rule.Digit == kRuleQuarantine)
        Result = kRulesResultNone;
      // Runs before the verdict, because the items fill FolderText, HeaderText and RuleName, which
      // the verdict writes to the recipients.
      const bool goOn = RunRuleActions(rule.Actions);
      if (Mode != 0) {
        ApplyRuleAction(rule.Digit, FolderText, HeaderText, RuleName);
        if (rule.Digit == kRuleReject) Result = kRulesResultReject;
      } else {
        // For a whole message the recipients get only folder, header and flags, as kRuleNone gives
        // them no verdict; the digit goes to the message itself.
        ApplyRuleAction(kRuleNone, FolderText, HeaderText, RuleName);
        SetRecipientsMatchingRule(C, RuleName);
        ApplyMessageVerdict(rule.Digit);
      }
      if (!goOn) break;
    }
  }

private:
  TSMTPConnection& C;
  const std::string& FileName;
  const bool HostMode;
  const bool MessageAvailable;
  std::string* Title;
  const TRuleFileOwner* Owner;
  TRuleCalls& Calls;
  int Mode = 0;
  int32_t Index = 0;
  std::string ClientIP, Sender;
  bool Matched = false;
  // Once set, NeedsMessageLatch holds for the rest of the pass. Without the message, later
  // expressions then fail as well, even those on the sender, so they cannot win over an earlier
  // rule that could not be judged. Address lines do not look at it.
  bool NeedsMessageLatch = false, NeedsIndexLatch = false, IndexPrepared = false;
  std::unique_ptr<IRuleConditionMatcher> Matcher;
  bool MatcherAsked = false;
  std::string RuleName;
  std::string FolderText, HeaderText, Composed;
  bool Encrypt = false, HasComposed = false;
  int32_t Priority = 0, MessageFlags = 0;

  IRuleConditionMatcher* ContentMatcher() {
    if (!MatcherAsked) {
      MatcherAsked = true;
      Matcher = MailFlowContentSecurity().NewRuleConditionMatcher();
    }
    return Matcher.get();
  }

  bool AddressMatches(const std::string& condition) {
    std::string t = Lower(condition);
    if (!HostMode && IsIPAddressOrMask(t)) return IPInList(ClientIP, t, false);
    if (IsPatternGroupName(t)) return MatchPatternList(Sender, t, ClientIP, false, false, false, false);
    t = Lower(ExtractAddress(t, true));
    if (!t.empty() && t[0] == '@') t.erase(0, 1);
    if (t.find('@') == std::string::npos) {
      const size_t at = Sender.find('@');
      return WildcardMatch(at == std::string::npos ? Sender : Sender.substr(at + 1), t, false);
    }
    return WildcardMatch(Sender, t, false);
  }

  bool EvaluateRuleCondition(const std::string& text) {
    const TRuleCondition cond = ParseConditionPrefix(text);
    NeedsMessageLatch = NeedsMessageLatch || NeedsMessage(cond.HeaderType);
    // Returns before Negate is looked at, so a "!" test that cannot be decided does not match
    // either. The same holds when there is no matcher.
    if (NeedsMessageLatch && !MessageAvailable) return false;
    IRuleConditionMatcher* matcher = ContentMatcher();
    if (!matcher) return false;
    NeedsIndexLatch = NeedsIndexLatch || NeedsIndex(cond.HeaderType);
    if (NeedsIndexLatch && !IndexPrepared) {
      PrepareRuleIndex(*matcher);
      IndexPrepared = true;
    }
    const bool matched =
        matcher->MatchCondition(C, cond.HeaderType, cond.ContainType, cond.Value, cond.Flags, Mode == 2 ? Index : -1);
    return cond.Negate ? !matched : matched;
  }

  // Every test is evaluated; their values are joined into one expression,
  // in which AND binds before OR.
  bool EvaluateRuleConditionList(const std::string& text) {
    std::string e;
    bool matched = false;
    bool first = true;
    for (const TRuleConditionPart& part : SplitRuleConditions(text)) {
      matched = EvaluateRuleCondition(part.Text);
      // One word per test: true, or false, and true gives "TRUE  OR  FALSE  AND  TRUE", which
      // holds because of the first word alone.
      if (!first) e += part.And ? kAndWord : kOrWord;
      e += matched ? kTrueWord : kFalseWord;
      first = false;
    }
    try {
      matched = CreateExpression(e)->AsInteger() > 0;
    } catch (const std::exception&) {
      // The last test's value stands.
    }
    return matched;
  }

  // Reads the rule file once more for the index entries of every content
  // test that the index answers, then has the index built.
  void PrepareRuleIndex(IRuleConditionMatcher& matcher) {
    if (!FileName.empty() && FileExistsUtf8(FileName, true)) {
      // ParseRuleLine wants a default digit to change, but the digit has no bearing on the index,
      // so the pass's own one stays untouched. Host mode is false as its rules never reach a
      // content test.
      uint8_t digit = 0;
      for (const std::string& raw : SplitRuleLines(LoadFileToString(FileName, false, true, true))) {
        const std::string line = StrippedLine(raw);
        if (line.empty()) continue;
        const TRuleLine rule = ParseRuleLine(line, digit, false);
        if (rule.Kind != rkExpression) continue;
        for (const TRuleConditionPart& part : SplitRuleConditions(rule.Condition)) {
          const TRuleCondition cond = ParseConditionPrefix(part.Text);
          if (NeedsIndex(cond.HeaderType))
            matcher.AddIndexEntry(cond.HeaderType, cond.ContainType, cond.Value, cond.Flags);
        }
      }
    }
    matcher.PrepareIndex(C);
  }

  // ---- items ----

  // The item's value: URL-decoded, and for folders and addresses with the
  // variables expanded for the pass's recipient.
  std::string ItemValue(const std::string& item) {
    // A lone letter has no value part and is returned as it is, which also keeps substr(2) within
    // the string. Otherwise the letter and one separator are dropped: "T=Team" gives "Team".
    if (item.size() == 1) return item;
    return URLDecode(item.substr(2));
  }

  std::string Expanded(const std::string& value, bool folder, bool& refused) {
    refused = false;
    if (value.find("%%") == std::string::npos) return value;
    std::string text = value;
    if (folder) {
      const size_t at = Lower(text).find(kExtensionVariable);
      if (at != std::string::npos) text.replace(at, std::string(kExtensionVariable).size(), kExtensionNoSepVariable);
    }
    const uint16_t saved = C.CurrentRecipient;
    // The connection's current recipient is set to the pass's for the call, and the old one is
    // restored on both ways out, by exception too; otherwise the delivery would go on with the
    // wrong recipient.
    C.CurrentRecipient = static_cast<uint16_t>(Index & 0xFFFF);
    std::string out;
    try {
      out = folder ? MailFlowContentSecurity().ExpandFolderName(C, text, refused)
                   : MailFlowContentSecurity().ExpandVariables(C, text, true);
    } catch (...) {
      C.CurrentRecipient = saved;
      throw;
    }
    C.CurrentRecipient = saved;
    return out;
  }

  void Refuse(const std::string& folder) { QueueLog(kRuleFolderRefusedText + folder); }

  // Whether a folder of an item may be used: own rule files keep to the
  // account's mailbox or to folders granting it the insert right; shared
  // ones may also name absolute folders where mail may be written.
  // Kind: 0 relative, 1 absolute, 2 "address:folder".
  bool FolderAllowed(const std::string& folder, int32_t& kind) {
    if (folder.empty()) return false;
    for (const char ch : folder)
      if (static_cast<unsigned char>(ch) < 32) return false;
    std::string folderName = folder;
    TUserSetting target;
    kind = SMTPContentSecurity().ParseFolderSpec(folderName, target);
    // A rooted name or one with a ":" is never a folder of the mailbox, even
    // when nothing classified it.
    if (kind == 0 && (folderName[0] == '/' || folderName[0] == '\\' || folderName.find(':') != std::string::npos)) kind = 1;
    if (kind == 1) {
      // An absolute folder needs a shared rule file, and the check is made on the canonical path,
      // so "." and ".." parts cannot make it look different from where it leads.
      if (!Owner || !Owner->Shared) return false;
      const std::string path = NormalizePathDelimiters(folderName);
      std::string canonical;
      return path[0] == '/' && CanonicalPath(path, canonical) && IsMailFolderAllowed(canonical);
    }
    if (kind == 2) {
      // The right is asked for the owner of the rule file, not for the sender or the account that
      // holds the folder; without an owner address there is nobody to ask it for, so the folder is
      // refused.
      if (!Owner || Owner->Address.empty()) return false;
      TGeneralMailboxInfo info;
      ISMTPIMAPStore& store = SMTPIMAPStore();
      const std::string targetAddress = SMTPAccountServices().AccountAddress(target);
      std::string rights;
      if (!store.ResolveIMAPFolder(target, targetAddress, folderName, info)) return false;
      return store.GetIMAPFolderRights(info, rights, Owner->Address, Owner->Domain) &&
             rights.find('i') != std::string::npos;
    }
    // Relative: below the mailbox it belongs to.
    const std::string base = Owner && !Owner->MailboxPath.empty() ? Owner->MailboxPath : std::string("/mailbox/");
    std::string b = base;
    if (b.back() != '/') b += '/';
    return PathIsBelow(b, b + NormalizePathDelimiters(folderName), true);
  }

  // More than a question: when the message is missing it also clears Result and sets the latch
  // that fails later expressions in this pass.
  bool RuleNeedsMessage() {
    if (MessageAvailable) return false;
    Result = kRulesResultNone;
    NeedsMessageLatch = true;
    return true;
  }

  // Returns whether the rules after this one still run. Folder, header, flags and composed text
  // are cleared first, even before the return for empty items, so those of the rule before do not
  // reach this one's verdict.
  bool RunRuleActions(const std::string& actions) {
    Encrypt = false;
    Priority = 0;
    MessageFlags = 0;
    FolderText.clear();
    HeaderText.clear();
    Composed.clear();
    HasComposed = false;
    bool goOn = false;
    if (actions.empty()) return false;
    for (const std::string& raw : SplitRuleItems(actions)) {
      const std::string item = Trim(raw);
      if (item.empty()) break;
      const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(item[0])));
      // Without the message these items are passed over and the run goes on to the next rules.
      // "B", "F" and "M" also give up the items after them; the others skip just themselves.
      if (std::string_view("EYGHOPFMB").find(letter) != std::string_view::npos && RuleNeedsMessage()) {
        goOn = true;
        if (letter == 'B' || letter == 'F' || letter == 'M') break;
        continue;
      }
      bool refused = false;
      switch (letter) {
        case 'C':
          goOn = true;
          break;
        case 'R':
          // "R=1" rejects, any other value clears the result. A verdict digit applied afterwards
          // can still replace it.
          Result =
              AnsiToInt(item.size() > 2 ? item.substr(2) : std::string()) == 1 ? kRulesResultReject : kRulesResultNone;
          break;
        case 'B':
          break;
        case 'E':
          // Applied at once with kRuleNone, which writes just the flag bits. The verdict step
          // writes them again, which changes nothing as they are joined by OR.
          Encrypt = true;
          ApplyRuleAction(kRuleNone, std::string(), std::string(), std::string());
          break;
        case 'Y':
          Priority = AnsiToInt(ItemValue(item));
          ApplyRuleAction(kRuleNone, std::string(), std::string(), std::string());
          break;
        case 'G':
          MessageFlags = AnsiToInt(ItemValue(item));
          ApplyRuleAction(kRuleNone, std::string(), std::string(), std::string());
          break;
        case 'H':
          HeaderText = ItemValue(item);
          break;
        case 'O': {
          const std::string folder = Expanded(ItemValue(item), true, refused);
          int32_t kind = 0;
          if (!refused && FolderAllowed(folder, kind))
            FolderText = folder;
          else
            Refuse(folder.empty() ? item : folder);
          break;
        }
        case 'P': {
          if (Mode == 1) break;
          const std::string folder = Expanded(ItemValue(item), true, refused);
          int32_t kind = 0;
          if (refused || !FolderAllowed(folder, kind)) {
            Refuse(folder.empty() ? item : folder);
          } else if (Mode == 2 && kind == 0) {
            // A relative folder is taken in the mailbox of the pass's recipient; any other form
            // carries its own place and goes as a full specification. For a whole message a
            // relative folder takes the second way too.
            Calls.CopyMessageToAccountFolder(C, GetToken(C.Recipient, Index, ';'), folder);
          } else {
            Calls.CopyMessageToFolderSpec(C, folder);
          }
          break;
        }
        case 'F':
          Forward(Expanded(ItemValue(item), false, refused));
          break;
        case 'M':
          // Must stand before the "F" it is meant for: Forward sends the composed text only if it
          // exists already, and then for each later "F" of the same rule.
          Compose(ItemValue(item));
          break;
        case 'T': {
          const std::string value = ItemValue(item);
          RuleName = Cut(value, kRuleNameMax);
          if (!value.empty() && Title) *Title = value;
          break;
        }
        case 'S':
          Result = kRulesResultNone;
          goOn = MessageAvailable;
          NeedsMessageLatch = true;
          return goOn;
        case 'X':
          return goOn;
        default:
          break;
      }
    }
    return goOn;
  }

  void Compose(const std::string& value) {
    IMailFlowContentSecurity& security = MailFlowContentSecurity();
    const std::string from = security.ExpandVariables(C, GetHeaderLineValue(value, kRuleMessageFrom), true);
    const std::string to = security.ExpandVariables(C, GetHeaderLineValue(value, kRuleMessageTo), true);
    const std::string subject = security.ExpandVariables(C, GetHeaderLineValue(value, kRuleMessageSubject), true);
    const std::string body = RuleMessageBody(value);
    std::string text = kRuleMessageFrom + EncodeAddressList(from, meQuoted, kComposedCharset) + "\r\n";
    text += kRuleMessageTo + EncodeAddressList(to, meQuoted, kComposedCharset) + "\r\n";
    text += kRuleMessageSubject + EncodeHeaderValueIfNeeded(subject, kComposedCharset, meQuoted) + "\r\n";
    text += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
    text += "Content-Transfer-Encoding: 8bit\r\n";
    text += "\r\n" + body + "\r\n";
    if (!C.FileName.empty()) {
      // Directives come before the variables of the body, so a "$$" that such a variable brings in
      // is not taken for a directive.
      if (text.find("$$") != std::string::npos) text = security.ApplyHeaderDirectives(C, text);
      Composed = security.ExpandVariables(C, text, true);
    }
    HasComposed = true;
  }

  // Removes the temporary file of a composed forward on every path.
  struct TTempFile {
    std::string Name;
    ~TTempFile() {
      if (!Name.empty()) DeleteFileUtf8(Name, true);
    }
  };

  // Sends a connection of its own, so sender, file and recipients of the running delivery stay as
  // they are. The local objects are torn down in reverse: the copy is cleared first, then the
  // temporary file goes.
  void Forward(const std::string& list) {
    TSMTPConnection copy;
    TTempFile temp;
    if (Mode == 2) {
      copy.From = GetToken(C.Recipient, Index, ';');
    } else {
      copy.From = C.From;
      copy.DontBounce = C.DontBounce;
    }
    copy.FileName = C.FileName;
    copy.RecurseCount = C.RecurseCount;
    copy.MsgID = Cut(C.MsgID, 31);
    copy.Size = C.Size;
    if (HasComposed) {
      // The name is set before the file is written, so a failed write is cleaned up as well.
      temp.Name = ServiceTempFileName(kRuleTempExtension, false);
      std::string text = Trim(Composed);
      // Doubles a dot at the start of a line, as SMTP requires in message data, where a lone dot
      // would end the text.
      ReplaceInPlace(text, "\n.", "\n..", true, true);
      if (text.find(kRuleMessageDate) == std::string::npos)
        text = kRuleMessageDate + RFC822DateNow(false, true) + "\r\n" + text;
      SaveStringToFile(text + "\r\n", temp.Name, false, false, false, false);
      copy.FileName = temp.Name;
    } else {
      // Only the unchanged message keeps its spam state, taken from the message or from the
      // recipient depending on the mode; a composed text is a new message and starts without one.
      if (Mode == 0) {
        copy.IsSpam = C.IsSpam;
        copy.WhiteListed = C.WhiteListed;
        copy.SpamAction = C.SpamAction;
        copy.SpamBypass = C.SpamBypass;
      } else {
        copy.IsSpam = IsRecipientSpam(C, Index);
        copy.WhiteListed = IsRecipientWhitelisted(C, Index);
        copy.SpamAction = GetRecipientSpamAction(C, Index);
        copy.SpamBypass = GetRecipientSpamBypass(C, Index);
      }
      copy.DedupeObject = C.DedupeObject;
      if (copy.DedupeObject) copy.DedupeObject->Retain();
    }
    std::string recipients = list;
    DropSameMailboxRecipients(C, recipients);
    struct TShared {
      TSMTPConnection& Copy;
      ~TShared() {
        TDedupeObject::Release(Copy.DedupeObject);
        Copy.DedupeObject = nullptr;
        ClearSMTPConnection(Copy, true, true);
      }
    } shared{copy};
    Calls.SendInternalMail(copy, recipients);
  }

  // ---- verdicts ----

  void ApplyToRecipient(int32_t i, uint8_t digit, const std::string& folder, const std::string& header,
                        const std::string& name) {
    if (!folder.empty()) SetRecipientAttribute(C, i, aiFolder, Cut(folder, 255));
    if (!header.empty()) {
      std::string h;
      GetRecipientAttribute(C, i, aiHeader, h);
      // Lines of earlier rules are kept and a missing line end is added: "X-A: 1" and then "X-B:
      // 2" give two lines. The 255 bytes are the limit for all of them together.
      if (!h.empty() && (h.size() < 2 || h.compare(h.size() - 2, 2, "\r\n") != 0)) h += "\r\n";
      SetRecipientAttribute(C, i, aiHeader, Cut(h + header, 255));
    }
    // Bit 0 is encryption, bit 1 says a priority follows in bits 2 to 4, bit 5 says flags follow
    // from bit 6 on. Encryption, priority 3 and flags 1 make 1 + 2 + 12 + 32 + 64 = 111;
    // priorities up to 7 fit below bit 5.
    int32_t bits = Encrypt ? 1 : 0;
    if (Priority > 0) bits |= 2 | (Priority * 4);
    if (MessageFlags > 0) bits |= 32 | (MessageFlags * 64);
    if (bits != 0) {
      int32_t old = 0;
      GetRecipientAttribute(C, i, aiFlags, old);
      SetRecipientAttribute(C, i, aiFlags, old | bits);
    }
    switch (digit) {
      case kRuleReject:
        SetRecipientSpamReject(C, i, kRulesSpamReason, 0);
        Result = kRulesResultReject;
        break;
      case kRuleAccept:
        SetRecipientSpamAccept(C, i, kRulesSpamReason, 0, false);
        break;
      case kRuleDelete:
        SetRecipientSpamDelete(C, i, kRulesSpamReason, 0);
        Result = kRulesResultDelete;
        break;
      case kRuleMarkSpam:
        SetRecipientSpamMark(C, i, kRulesSpamReason, 0);
        break;
      case kRuleQuarantine:
        SetRecipientSpamQuarantine(C, i, kRulesSpamReason, 0);
        break;
      default:
        return;
    }
    SetRecipientAttribute(C, i, aiMatchingRule, name);
  }

  void ApplyRuleAction(uint8_t digit, const std::string& folder, const std::string& header, const std::string& name) {
    if (Mode == 0) {
      for (int32_t i = 0; i < C.Recipients; ++i) ApplyToRecipient(i, digit, folder, header, name);
    } else if (Mode == 1) {
      const std::string domain = GetAddressDomain(GetToken(C.Recipient, Index, ';'));
      for (int32_t i = 0; i < C.Recipients; ++i)
        if (GetAddressDomain(GetToken(C.Recipient, i, ';')) == domain) ApplyToRecipient(i, digit, folder, header, name);
    } else {
      ApplyToRecipient(Index, digit, folder, header, name);
    }
  }

  void ApplyMessageVerdict(uint8_t digit) {
    switch (digit) {
      case kRuleReject:
        SetSpamReject(C, kRulesSpamReason, 0);
        Result = kRulesResultReject;
        break;
      case kRuleAccept:
        SetSpamAccept(C, kRulesSpamReason, 0, false);
        break;
      case kRuleDelete:
        SetSpamDelete(C, kRulesSpamReason, 0);
        // Unlike ApplyToRecipient this does not report kRulesResultDelete; the deletion is noted
        // on the connection by the call above.
        Result = kRulesResultNone;
        break;
      case kRuleMarkSpam:
        SetSpamMark(C, kRulesSpamReason, 0);
        break;
      case kRuleQuarantine:
        SetSpamQuarantine(C, kRulesSpamReason, 0);
        break;
      default:
        break;
    }
  }
};

}  // namespace

TRuleCalls& RuleCalls() { return gRealRuleCalls; }

// ---- running ---------------------------------------------------------------------------------

uint8_t CHeckBWFile(TSMTPConnection& Connection, const std::string& FileName, bool HostMode, bool MessageAvailable,
                    const std::string& BypassListFile, uint8_t DefaultDigit, const std::string* RulesText,
                    int32_t RecipientIndex, std::string* Title, const std::string& BypassRecipient,
                    const TRuleFileOwner* Owner, TRuleCalls* Calls) {
  std::vector<std::string> lines;
  // RulesText wins over the file. Nothing to run, be it an empty text or a missing file, ends the
  // call before the bypass list is read.
  if (RulesText) {
    lines = SplitRuleLines(*RulesText);
    if (lines.empty()) return kRulesResultNone;
  } else if (!FileExistsUtf8(FileName, true)) {
    return kRulesResultNone;
  }
  if (!BypassListFile.empty() && !CheckListFile(Connection, BypassListFile, BypassRecipient, std::string())) {
    QueueLog(kRulesBypassedText + BypassListFile);
    return kRulesResultNone;
  }
  // Declared outside the try so that a result reached before an exception is still returned; a
  // failed construction gives kRulesResultNone.
  std::unique_ptr<TRulesPass> pass;
  try {
    pass = std::make_unique<TRulesPass>(Connection, FileName, HostMode, MessageAvailable, RecipientIndex, Title, Owner,
                                        Calls ? *Calls : RuleCalls());
    if (!RulesText) lines = SplitRuleLines(LoadFileToString(FileName, false, true, true));
    pass->Run(lines, DefaultDigit);
  } catch (const std::exception& e) {
    LogExceptionTrace(kRulesExceptionText + std::string(e.what()), e, kExceptionSource);
  }
  return pass ? pass->Result : kRulesResultNone;
}

// An own file beats the shared one, and Shared tells FolderAllowed which of the two it deals with.
// It stays false when no file is found.
std::string AccountRuleFile(const TUserSetting& Account, const std::string& Domain, bool& Shared) {
  Shared = false;
  const uint16_t bw = Account.Get(TUserSetting::BW);
  if (bw == 0) return std::string();
  std::string folder;
  if (Account.Get(TUserSetting::Attribute) == aaUser) {
    folder = FullMailboxPath(Account.Get(UserFields::MailBoxPath));
  } else {
    const std::string alias = CutAtSemicolon(Account.Get(TUserSetting::Alias));
    if (!alias.empty() && !Domain.empty()) folder = FullMailboxPath(Domain + "/" + alias + "/");
  }
  if (!folder.empty()) {
    if (folder.back() != '/') folder += '/';
    if (FileExistsUtf8(folder + kRuleFileName, true)) return folder + kRuleFileName;
  }
  // The account's number is padded to five digits: 7 gives "00007.dat".
  const std::string shared =
      ConfigPath() + kSharedRuleFolder + "/" + PadLeft(std::to_string(bw), 5, '0', false) + ".dat";
  if (!FileExistsUtf8(shared, true)) return std::string();
  Shared = true;
  return shared;
}

uint8_t ProcessAccountRules(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Domain,
                            const std::string& BypassListFile, bool MessageAvailable, int32_t RecipientIndex,
                            std::string* Title, const std::string& BypassRecipient) {
  TRuleFileOwner owner;
  const std::string file = AccountRuleFile(Account, Domain, owner.Shared);
  if (file.empty()) return kRulesResultNone;
  owner.Domain = Domain;
  const std::string alias = CutAtSemicolon(Account.Get(TUserSetting::Alias));
  if (!alias.empty()) owner.Address = Lower(alias.find('@') == std::string::npos ? alias + "@" + Domain : alias);
  owner.MailboxPath = file.substr(0, file.rfind('/') + 1);
  return CHeckBWFile(Connection, file, false, MessageAvailable, BypassListFile, 0, nullptr, RecipientIndex, Title,
                     BypassRecipient, &owner, nullptr);
}

}  // namespace gs
