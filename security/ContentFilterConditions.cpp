/*
 * Decides whether the conditions of a filter rule hold for one mail message.
 * MatchContentFilterConditions walks the list and joins the answers; MatchContentFilterCondition
 * picks the test by expression kind, and a header test goes either to the body and attachment
 * index or to MatchHeaderCondition. There the text is fetched from the envelope or the message
 * file, the pattern is adapted to the kind, and the pair goes to the text matcher, or item by item
 * to MatchContainList for address lists with an all or any flag. A prepared pattern takes the same
 * path and brings its word automaton along. Two header kinds also change the message file when
 * they match, so evaluation has side effects.
 */
#include "security/ContentFilterConditions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/UserGroupsIndex.h"
#include "crypto/PatternUnit.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitHeaderWords.h"
#include "net/DNSQueryUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitSchedule.h"
#include "runtime/CommandUnitServer.h"
#include "security/AntiSpamUnit.h"
#include "security/AntiVirusUnit.h"
#include "security/BayesianUnit.h"
#include "security/ContentFilterActions.h"
#include "security/ContentPatternCache.h"
#include "security/ContentSecuritySettings.h"
#include "security/SystemVariableUnit.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitRepair.h"
#include "smtp/SMTPUnitSettings.h"

namespace gs {

namespace {

// Bits of a sender/recipient test. Without the first bit the sender is examined. The keep bit sets
// the sense of the membership test: 0x0C (membership and keep) holds for a local sender who is a
// member, 0x04 alone for a local sender who is not.
constexpr uint8_t kSenderRecipientRecipients = 0x01;
constexpr uint8_t kSenderRecipientRemote = 0x02;
constexpr uint8_t kSenderRecipientMembership = 0x04;
constexpr uint8_t kSenderRecipientKeep = 0x08;

// Handed to ThreadSessionLock both on entry and on exit, so the two calls of one thread must work
// on the same counter.
thread_local int32_t tFilterSessionCount = 0;

// A position past the end counts as a word boundary, so callers may pass the index just behind a
// match.
bool IsWordByte(const std::string& s, size_t i) { return i < s.size() && IsWordChar(s[i]); }

// With whole set, the byte behind the prefix must not be a word character: "spam" starts "spam!"
// but not "spammer".
bool StartsWithWord(const std::string& text, const std::string& pattern, bool whole) {
  if (text.compare(0, pattern.size(), pattern) != 0 || text.size() < pattern.size()) return false;
  return !whole || !IsWordByte(text, pattern.size());
}

bool EndsWithWord(const std::string& text, const std::string& pattern, bool whole) {
  if (pattern.size() > text.size()) return false;
  const size_t start = text.size() - pattern.size();
  if (text.compare(start, pattern.size(), pattern) != 0) return false;
  // The test for start == 0 must come first, since text[start - 1] does not exist when the pattern
  // covers the whole text.
  return !whole || start == 0 || !IsWordChar(text[start - 1]);
}

// A regular expression of a rule, always without regard to case and with
// the match limit of the settings: a limit reached is logged and counts as
// no match.
bool RuleRegExFound(const std::string& pattern, const std::string& text) {
  const int32_t rc =
      CachedRegExSearch(pattern, text, static_cast<uint32_t>(ContentSecuritySettings().ContentFilterMatchLimit));
  if (rc == kRegExLimitReached) WriteLog(ltError, kLogSystemSource, kRegExLimitText + pattern, 1, 0);
  return rc > 0;
}

// The list file of a "contains in file" test, confined to the
// configuration folder; empty (and logged) when the name leaves it.
std::string ConfinedListPath(const std::string& name) {
  const std::string root = ServerSettings().ConfigPath;
  // Absolute names and drive prefixes such as "C:" are refused before a path is built, because the
  // name is later simply appended to the root.
  bool bad = name.empty() || name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':');
  for (char ch : name)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) bad = true;
  std::string relative = name;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  // Looks at the name one path component at a time, so "a/../b" is refused while "a..b" passes.
  // Backslashes were turned into "/" first, so both separators are covered.
  for (size_t start = 0; !bad && start <= relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (relative.compare(start, end - start, "..") == 0) bad = true;
    start = end + 1;
  }
  std::string canonicalRoot, canonical;
  // The text checks above say nothing about where the path really leads, so the resolved path must
  // also lie below the resolved root. Root and name are joined without a separator: ConfigPath has
  // to end with one.
  if (!bad && !root.empty() && CanonicalPath(root, canonicalRoot) && CanonicalPath(root + relative, canonical) &&
      PathIsBelow(canonicalRoot, canonical, true))
    return canonical;
  if (!bad && !root.empty() && !CanonicalPath(root + relative, canonical)) return root + relative;  // missing: empty list
  WriteLog(ltError, kLogSystemSource, kListNameRefusedText + name, 1, 0);
  return std::string();
}

