// Unit ContentFilterConditions: whether a content filter's conditions hold
// for one message, and the one-pass index through which every body and
// attachment condition of a rule set is answered from a single read of the
// message file (ContentFilterConditionsIndex.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "security/ContentFilterUnitTypes.h"

namespace gs {

struct TSMTPConnection;
class TUserSetting;
class TWordList;
class TWordSetMatcher;

// Logged when a rule's regular expression ran into the match limit (counts
// as no match), and when a list-file name leaves the configuration folder.
inline constexpr const char* kRegExLimitText = "Content filter: regular expression stopped at its match limit: ";
inline constexpr const char* kListNameRefusedText = "Content filter: list name refused: ";
// The name of the performance tag of one condition.
inline constexpr const char* kContentFiltersPerfTag = "CONTENTFILTERS";
// The zone list of the blocklist test, in the configuration folder.
inline constexpr const char* kRBLFileName = "rbl.dat";
// The folder name that the server's spam folder name stands for.
inline constexpr const char* kSpamFolderAlias = "~spam";
// Bytes of the time-condition record.
inline constexpr size_t kTimeConditionSize = 42;

// The per-message state of a filter run: the index and what the scan
// gathered. Starts zeroed; the owner releases it with
// FreeContentFilterRecord.
struct TContentFilterRecord {
  bool Bypass = false;  // the owner wrote the index itself
  bool Read = false;    // index built and message scanned
  bool Global = false;  // index the active filters of the server-wide rule set
  const TContentFilterConditions* Conditions = nullptr;  // indexed when not Global
  bool IsAttachment = false;
  bool IsBody = false;
  bool SpamProcess = false;
  std::string Filters;  // the index: entries, each ended by 0xFF
  bool AnyBody = false;
  std::unique_ptr<TWordList> WordList;
  std::string Attachments;  // with SpamProcess: lower-cased names, CR LF after each
  int32_t HasHTMLPart = 0;
  int32_t HasTextPart = 0;
  int32_t Base64PartsCount = 0;
  int32_t Base64MaxLen = 0;
  bool HasImage = false;

  TContentFilterRecord();
  ~TContentFilterRecord();
  TContentFilterRecord(const TContentFilterRecord&) = delete;
  TContentFilterRecord& operator=(const TContentFilterRecord&) = delete;
};

// ---- the index ----

// Whether HeaderType is answered from the index, and its kinds.
bool IsIndexedHeaderType(THeaderType HeaderType);
bool IsAttachmentHeaderType(THeaderType HeaderType);
bool IsBodyHeaderType(THeaderType HeaderType);
// True for ctIsNot, ctNoContain, ctNoStart, ctNoEnd, ctNoContainList,
// ctNoRegEx, ctNoContainFile.
bool IsNegatedContainType(TContainType ContainType);

// The entry of one condition (empty for a kind that is not indexed): its
// starting result byte, ";", the kind, ";", the contain type, ";", the
// flags, ";", the pattern, 0xFF.
std::string ConditionIndexEntry(THeaderType HeaderType, TContainType ContainType, const std::string& Pattern,
                                uint8_t Flags);
void AddConditionIndexEntries(TContentFilterRecord& Record, const TContentFilterConditions& Conditions);
void AddRuleSetIndexEntries(TContentFilterRecord& Record, const TContentFilters& Filters);
// Builds the index (unless Bypass) and scans the message once.
void PrepareContentFilterRecord(TSMTPConnection& Connection, TContentFilterRecord& Record);
// Walks the message file and sets every entry's result; stripping and
// renaming act on the file after it has been read whole.
void ScanMessageForIndex(TSMTPConnection& Connection, TContentFilterRecord& Record);
bool LookupConditionIndex(TSMTPConnection& Connection, THeaderType HeaderType, TContainType ContainType,
                          uint8_t Flags, const std::string& Pattern, TContentFilterRecord& Record);
void FreeContentFilterRecord(TContentFilterRecord& Record);

// ---- evaluation ----

// A condition's pattern read once for a test against many texts (the
// bodies and names of a message, each answered by the index): whether it
// names variables, and for a word list (or one plain word) of a contain
// test its automaton. It keeps its own copy of the text, so it answers for
// that text only: a changed pattern needs a new preparation.
class TPreparedPattern {
public:
  TPreparedPattern(std::string Text, TContainType ContainType, uint8_t Flags);
  const std::string& Text() const { return FText; }
  bool HasVariables() const { return FHasVariables; }
  // The automaton of the text for this case rule, when it was built.
  const TWordSetMatcher* Words(bool Fold) const { return Fold == FFold ? FWords.get() : nullptr; }

private:
  std::string FText;
  bool FHasVariables = false;
  bool FFold = false;
  std::shared_ptr<const TWordSetMatcher> FWords;
};

bool MatchContentFilterConditions(TSMTPConnection& Connection, const TContentFilterConditions& Conditions,
                                  TContentFilterRecord& Record);
// RecipientIndex -1: the message as a whole.
bool MatchContentFilterCondition(TSMTPConnection& Connection, const TContentFilterCondition& Condition,
                                 TContentFilterRecord& Record, int32_t RecipientIndex);
// One header test. Text is the body text or attachment name for the indexed
// kinds, else empty.
bool MatchHeaderCondition(TSMTPConnection& Connection, THeaderType HeaderType, TContainType ContainType,
                          const std::string& Pattern, const std::string& Text, uint8_t Flags,
                          int32_t RecipientIndex);
// The same test with the pattern prepared: the same answer as with
// Pattern.Text(), without reading that text again for each call.
bool MatchHeaderCondition(TSMTPConnection& Connection, THeaderType HeaderType, TContainType ContainType,
                          const TPreparedPattern& Pattern, const std::string& Text, uint8_t Flags,
                          int32_t RecipientIndex);
// NotIP: list files are matched in IP mode (the client IP's test).
bool MatchContainText(TContainType ContainType, const std::string& Pattern, const std::string& Text, uint8_t Flags,
                      bool NotIP);
bool MatchContainText(TContainType ContainType, const TPreparedPattern& Pattern, const std::string& Text, uint8_t Flags,
                      bool NotIP);
bool MatchContainList(TContainType ContainType, const std::string& Pattern, const std::vector<std::string>& Items,
                      uint8_t Flags, bool NotIP);
// 2: an address, ":" and a folder of an existing account (Spec cut to the
// folder, Account filled); 1: an absolute path; else 0. The spam folder's
// name becomes "~spam" in kinds 0 and 2.
int32_t GetFolderSpecKind(std::string& Spec, TUserSetting& Account);

// The pieces the conditions read, with the clock given.
struct TTimeCondition {
  bool WeekDaysOn = false;
  uint8_t WeekDays[7] = {};  // Sunday first
  bool TimeOn = false;
  double FromTime = 0, ToTime = 0;
  bool DateOn = false;
  double FromDate = 0, ToDate = 0;
};
// The Base64 text as the 42-byte record (zero-filled past what it holds).
TTimeCondition DecodeTimeCondition(const std::string& Text);
bool TimeConditionHolds(const TTimeCondition& Condition, double Now);

}  // namespace gs
