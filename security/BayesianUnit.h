// Unit BayesianUnit: the words of a text or of a stored message, as the
// Bayesian spam scoring compares and learns them: what counts as a word,
// which words are dropped, how long they may be, how many are taken, which
// headers are read, how HTML bodies and foreign charsets are handled, when
// only a message's first web link counts, and (with the CJK switch) how
// words in Chinese, Japanese and Korean script are cut into pieces.
//
// The settings come from the content-security snapshot in force when the
// list is made (security/ContentSecuritySettings.h, the Bayes* fields), or
// from the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/StringUnitLists.h"
#include "platform/VclBase.h"
#include "security/ContentSecuritySettings.h"

namespace gs {

// Words are cut to this many bytes; shorter than kMinWordLength are dropped.
inline constexpr size_t kMaxWordLength = 32;
inline constexpr size_t kMinWordLength = 3;

// The words of one message; it belongs to one thread. Each call appends, so
// the headers and the body of a message end up in one list.
class TWordList : public TObject {
public:
  // With the snapshot in force, or with settings of the caller's that
  // outlive the list.
  TWordList();
  explicit TWordList(const TContentSecuritySettings& Settings);
  ~TWordList() override;
  TWordList(const TWordList&) = delete;
  TWordList& operator=(const TWordList&) = delete;

  // Appends the words of one text; how many it appended. 0 or less for
  // either limit: no limit.
  int32_t LoadWordList(const std::string& WordList, int32_t MaxWords, int32_t MaxLines);
  // Appends the words of a message file (Plain False) or of a plain text
  // file (Plain True). False for an empty name, a message that cannot be
  // parsed or one without a text body.
  bool LoadFileWordList(const std::string& FileName, bool Plain);

  // Appends a word cut to kMaxWordLength, byte 26 removed; false (nothing
  // added) for one of 2 bytes or fewer.
  bool AddWord(std::string_view Word);
  // Appends the pieces of a CJK text (each BayesNGramMin to BayesNGramMax
  // characters long; a text shorter than the least is one piece); how many.
  int32_t AddCJKBigrams(std::u16string_view Text);

  // The header names (with their ": ") whose values are read.
  std::vector<std::string> HeaderList;
  // Only the first web link of a text is used.
  bool URLOnly = false;
  // The message body had bytes of 128 or more but no charset.
  bool MissingCharsetHigher = false;
  // The last text had a byte of 128 or more.
  bool CharactersHigher = false;
  // The words, duplicates kept, in the order found.
  TAnsiStringList List;

private:
  // The text of a body or a plain file: to plain text when it is HTML, to
  // UTF-8 from its charset, then its words.
  void LoadBodyText(std::string Text, const std::string& Charset, bool HTML);
  // Steps for one candidate word; false when the walk is to stop.
  bool TakeCandidate(std::string_view Candidate, int32_t MaxWords, int32_t& Count);
  bool IsSkipWord(std::string_view Candidate);

  const TContentSecuritySettings& FSettings;
  // ";" + the skip-word list + ";" ("" for an empty list).
  std::string FSkipWords;
  std::string FScratch;
};

// Bytes that end a word: every byte below 128 but the digits, the ASCII
// letters and "\", "-", "$", "." and "@".
bool IsWordSeparator(uint8_t c);
// Only digits, "," and ".".
bool IsNumberToken(std::string_view Word);
// Word without the ",", "-", "." and "/" at its ends (the last byte first),
// each stripped while the word is 2 bytes or longer.
std::string_view TrimTokenEdges(std::string_view Word);

}  // namespace gs