// A pattern that starts with "[" and a letter goes to MatchPatternList as it stands; anything else
// is a file name and must pass ConfinedListPath. A refused name gives false here, so the negated
// test ctNoContainFile then holds.
bool ContainFileMatches(const std::string& pattern, const std::string& text, uint8_t flags, bool notIP) {
  const bool caseSensitive = (flags & saCaseSensitive) != 0;
  const bool whole = (flags & saWholeWords) != 0;
  // The text doubles as the IP argument only for the client address test; other kinds pass an
  // empty one.
  const std::string ip = notIP ? std::string() : text;
  if (pattern.size() > 1 && pattern[0] == '[' && std::isalpha(static_cast<unsigned char>(pattern[1])))
    return MatchPatternList(text, pattern, ip, false, whole, caseSensitive, whole);
  const std::string path = ConfinedListPath(pattern);
  if (path.empty()) return false;
  return MatchPatternList(text, path, ip, true, whole, caseSensitive, whole);
}

std::string HeaderText(const TSMTPConnection& c, const std::string& name, int32_t mode) {
  return DecodeHeaderText(GetHeaderValue(c.FileName, name, mode, std::string(), std::string()));
}

// An address without a domain belongs to the primary domain.
std::string WithDomain(const std::string& address) {
  if (address.find('@') != std::string::npos) return address;
  return address + "@" + PrimaryDomainByIndex(0);
}

// A bare name such as "bob" is judged by the primary domain, because WithDomain completes it
// before the lookup.
bool IsLocalMailbox(const std::string& address) { return IsLocalDomain(WithDomain(ExtractAddress(address, true))); }

// An empty list asks whether the address has an account at all; otherwise one matching group or
// address is enough. Without the keep bit the answer is turned round.
bool MembershipHolds(const std::string& address, const std::string& list, uint8_t bits) {
  const std::string bare = WithDomain(ExtractAddress(address, true));
  bool member = false;
  if (TrimSpaces(list).empty()) {
    TUserSetting account;
    member = GetAccountSetting(bare, account);
  } else {
    // The tested address is mapped to its primary address, but plain list items are only
    // lower-cased. An item therefore matches only when it is spelled like that primary address,
    // apart from case.
    const std::string primary = LowerCaseAscii(PrimaryAddressOf(bare));
    TAnsiStringArray items;
    SplitToArray(list, ';', items, true);
    for (const std::string& item : items) {
      if (item.empty()) continue;
      member = IsGroupReference(item) ? IsGroupMember(primary, item, false) : LowerCaseAscii(item) == primary;
      if (member) break;
    }
  }
  return (bits & kSenderRecipientKeep) ? member : !member;
}

// A source route naming this server ("@host:rest") keeps only the rest.
std::string DropOwnSourceRoute(const std::string& address) {
  std::string bare = ExtractAddress(address, true);
  const size_t colon = bare.find(':');
  if (!bare.empty() && bare[0] == '@' && colon != std::string::npos) {
    const std::string host = bare.substr(1, colon - 1);
    if (IsLocalDomain(host) || SameTextAscii(host, ServerHostName())) bare.erase(0, colon + 1);
  }
  return bare;
}

bool SenderRecipientHolds(TSMTPConnection& c, uint8_t bits, const std::string& list) {
  // For the sender, the remote bit wins over the membership bit, and membership is asked only of a
  // local sender. A sender from outside gives false whatever the list says.
  if (!(bits & kSenderRecipientRecipients)) {
    const bool local = IsLocalMailbox(c.From);
    if (bits & kSenderRecipientRemote) return !local;
    if (local && (bits & kSenderRecipientMembership)) return MembershipHolds(c.From, list, bits);
    return local;
  }
  std::vector<std::string> recipients;
  // A non-empty recipient text counts as one recipient even when the counter is still zero.
  const int32_t count = std::max<int32_t>(c.Recipients, c.Recipient.empty() ? 0 : 1);
  for (int32_t i = 0; i < count; ++i) recipients.push_back(DropOwnSourceRoute(GetListItem(c.Recipient, i)));
  // One recipient outside the local domains is enough. With no recipients all_of is true, so the
  // result is false.
  if (bits & kSenderRecipientRemote)
    return !std::all_of(recipients.begin(), recipients.end(), [](const std::string& r) { return IsLocalMailbox(r); });
  const bool anyLocal =
      std::any_of(recipients.begin(), recipients.end(), [](const std::string& r) { return IsLocalMailbox(r); });
  if (anyLocal && (bits & kSenderRecipientMembership)) return MembershipHolds(recipients.front(), list, bits);
  return anyLocal;
}

