/*
 * Breaks a person's name into last, first and middle name and title, and chooses the name an
 * account shows in the address book. The split squeezes blanks and turns a name without a comma
 * into the comma form, so both orders then take one path. The account name is a chain of
 * fallbacks, each tried while the result is still empty.
 */
#include "groupware/records/PersonNames.h"

#include "Components/Lib/StringUnitText.h"
#include "accounts/AccountUnitPaths.h"
#include "db/AccountRecords.h"

namespace gs {

namespace {

// Runs of blanks shrink to one.
std::string SingleBlanks(const std::string& S) {
  std::string out;
  out.reserve(S.size());
  for (char c : S)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}

// The first blank-separated word and what follows it (trimmed).
void FirstWord(const std::string& S, std::string& Word, std::string& Rest) {
  const size_t blank = S.find(' ');
  Word = S.substr(0, blank);
  Rest = blank == std::string::npos ? std::string() : Trim(S.substr(blank + 1));
}

}  // namespace

bool SplitPersonName(const std::string& Name, const std::string& Fallback, std::string& First, std::string& Last,
                     std::string& Middle, std::string& Title) {
  First.clear();
  Last.clear();
  Middle.clear();
  Title.clear();
  std::string s = Trim(SingleBlanks(Name.empty() ? Fallback : Name));
  // "Anna Maria Smith" becomes "Smith, Anna Maria". A single word has no blank to split at and
  // ends up as the last name alone.
  if (s.find(',') == std::string::npos) {
    const size_t blank = s.rfind(' ');
    if (blank != std::string::npos) s = s.substr(blank + 1) + ", " + s.substr(0, blank);
  }
  const size_t comma = s.find(',');
  Last = Trim(s.substr(0, comma));
  std::string rest;
  if (comma != std::string::npos) {
    // Repeated commas count as one.
    const size_t after = s.find_first_not_of(", ", comma);
    rest = after == std::string::npos ? std::string() : Trim(s.substr(after));
  }
  std::string word, tail;
  FirstWord(rest, word, tail);
  if (word.find('.') != std::string::npos) {
    Title = word;
    // A title alone stays the first name too ("Smith, Dr.").
    if (!tail.empty()) rest = tail;
  }
  // "Smith, Dr. John Paul" arrives here as "John Paul". In "Smith, John A." the first word has no
  // dot, so "A." is the middle name.
  FirstWord(rest, First, Middle);
  return true;
}

std::string AccountHABName(const TUserSetting& Account) {
  std::string result;
  if (Account.Get(TUserSetting::Attribute) == aaGroup) result = Account.Get(ListFields::HABFoldername);
  if (result.empty()) {
    const std::string name = Account.Get(TUserSetting::Name);
    const size_t semicolon = name.find(';');
    if (semicolon != std::string::npos) result = Trim(name.substr(semicolon + 1));
  }
  if (result.empty()) result = AccountAddress(Account);
  return result;
}

}  // namespace gs
