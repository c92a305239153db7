/*
 * Turns a text or a mail message into words for Bayesian filtering. LoadFileWordList picks the
 * headers and the body part, LoadBodyText strips markup and converts to UTF-8 when the charset is
 * known, LoadWordList cuts the text at separators, and TakeCandidate filters the pieces before
 * AddWord or AddCJKBigrams puts them into List. None of these methods clears List, so successive
 * loads add up, while CharactersHigher describes only the latest LoadWordList call. CJK words are
 * cut up only while the ranges of AsianBayes are initialised.
 */
#include "security/BayesianUnit.h"

#include <algorithm>
#include <array>
#include <memory>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "Components/Lib/iconvunit.h"
#include "mime/MailParser.h"
#include "security/AsianBayes.h"

namespace gs {

namespace {

constexpr const char* kLinkPrefix = "http://";
constexpr const char* kBodyTypes = "text/(html|plain)";
constexpr const char* kToUTF8 = "utf-8//IGNORE";
constexpr char kEndOfFile = 26;

constexpr std::array<bool, 256> MakeSeparators() {
  std::array<bool, 256> table{};
  // Bytes from 128 up stay false, so they belong to words and a multi-byte UTF-8 character is not
  // split.
  for (int c = 0; c < 128; ++c) {
    const bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '\\' ||
                      c == '-' || c == '$' || c == '.' || c == '@';
    table[static_cast<size_t>(c)] = !word;
  }
  return table;
}
constexpr std::array<bool, 256> kSeparators = MakeSeparators();

bool HasHighByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
}

// Text as ";"-bounded items, for a lookup of ";" + item + ";".
std::string Bounded(const std::string& list) { return list.empty() ? std::string() : ";" + list + ";"; }

// The semicolons on both sides force a whole-item match: in ";abc;de;" the item "de" is found but
// "bc" is not.
bool InBoundedList(const std::string& bounded, std::string_view item, std::string& scratch) {
  scratch.assign(1, ';');
  scratch.append(item);
  scratch.push_back(';');
  return bounded.find(scratch) != std::string::npos;
}

}  // namespace

bool IsWordSeparator(uint8_t c) { return kSeparators[c]; }

bool IsNumberToken(std::string_view Word) {
  return std::all_of(Word.begin(), Word.end(), [](char c) { return (c >= '0' && c <= '9') || c == ',' || c == '.'; });
}

// Stops at one character, so a token made only of such marks does not become empty: "--a.b." gives
// "a.b" and "..." gives ".".
std::string_view TrimTokenEdges(std::string_view Word) {
  const auto edge = [](char c) { return c == ',' || c == '-' || c == '.' || c == '/'; };
  while (Word.size() >= 2 && edge(Word.back())) Word.remove_suffix(1);
  while (Word.size() >= 2 && edge(Word.front())) Word.remove_prefix(1);
  return Word;
}

TWordList::TWordList() : TWordList(ContentSecuritySettings()) {}

// FSkipWords is built from FSettings, so FSettings must be declared before it in the class:
// members are initialised in declaration order.
TWordList::TWordList(const TContentSecuritySettings& Settings)
    : FSettings(Settings), FSkipWords(Bounded(FSettings.BayesSkipWords)) {
  SplitToArray(FSettings.BayesHeaders, ';', HeaderList, true);
}

TWordList::~TWordList() = default;

bool TWordList::AddWord(std::string_view Word) {
  Word = Word.substr(0, kMaxWordLength);
  // Lengths are in bytes, not characters; false keeps the caller from counting the word.
  if (Word.size() < kMinWordLength) return false;
  std::string word(Word);
  word.erase(std::remove(word.begin(), word.end(), kEndOfFile), word.end());
  List.Add(word);
  return true;
}

// Adds the pieces of each length from least to most at every start position and returns their
// number: four characters with lengths 2 to 3 give 3 + 2 = 5. Limits below 1 count as 1, and a
// maximum below the minimum is raised to it.
int32_t TWordList::AddCJKBigrams(std::u16string_view Text) {
  const size_t least = static_cast<size_t>(std::max(FSettings.BayesNGramMin, 1));
  const size_t most = std::max(static_cast<size_t>(std::max(FSettings.BayesNGramMax, 1)), least);
  // Kept in UTF-8 like every other word: a single-byte code page cannot hold
  // these characters.
  if (Text.size() < least) {
    List.Add(WideToUTF8BMP(std::u16string(Text)));
    return 1;
  }
  int32_t added = 0;
  for (size_t n = least; n <= most && n <= Text.size(); ++n) {
    for (size_t at = 0; at + n <= Text.size(); ++at) {
      List.Add(WideToUTF8BMP(std::u16string(Text.substr(at, n))));
      ++added;
    }
  }
  return added;
}

// Only the candidate is lower-cased, so an entry of the setting must itself be in lower case to
// match.
bool TWordList::IsSkipWord(std::string_view Candidate) {
  if (FSkipWords.empty()) return false;
  // ";" + the lower-cased word + ";", built in place: this runs for every word.
  FScratch.assign(1, ';');
  for (char c : Candidate) FScratch.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
  FScratch.push_back(';');
  return FSkipWords.find(FScratch) != std::string::npos;
}