// CheckDNSBL's answer is inverted: false from it means listed. A named zone is asked alone;
// without one, the zone list is read from the configuration folder for this call. An unknown
// client address counts as not listed.
bool RBLListed(TSMTPConnection& c, const std::string& zone, const std::string& extra) {
  const std::string ip = GetRemoteIP(c);
  if (ip.empty()) return false;
  std::string zoneOut;
  if (!zone.empty()) return !CheckDNSBL(ip, zoneOut, 255, std::string(), zone, extra);
  const std::string zones = LoadFileToString(ServerSettings().ConfigPath + kRBLFileName, false, true, true);
  return !CheckDNSBL(ip, zoneOut, 255, zones, std::string(), extra);
}

// Builds the value byte by byte, lowest first, so the stored record reads the same whatever the
// byte order of the host. The caller must make sure that 8 bytes exist from offset on.
double ReadLEDouble(const std::string& bytes, size_t offset) {
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The directory path of a folder text with one final "/".
std::string DirectoryPath(std::string path) {
  // Both separators and repeated final ones are evened out, so "a\b\\" and "a/b" both give "a/b/"
  // and can be compared as text. An empty path gives "/".
  std::replace(path.begin(), path.end(), '\\', '/');
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + "/";
}

bool FolderHolds(TSMTPConnection& c, const std::string& value) {
  // The resolved path stays in this evaluation: the rule set is shared by
  // every thread and only read.
  std::string spec = value;
  TUserSetting account;
  const int32_t kind = GetFolderSpecKind(spec, account);
  // Kind 0 is neither a path nor an account folder, so it is compared with the last recipient.
  // Only the specification is lowered here: LastRecipient must already be in lower case to match.
  if (kind == 0) return LowerCaseAscii(spec) == c.LastRecipient;
  // The folder of an account is relative to its mailbox, so the mailbox path goes in front before
  // the comparison with the folder that holds the message file.
  if (kind == 2) spec = AccountMailboxPath(account, std::string()) + spec;
  const std::string folder = c.FileName.substr(0, c.FileName.find_last_of("/\\") + 1);
  return SameTextAscii(DirectoryPath(spec), DirectoryPath(folder));
}

int64_t PatternInteger(const std::string& pattern) { return AnsiToInt64(TrimSpaces(pattern)); }

bool NegatedResultApplies(THeaderType headerType) { return headerType != htHasAttachment && headerType != htAll; }

}  // namespace

// The header kinds that are decided without comparing a text rely on this list to turn their
// answer round. A new negated type must be added here, or those kinds would treat it as a positive
// one.
bool IsNegatedContainType(TContainType ContainType) {
  switch (ContainType) {
    case ctIsNot:
    case ctNoContain:
    case ctNoStart:
    case ctNoEnd:
    case ctNoContainList:
    case ctNoRegEx:
    case ctNoContainFile:
      return true;
    default:
      return false;
  }
}

