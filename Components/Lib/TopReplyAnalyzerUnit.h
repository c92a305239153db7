// Splits the text of a reply mail into what the sender wrote on top and the
// quoted part below it, at the first line that reads like a quotation start.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnit.h"
#include "platform/VclBase.h"

namespace gs {

class TTopReplyAnalyzer : public TObject {
public:
  // One separator pattern, compiled once and run on every line.
  class TRegexItem : public TObject {
  public:
    explicit TRegexItem(const std::string& pattern);
    ~TRegexItem() override;
    TRegexItem(const TRegexItem&) = delete;
    TRegexItem& operator=(const TRegexItem&) = delete;
    // 1-based position where the first match starts; 0 for none (or when
    // the pattern did not compile).
    int32_t Matches(const std::string& s) const;

  private:
    TRegExHandle FCompiled = nullptr;
  };

  explicit TTopReplyAnalyzer(intptr_t prefixLength = 4);
  ~TTopReplyAnalyzer() override;
  TTopReplyAnalyzer(const TTopReplyAnalyzer&) = delete;
  TTopReplyAnalyzer& operator=(const TTopReplyAnalyzer&) = delete;

  // The separator vocabulary. Fill it before splits run: it is read unguarded.
  void AddKnownLine(const std::string& line);
  // False for a line start shorter than the prefix length (it could never match).
  bool AddPrefix(const std::string& lineStart);
  void AddSubstring(const std::string& marker);
  void AddRegex(const std::string& pattern);

  // 0 when line is no separator, else the 1-based position where it starts.
  int32_t SeparatorPosition(const std::string& line);
  bool SplitReply(const std::string& text, std::string& top, std::string& rest);

protected:
  // The line starts filed under a key (the first prefix-length bytes of a line).
  virtual TAnsiStrings* LookupPrefixList(const std::string& key);

private:
  std::mutex FLock;
  std::unique_ptr<THashObjectCollection> FKnownLines;
  std::unique_ptr<THashGenericCollection<TAnsiStringList>> FPrefixLists;  // owns its lists
  std::unique_ptr<TAnsiStringList> FSubstrings;
  std::unique_ptr<TGenericList<TRegexItem>> FRegexes;  // owns its items
  intptr_t FPrefixLength;
};

}  // namespace gs
