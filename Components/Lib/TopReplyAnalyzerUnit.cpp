/*
 * Finds the line where quoted text begins in a reply and cuts the text there. The Add methods fill
 * four vocabularies; SeparatorPosition tries whole lines and line starts first, then searches for
 * markers and patterns inside the line. SplitReply feeds it line by line, holding the lock for
 * each lookup, and stops at the first hit.
 */
#include "Components/Lib/TopReplyAnalyzerUnit.h"

#include "Components/Lib/RbStringBuilder.h"

namespace gs {

// ---- TRegexItem ----

TTopReplyAnalyzer::TRegexItem::TRegexItem(const std::string& pattern) : FCompiled(RegExCompile(pattern.c_str(), 0)) {}

TTopReplyAnalyzer::TRegexItem::~TRegexItem() {
  if (FCompiled) RegExFree(FCompiled);
}

int32_t TTopReplyAnalyzer::TRegexItem::Matches(const std::string& s) const {
  if (!FCompiled) return 0;
  int32_t vector[32];
  if (RegExExecAt(FCompiled, s.c_str(), 0, vector, 32) <= 0) return 0;
  // The match offset counts from 0, so one is added and 0 stays free to mean no match.
  return vector[0] + 1;
}

// ---- TTopReplyAnalyzer ----

TTopReplyAnalyzer::TTopReplyAnalyzer(intptr_t prefixLength)
    : FKnownLines(std::make_unique<THashObjectCollection>()),
      FPrefixLists(std::make_unique<THashGenericCollection<TAnsiStringList>>()),
      FSubstrings(std::make_unique<TAnsiStringList>()),
      FRegexes(std::make_unique<TGenericList<TRegexItem>>()),
      FPrefixLength(prefixLength) {}

// The collections hold raw pointers to objects made with new in this class, so these are freed
// before the unique_ptrs delete the collections.
TTopReplyAnalyzer::~TTopReplyAnalyzer() {
  FRegexes->ClearAndFree();
  FPrefixLists->ClearAndFree();
}

// Only the key counts; no object is stored under it.
void TTopReplyAnalyzer::AddKnownLine(const std::string& line) { FKnownLines->Add(Trim(line), nullptr, false); }

bool TTopReplyAnalyzer::AddPrefix(const std::string& lineStart) {
  if (static_cast<intptr_t>(lineStart.size()) < FPrefixLength) return false;
  // Line starts are grouped under their first FPrefixLength bytes, so a lookup compares just one
  // group. With length 4, "From:" and "From the" share the key "From".
  const std::string key = lineStart.substr(0, FPrefixLength);
  TAnsiStringList* list = FPrefixLists->Get(key);
  if (!list) {
    list = new TAnsiStringList;
    FPrefixLists->Add(key, list, false);
  }
  list->Add(lineStart);
  return true;
}

void TTopReplyAnalyzer::AddSubstring(const std::string& marker) { FSubstrings->Add(marker); }

void TTopReplyAnalyzer::AddRegex(const std::string& pattern) { FRegexes->Add(new TRegexItem(pattern)); }

TAnsiStrings* TTopReplyAnalyzer::LookupPrefixList(const std::string& key) { return FPrefixLists->Get(key); }

int32_t TTopReplyAnalyzer::SeparatorPosition(const std::string& line) {
  const std::string t = Trim(line);
  if (FKnownLines->ContainsKey(t)) return 1;
  // The trimmed line is compared, yet 1 is returned: the split falls before any indentation, which
  // goes to the quoted part.
  if (TAnsiStrings* starts = LookupPrefixList(t.substr(0, FPrefixLength))) {
    for (int32_t i = 0; i < starts->GetCount(); ++i) {
      const std::string& start = starts->Get(i);
      if (t.size() >= start.size() && CompareStrLocale(t.substr(0, start.size()), start, true) == 0) return 1;
    }
  }
  // The earliest marker or pattern wins; both are measured on the line as
  // stored, where the split is made.
  int32_t result = 0;
  // Zero means no hit and must not win as the smallest value: hits at 12, 0 and 5 give 5.
  auto consider = [&result](int32_t pos) {
    if (pos > 0 && (result == 0 || pos < result)) result = pos;
  };
  for (int32_t i = 0; i < FSubstrings->GetCount(); ++i) {
    const size_t at = line.find(FSubstrings->Get(i));
    if (at != std::string::npos) consider(static_cast<int32_t>(at) + 1);
  }
  for (int32_t i = 0; i < FRegexes->GetCount(); ++i) consider(FRegexes->Get(i)->Matches(line));
  return result;
}

// Clears both outputs before reading text, so text must not be the same string as either. Without
// a separator it returns false and both stay empty.
bool TTopReplyAnalyzer::SplitReply(const std::string& text, std::string& top, std::string& rest) {
  top.clear();
  rest.clear();
  TAnsiStringArray lines;
  SplitToArray(text, '\n', lines, false);
  size_t sepLine = lines.size();
  int32_t sepPos = 0;
  for (size_t i = 0; i < lines.size() && sepPos == 0; ++i) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      sepPos = SeparatorPosition(lines[i]);
    }
    if (sepPos > 0) sepLine = i;
  }
  if (sepPos == 0) return false;
  StringBuilder topText, restText;
  for (size_t i = 0; i < sepLine; ++i) {
    topText.Append(lines[i]);
    topText.Append('\n');
  }
  const std::string& separator = lines[sepLine];
  // The separator line itself may be divided: position 5 leaves 4 bytes on top, and position 1
  // leaves none.
  topText.Append(separator.substr(0, sepPos - 1));
  restText.Append(separator.substr(sepPos - 1));
  restText.Append('\n');
  for (size_t i = sepLine + 1; i < lines.size(); ++i) {
    restText.Append(lines[i]);
    restText.Append('\n');
  }
  top = topText.ToString();
  rest = restText.ToString();
  return true;
}

}  // namespace gs