namespace {

// Whether the word automaton answers a contain test with this pattern as
// it stands: a ";" list, or one word it would take untrimmed (it trims and
// splits at ";").
bool AutomatonAnswers(TContainType type, const std::string& pattern) {
  // "a;b" qualifies as a list, but under ctContain it is one literal text with a semicolon and
  // does not. A word with a blank at either end is excluded because trimming would change what it
  // matches. The casts keep bytes above 0x7F from comparing as negative.
  switch (type) {
    case ctContainList:
    case ctNoContainList:
      return pattern.find(';') != std::string::npos;
    case ctContain:
    case ctNoContain:
      return !pattern.empty() && pattern.find(';') == std::string::npos &&
             static_cast<uint8_t>(pattern.front()) > ' ' && static_cast<uint8_t>(pattern.back()) > ' ';
    default:
      return false;
  }
}

bool HasVariableMark(const std::string& pattern) { return pattern.find(kVariableMark) != std::string::npos; }

// Prepared: the pattern is Prepared->Text(), and its automaton is used
// where it was built for the case rule of Flags.
bool MatchContainTextWith(TContainType ContainType, const std::string& Pattern, const TPreparedPattern* Prepared,
                          const std::string& TextIn, uint8_t Flags, bool NotIP) {
  // The text is copied only where it must change: most rules read it as it
  // stands.
  std::string plain;
  const std::string* text = &TextIn;
  // Without a "<" the conversion is skipped, so entities in such a text stay undecoded even with
  // saHTMLToText set.
  if ((Flags & saHTMLToText) && TextIn.find('<') != std::string::npos) {
    plain = HTMLToText(TextIn, htDecodeEntities);
    text = &plain;
  }
  const bool fold = !(Flags & saCaseSensitive);
  const bool whole = (Flags & saWholeWords) != 0;
  switch (ContainType) {
    // Expressions and list files return before the case folding below: they get the pattern and
    // text unlowered and apply their own case rule.
    case ctRegEx: return RuleRegExFound(Pattern, *text);
    // A search that ran into the match limit counts as not found, so this negated form holds for
    // it.
    case ctNoRegEx: return !RuleRegExFound(Pattern, *text);
    case ctContainFile: return ContainFileMatches(Pattern, *text, Flags, NotIP);
    case ctNoContainFile: return !ContainFileMatches(Pattern, *text, Flags, NotIP);
    case ctContainList:
    case ctNoContainList:
    case ctContain:
    case ctNoContain:
      // A list, or one word, folds letters inside its automaton: the text
      // is not lowered.
      if (AutomatonAnswers(ContainType, Pattern)) {
        // Words gives null when the pattern was prepared for the other case rule or has no
        // automaton; the lookup by pattern text then takes over.
        const TWordSetMatcher* words = Prepared ? Prepared->Words(fold) : nullptr;
        const bool found =
            words ? WordSetContains(*words, *text, whole) : CachedListContains(Pattern, *text, whole, fold);
        // The comparison covers both senses at once: for ctNoContain the right side is false, so
        // the test holds exactly when nothing was found.
        return found == (ContainType == ctContainList || ContainType == ctContain);
      }
      break;
    default:
      break;
  }
  // Text and pattern must go through the same folding, or a pattern with capitals could not match
  // a lowered text.
  const std::string t = fold ? LowerFilterText(*text) : *text;
  const std::string pattern = fold ? LowerFilterText(Pattern) : Pattern;
  switch (ContainType) {
    case ctIs: return t == pattern;
    case ctIsNot: return t != pattern;
    case ctStart: return StartsWithWord(t, pattern, whole);
    case ctNoStart: return !StartsWithWord(t, pattern, whole);
    case ctEnd: return EndsWithWord(t, pattern, whole);
    case ctNoEnd: return !EndsWithWord(t, pattern, whole);
    // Reached by patterns the automaton does not take: an empty one, one with a semicolon, or one
    // with a blank or control byte at an end. These are searched literally.
    case ctContain: return FindStr(pattern, t, 1, 0, whole, false) > 0;
    case ctNoContain: return FindStr(pattern, t, 1, 0, whole, false) == 0;
    // A list comes here only without a semicolon, that is, with a single item.
    case ctContainList: return ContainsAnyItem(pattern, t, true, whole, ';');
    case ctNoContainList: return !ContainsAnyItem(pattern, t, true, whole, ';');
    default: return false;
  }
}

}  // namespace

// FHasVariables is worked out from FText, because the parameter has been moved from by then.
// Members are initialised in the order the class declares them, so FText must stay declared ahead
// of FHasVariables.
TPreparedPattern::TPreparedPattern(std::string Text, TContainType ContainType, uint8_t Flags)
    : FText(std::move(Text)), FHasVariables(HasVariableMark(FText)), FFold(!(Flags & saCaseSensitive)) {
  // Stays null for other test types; MatchContainTextWith then works from the text. The shared
  // pointer keeps the automaton alive for as long as this preparation exists.
  if (AutomatonAnswers(ContainType, FText)) FWords = CachedWordSet(FText, FFold);
}

bool MatchContainText(TContainType ContainType, const std::string& Pattern, const std::string& Text, uint8_t Flags,
                      bool NotIP) {
  return MatchContainTextWith(ContainType, Pattern, nullptr, Text, Flags, NotIP);
}

bool MatchContainText(TContainType ContainType, const TPreparedPattern& Pattern, const std::string& Text, uint8_t Flags,
                      bool NotIP) {
  return MatchContainTextWith(ContainType, Pattern.Text(), &Pattern, Text, Flags, NotIP);
}

bool MatchContainList(TContainType ContainType, const std::string& Pattern, const std::vector<std::string>& Items,
                      uint8_t Flags, bool NotIP) {
  auto one = [&](const std::string& item) { return MatchContainText(ContainType, Pattern, item, Flags, NotIP); };
  if (Flags & saAll) return std::all_of(Items.begin(), Items.end(), one);
  if (Flags & saAny) return std::any_of(Items.begin(), Items.end(), one);
  return false;
}

TTimeCondition DecodeTimeCondition(const std::string& Text) {
  std::string bytes = Base64DecodeStr(TrimSpaces(Text));
  // Cuts or pads to the fixed size, so the reads below stay inside the string. The layout is a
  // flag, 7 day bytes, a flag, two doubles, a flag and two doubles: 1+7+1+16+1+16 = 42. Parts
  // missing from a short text read as zero, which leaves their flags off.
  bytes.resize(kTimeConditionSize, '\0');
  TTimeCondition t;
  t.WeekDaysOn = bytes[0] != 0;
  for (size_t i = 0; i < 7; ++i) t.WeekDays[i] = static_cast<uint8_t>(bytes[1 + i]);
  t.TimeOn = bytes[8] != 0;
  t.FromTime = ReadLEDouble(bytes, 9);
  t.ToTime = ReadLEDouble(bytes, 17);
  t.DateOn = bytes[25] != 0;
  t.FromDate = ReadLEDouble(bytes, 26);
  t.ToDate = ReadLEDouble(bytes, 34);
  return t;
}