// False means the word limit is reached and ends the caller's loop; a dropped candidate returns
// true. The limit is tested before adding, so the pieces of one CJK candidate can carry Count past
// MaxWords.
bool TWordList::TakeCandidate(std::string_view Candidate, int32_t MaxWords, int32_t& Count) {
  if (Candidate.size() < kMinWordLength || IsNumberToken(Candidate)) return true;
  Candidate = TrimTokenEdges(Candidate);
  // Tested again because trimming may have shortened the candidate.
  if (Candidate.size() < kMinWordLength) return true;
  if (MaxWords > 0 && Count >= MaxWords) return false;
  if (IsSkipWord(Candidate)) return true;
  // A word without high bytes cannot hold CJK characters, which spares it the conversion to
  // UTF-16.
  if (!FSettings.BayesCJK || !HasHighByte(Candidate)) {
    Count += AddWord(Candidate) ? 1 : 0;
    return true;
  }
  const std::u16string wide = UTF8ToWide(std::string(Candidate));
  if (!HasCJKChars(wide)) {
    Count += AddWord(Candidate) ? 1 : 0;
  } else if (AllCJKChars(wide)) {
    Count += AddCJKBigrams(wide);
  } else {
    // In a mixed word the CJK characters close up, so a piece can join characters that had letters
    // between them.
    std::u16string cjk, other;
    SplitCJKChars(wide, cjk, other);
    Count += AddCJKBigrams(cjk);
    Count += AddWord(WideToUTF8BMP(other)) ? 1 : 0;
  }
  return true;
}

int32_t TWordList::LoadWordList(const std::string& WordList, int32_t MaxWords, int32_t MaxLines) {
  int32_t count = 0;
  int32_t lines = 0;
  CharactersHigher = false;
  std::string link;
  std::string_view text = WordList;
  if (URLOnly) {
    if (LowerCaseAscii(WordList).find(kLinkPrefix) == std::string::npos) return 0;
    // text only views link, which is therefore declared outside this block to outlive it.
    link = ExtractURL(WordList, kLinkPrefix);
    text = link;
  }
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) CharactersHigher = true;
    if (c == '\n' && MaxLines > 0 && ++lines >= MaxLines) break;
    const bool separator = kSeparators[c];
    // In "buy now" the blank at 3 ends "buy", and the last byte at 6 ends "now" with end = 7.
    if (!separator && i + 1 < text.size()) continue;
    // The candidate runs from the last boundary to this byte, which ends it
    // (a separator) or belongs to it (the text's last byte). Separators
    // include blanks and control bytes: it needs no trimming.
    const size_t end = separator ? i : i + 1;
    const std::string_view candidate = text.substr(start, end - start);
    start = i + 1;
    if (!candidate.empty() && !TakeCandidate(candidate, MaxWords, count)) break;
  }
  return count;
}

// The conversion has to come before LoadWordList, because TakeCandidate decodes words with high
// bytes as UTF-8 when looking for CJK.
void TWordList::LoadBodyText(std::string Text, const std::string& Charset, bool HTML) {
  if ((FSettings.BayesSources & kBayesSourceBody) == 0) return;
  if (HTML && Text.find('<') != std::string::npos) Text = HTMLToPlainText(Text, true, false, true);
  if (!Charset.empty() && HasHighByte(Text)) Text = IconvConvert(Charset, kToUTF8, Text);
  LoadWordList(Text, FSettings.BayesMaxWords, FSettings.BayesMaxLines);
  if (CharactersHigher && Charset.empty()) MissingCharsetHigher = true;
}

// False means no name, no parsed message, no text body or an exception while reading the message;
// header words added before that stay in List.
bool TWordList::LoadFileWordList(const std::string& FileName, bool Plain) {
  if (FileName.empty()) return false;
  if (Plain) {
    LoadBodyText(LoadFileToString(FileName, false, true, false), std::string(), false);
    return true;
  }
  try {
    TRetained<TMailParser> message(TMailParser::ParseFile(FileName, false));
    if (!message) return false;
    if (FSettings.BayesSources & kBayesSourceHeaders)
      for (const std::string& name : HeaderList) LoadWordList(message->GetHeaderFirstAnsiString(name), 0, 0);
    TMimeFindAttributes find;
    find.MatchNoContentType = true;
    find.MatchMimeType = kBodyTypes;
    TMailStructure* body = message->FindPart(find);
    if (!body) return false;
    std::string charset;
    bool html = false;
    if (const TContentTypeHeader* type = body->ContentType(false)) {
      charset = type->Charset();
      html = type->IsTextHtmlPart();
    }
    const std::string linkOnly = Bounded(FSettings.BayesLinkOnlyCharsets);
    // Set after the headers were read and before the body is loaded, so that for these charsets
    // the body yields only words from its link.
    if (!linkOnly.empty() && InBoundedList(linkOnly, LowerCaseAscii(charset), FScratch)) URLOnly = true;
    std::string text;
    if (body->MimeStream()) body->MimeStream()->SaveToString(text);
    LoadBodyText(std::move(text), charset, html);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace gs