// Every part that is switched on must hold; with all three switched off the condition holds at any
// time.
bool TimeConditionHolds(const TTimeCondition& t, double Now) {
  if (t.WeekDaysOn) {
    TDecodedDateTime date{};
    // DayOfWeek counts from 1, so Sunday is entry 0. The day is that of Now itself: 03:00 on
    // Saturday is checked against Saturday, even in a time window that opened on Friday evening.
    if (!TryDecodeDateTime(Now, date) || t.WeekDays[date.DayOfWeek - 1] == 0) return false;
  }
  if (t.TimeOn) {
    const double now = Now - std::floor(Now);
    // Times are fractions of a day. A window whose end is not after its start runs over midnight:
    // from 22:00 (0.917) to 06:00 (0.25), 03:00 (0.125) is inside through the second comparison.
    // Equal ends cover the whole day.
    const bool inside = t.ToTime > t.FromTime ? (now >= t.FromTime && now <= t.ToTime)
                                              : (now >= t.FromTime || now <= t.ToTime);
    if (!inside) return false;
  }
  if (t.DateOn) {
    // Dropping the time of day makes the last date count in full, up to midnight.
    const double today = std::floor(Now);
    if (!(t.FromDate <= today && today <= t.ToDate)) return false;
  }
  return true;
}

int32_t GetFolderSpecKind(std::string& Spec, TUserSetting& Account) {
  const size_t colon = Spec.find(':');
  int32_t kind = 0;
  if (colon != std::string::npos && Spec.substr(0, colon).find('@') != std::string::npos &&
      GetAccountSetting(Spec.substr(0, colon), Account)) {
    Spec.erase(0, colon + 1);
    kind = 2;
  } else if (!Spec.empty() && (Spec[0] == '/' || Spec[0] == '\\' || colon != std::string::npos)) {
    return 1;
  }
  // Runs after the account part has been cut off, so the spam folder is recognised inside a named
  // account too. Absolute paths have returned already and keep their text.
  if (SameTextAscii(Spec, SMTPEngineSettings().SpamFolderName)) Spec = kSpamFolderAlias;
  return kind;
}

namespace {

// Prepared: PatternIn is Prepared->Text(), whose preparation answers for it
// while the kind leaves it as it stands.
bool MatchHeaderConditionWith(TSMTPConnection& Connection, THeaderType HeaderType, TContainType ContainType,
                              const std::string& PatternIn, const TPreparedPattern* Prepared, const std::string& Text,
                              uint8_t Flags, int32_t RecipientIndex) {
  TSMTPConnection& c = Connection;
  const bool isCompare = ContainType == ctIs || ContainType == ctIsNot;
  const bool listFlags = (Flags & (saAll | saAny)) != 0;
  const bool negated = IsNegatedContainType(ContainType);
  // Kinds answered without comparing a text.
  auto decided = [&](bool result) { return (negated && NegatedResultApplies(HeaderType)) ? !result : result; };
  // These kinds return before variables are expanded, so their patterns are taken literally.
  switch (HeaderType) {
    case htHasAttachment:
    case htAll:
      return true;
    case htIsSpam:
      // A negative index asks about the message as a whole. For a single recipient, an index
      // beyond the attributes counts as not spam.
      if (RecipientIndex < 0) return decided(c.IsSpam);
      return decided(static_cast<size_t>(RecipientIndex) < c.Attributes.size() &&
                     c.Attributes[static_cast<size_t>(RecipientIndex)].IsSpam != 0);
    case htSMTPAuth: return decided(c.Auth);
    case htLocalIP: return decided(c.IsLocalIP);
    case htSizeLower:
      // Both limits are inclusive, unlike the sreMessageSize test, and compare as unsigned 32-bit
      // values: a pattern of 4294967296 wraps to 0.
      return decided(static_cast<uint32_t>(c.Size) <= static_cast<uint32_t>(PatternInteger(PatternIn)));
    case htSizeGreater:
      return decided(static_cast<uint32_t>(c.Size) >= static_cast<uint32_t>(PatternInteger(PatternIn)));
    case htScore: {
      const int64_t n = PatternInteger(PatternIn);
      const int64_t score = ClampSpamScore(c.SpamHits);
      // The sign picks the direction: "5" holds for scores of 5 and more, "-5" for scores of 5 and
      // less.
      return decided(n >= 0 ? score >= n : score <= -n);
    }
    case htSenderRecipient: {
      const size_t semi = PatternIn.find(';');
      const uint8_t bits = static_cast<uint8_t>(AnsiToInt(TrimSpaces(PatternIn.substr(0, semi))));
      return decided(SenderRecipientHolds(c, bits, semi == std::string::npos ? "" : PatternIn.substr(semi + 1)));
    }
    case htTimeCondition: return decided(TimeConditionHolds(DecodeTimeCondition(PatternIn), NowLocal()));
    case htRBL: {
      // The part before the semicolon is the zone, the rest the extra argument. An empty zone
      // falls back to the zone list file.
      const size_t semi = PatternIn.find(';');
      return decided(RBLListed(c, TrimSpaces(PatternIn.substr(0, semi)),
                               semi == std::string::npos ? "" : PatternIn.substr(semi + 1)));
    }
    default:
      break;
  }

  // The rule's own pattern is read in place; a changed one is kept here.
  std::string edited;
  const std::string* pattern = &PatternIn;
  // After this call pattern no longer points to PatternIn, and that address comparison is what
  // switches the preparation off further down. Change the pattern only through here, or a stale
  // automaton would answer for it.
  auto setPattern = [&](std::string value) {
    edited = std::move(value);
    pattern = &edited;
  };
  std::string text;
  const std::string* subject = &text;
  std::vector<std::string> items;
  bool itemList = false;
  bool notIP = true;
  switch (HeaderType) {
    case htFrom: text = HeaderText(c, "From: ", rhFirst); break;
    case htSubject: text = HeaderText(c, "Subject: ", rhFirst); break;
    case htDate: text = HeaderText(c, "Date: ", rhFirst); break;
    case htReplyTo: text = HeaderText(c, "Reply-To: ", rhFirst); break;
    case htPriority: text = HeaderText(c, "X-Priority: ", rhFirst); break;
    case htTo:
    case htCc: {
      const std::string raw =
          GetHeaderValue(c.FileName, HeaderType == htTo ? "To: " : "Cc: ", rhFirst, std::string(), std::string());
      // With an all or any flag the header is split so that each mailbox is tested alone;
      // otherwise the decoded header is one text.
      if (listFlags) {
        TAnsiStringList mailboxes;
        ParseAddressList(raw, &mailboxes, nullptr, true, false, true, false, false);
        for (int32_t i = 0; i < mailboxes.Count(); ++i) items.push_back(ExtractAddress(mailboxes.Get(i), true));
        itemList = true;
      } else {
        text = DecodeHeaderText(raw);
      }
      break;
    }
    case htBcc:
      text = c.Recipient;
      if (c.FileName.empty()) text += c.LastRecipient;
      break;
    case htBody:
    case htAttachment:
    case htBodyA:
    case htStripAttachment:
    case htRenameAttachment:
      // Points at the caller's text instead of copying it, since a body can be large.
      subject = &Text;
      break;
    case htRecipient: {
      const bool noFile = c.FileName.empty();
      if (listFlags) {
        for (int32_t i = 0; i < c.Recipients; ++i) items.push_back(ExtractAddress(GetListItem(c.Recipient, i), true));
        if (noFile && !c.LastRecipient.empty()) items.push_back(ExtractAddress(c.LastRecipient, true));
        itemList = true;
        if (isCompare) setPattern(ExtractAddress(*pattern, true));
      } else if (isCompare) {
        setPattern(ExtractAddress(*pattern, true));
        const int32_t count = c.Recipients + ((noFile && !c.LastRecipient.empty()) ? 1 : 0);
        // An exact test needs a single recipient. With more than one the text is empty, so ctIs
        // cannot match a given address and ctIsNot holds.
        text = count > 1 ? std::string() : ExtractAddress(GetListItem(c.Recipient + c.LastRecipient, 0), true);
      } else {
        text = c.Recipient;
        // Adds the last recipient unless the list already ends with it. For "a@x;b@x;" and "b@x"
        // the comparison starts at 8-3-1 = 4 and finds "b@x", so nothing is added.
        if (noFile && !c.LastRecipient.empty() &&
            !(text.size() >= c.LastRecipient.size() + 1 &&
              text.compare(text.size() - c.LastRecipient.size() - 1, c.LastRecipient.size(), c.LastRecipient) == 0))
          text += c.LastRecipient + ";";
        // Without this, an "ends with" test would meet the separator instead of the end of the
        // last address.
        if (!text.empty() && text.back() == ';') text.pop_back();
      }
      break;
    }
    case htSender:
      text = c.From;
      // Exact tests reduce both sides to the bare address; the other tests see the sender as it
      // was given.
      if (isCompare) {
        setPattern(ExtractAddress(*pattern, true));
        text = ExtractAddress(c.From, true);
      }
      break;
    case htCustom: {
      // The pattern holds header name and value: "X-Foo: bar" has its colon at 5, giving the name
      // "X-Foo: " and, from position 7, the value "bar". The name must be taken first, because
      // setPattern replaces the text it is read from.
      const size_t colon = pattern->find(':');
      const std::string name = TrimSpaces(pattern->substr(0, colon)) + ": ";
      // The min covers a pattern that ends at its colon: for "X-Foo:" the start would be 7 in a
      // text of 6 bytes, and substr would throw.
      setPattern(colon == std::string::npos ? std::string()
                                            : TrimSpaces(pattern->substr(std::min(colon + 2, pattern->size()))));
      text = HeaderText(c, name, isCompare ? rhFirst : rhJoined);
      break;
    }
    case htAny: text = c.FileName.empty() ? std::string() : ReadFilePartHeaders(c.FileName, false); break;
    case htIP:
      text = GetRemoteIP(c);
      notIP = false;
      // An address covered by the pattern's list replaces that pattern, so the plain equality test
      // below succeeds for ctIs and fails for ctIsNot.
      if (isCompare && !text.empty() && IPInList(text, *pattern, false)) setPattern(text);
      break;
    case htHostName: text = c.DynamicHost; break;
    case htPTRRecord: {
      const std::string ip = GetRemoteIP(c);
      if (!ip.empty()) ReverseDNSLookup(ip, text);
      break;
    }
    case htHasCharset: text = c.FileName.empty() ? std::string() : GetMessageFileCharset(c.FileName); break;
    default:
      break;
  }

  // The preparation holds for the rule's own pattern only, not for one
  // this test has changed.
  auto prepared = [&] { return pattern == &PatternIn ? Prepared : nullptr; };
  // Comes after the kinds have cut their pattern and before the rename split, so variables work in
  // the mask as well as in the tested name. An expanded pattern is a changed one and loses its
  // preparation.
  if (prepared() ? prepared()->HasVariables() : HasVariableMark(*pattern))
    setPattern(ExpandVariables(c, *pattern, false, false));
  std::string mask;
  if (HeaderType == htRenameAttachment) {
    const size_t semi = pattern->find(';');
    // A rename pattern is the mask for the new name, ";" and the pattern the attachment name is
    // tested against. The mask must be taken before setPattern overwrites the text.
    mask = pattern->substr(0, semi);
    setPattern(semi == std::string::npos ? std::string() : TrimSpaces(pattern->substr(semi + 1)));
  }
  // Only To, Cc and recipient tests build an item list. Other kinds ignore the all and any flags
  // and compare their single text.
  const bool result = (listFlags && itemList)
                          ? MatchContainList(ContainType, *pattern, items, Flags, notIP)
                          : MatchContainTextWith(ContainType, *pattern, prepared(), *subject, Flags, notIP);
  // An empty name would stand for every attachment of the message: a part
  // known only by its disposition is never stripped or renamed that way.
  if (result && !Text.empty() && HeaderType == htStripAttachment)
    StripOrRenameAttachments(c.FileName, Text, std::string());
  // The match itself triggers the change to the message file, so evaluating such a condition twice
  // would also act twice.
  if (result && !Text.empty() && HeaderType == htRenameAttachment) StripOrRenameAttachments(c.FileName, Text, mask);
  return result;
}

}  // namespace

bool MatchHeaderCondition(TSMTPConnection& Connection, THeaderType HeaderType, TContainType ContainType,
                          const std::string& Pattern, const std::string& Text, uint8_t Flags, int32_t RecipientIndex) {
  return MatchHeaderConditionWith(Connection, HeaderType, ContainType, Pattern, nullptr, Text, Flags, RecipientIndex);
}

bool MatchHeaderCondition(TSMTPConnection& Connection, THeaderType HeaderType, TContainType ContainType,
                          const TPreparedPattern& Pattern, const std::string& Text, uint8_t Flags,
                          int32_t RecipientIndex) {
  return MatchHeaderConditionWith(Connection, HeaderType, ContainType, Pattern.Text(), &Pattern, Text, Flags,
                                  RecipientIndex);
}

bool MatchContentFilterCondition(TSMTPConnection& Connection, const TContentFilterCondition& Condition,
                                 TContentFilterRecord& Record, int32_t RecipientIndex) {
  TSMTPConnection& c = Connection;
  const TContentFilterCondition& k = Condition;
  // Without the lock the condition counts as not met. Once it is held, leave only through the
  // unlock after the try block: a return from inside the switch would keep the session locked.
  if (!ThreadSessionLock(FilterThreadSession(), true, tFilterSessionCount, std::string(), 0)) return false;
  const auto started = std::chrono::steady_clock::now();
  bool result = false;
  try {
    switch (k.Expression) {
      // Body and attachment kinds are answered from the index in Record; the rest are tested
      // directly with an empty body text.
      case sreHeader:
        if (k.HeaderType == htAVChecked)
          result = AVCheckedMatches(c, k.StringAttrib);
        else if (IsIndexedHeaderType(k.HeaderType))
          result = LookupConditionIndex(c, k.HeaderType, k.ContainType, k.StringAttrib, k.Contain, Record);
        else
          result = MatchHeaderCondition(c, k.HeaderType, k.ContainType, k.Contain, std::string(), k.StringAttrib,
                                        RecipientIndex);
        break;
      case sreMessageSize:
        // Both directions are strict, so a message of exactly the given size meets neither.
        result = k.MessageSizeSmaller ? c.Size < k.MessageSize : c.Size > k.MessageSize;
        break;
      case sreAll: result = true; break;
      case sreExecutable:
        // MessageSize serves several kinds of expression: here its low byte is the filter type,
        // for sreSenderRecipient it holds the test bits.
        result = RunExternalFilter(c, static_cast<TExternalFilterType>(k.MessageSize & 0xFF), k.Contain);
        break;
      case sreRBL: result = RBLListed(c, k.Value, k.Contain); break;
      case sreSenderRecipient:
        result = SenderRecipientHolds(c, static_cast<uint8_t>(k.MessageSize), k.Contain);
        break;
      case sreRFC822: result = k.StringAttrib != 0 && MessageFileNeedsRepair(c, k.StringAttrib); break;
      case sreSpamProb: {
        // The division drops the remainder before a strict comparison: 9950 becomes 99, which is
        // not greater than 99.
        const int64_t prob = c.BayesianProb / 100;
        result = k.MessageSizeSmaller ? prob < k.MessageSize : prob > k.MessageSize;
        break;
      }
      case sreSpamScore: {
        const int32_t score = ClampSpamScore(c.SpamHits);
        result = k.MessageSizeSmaller ? score < k.MessageSize : score > k.MessageSize;
        break;
      }
      case sreTime: result = TimeConditionHolds(DecodeTimeCondition(k.Contain), NowLocal()); break;
      case sreDB: result = RunContentFilterSQL(c, k.Contain, k.Value, true); break;
      case sreAge: {
        TDateTime stamp = 0;
        // Value is a number of days added to the file time, so "7" holds from seven days after it
        // to the second. A file time that cannot be converted gives false.
        result = TryFileDateToDateTime(static_cast<int32_t>(c.CHECKPOINT), stamp) &&
                 NowLocal() >= stamp + AnsiToInt(TrimSpaces(k.Value));
        break;
      }
      case sreOwner: {
        const std::string sender = ExtractAddress(c.From, true);
        // A name in square brackets is looked up as a group; other values must equal the sender's
        // address exactly, including case.
        if (k.Value.size() >= 2 && k.Value.front() == '[' && k.Value.back() == ']')
          result = IsGroupMember(sender, k.Value, false);
        else
          result = k.Value == sender;
        break;
      }
      case sreFolder: result = FolderHolds(c, k.Value); break;
      default: result = false; break;
    }
  } catch (const std::exception&) {
    // A failed test counts as not met, and execution goes on to the unlock. The caller applies
    // LogicalNot afterwards, so a negated condition holds after a failure.
    result = false;
  }
  ThreadSessionLock(FilterThreadSession(), false, tFilterSessionCount, std::string(), 0);
  // The clock was started after the lock was obtained, so waiting for the lock is not counted.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (IsPerfThresholdExceeded(static_cast<int32_t>(elapsed)))
    LogPerformance(static_cast<int32_t>(elapsed), kContentFiltersPerfTag, true);
  return result;
}

bool MatchContentFilterConditions(TSMTPConnection& Connection, const TContentFilterConditions& Conditions,
                                  TContentFilterRecord& Record) {
  // Record keeps a bare pointer to the list, so the list must stay alive for as long as the record
  // may use it to build its index.
  Record.Conditions = &Conditions;
  bool running = false;
  bool brackets = false;
  std::string expression;
  bool first = true;
  for (const TContentFilterCondition& k : Conditions) {
    // Without brackets the list stops where its operator can no longer
    // change the result: "A AND B OR C" with A false is false, C unread.
    if (!first && !brackets && (k.OperatorAnd ? !running : running)) return running;
    bool result = MatchContentFilterCondition(Connection, k, Record, -1);
    if (k.LogicalNot) result = !result;
    // Once a bracket has been seen, the early stop is off for the rest of the list and each
    // remaining condition is evaluated, because the final value then comes from the whole
    // expression.
    if (k.BracketsLeft > 0) brackets = true;
    // Without brackets the early stop leaves only cases where the new result decides, so the list
    // groups from the right: "A AND B OR C" is A AND (B OR C). With A true, B false and C true,
    // running goes true, false, true.
    running = first ? result : (k.OperatorAnd ? (running && result) : (running || result));
    // Terms are collected from the start because a bracket may first appear later in the list. The
    // last argument is false for the first term, which has no operator before it.
    expression += BuildConditionTerm(result, k.OperatorAnd, k.BracketsLeft, k.BracketsRight, !first);
    first = false;
  }
  // An empty list leaves running false, so a rule without conditions does not match here.
  return brackets ? EvaluateExpressionText(expression) : running;
}

}  // namespace gs
