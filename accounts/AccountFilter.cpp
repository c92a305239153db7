/*
 * Tests accounts against a condition such as U_Type = 0 and U_Name LIKE 'a%'. ParseAccountFilter
 * has a scanner cut the text into terms of column, operator and value, joined by and, and checks
 * each against a fixed property table. AccountMatchesFilter then looks each column up again, reads
 * the property from the account and compares; every term must hold. Values stay text in the terms,
 * and numbers are converted at each match.
 */
#include "accounts/AccountFilter.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Components/Lib/StringUnitTrim.h"
#include "db/AccountRecords.h"

namespace gs {

namespace {

// Text tells which of the two readers is set; the other is nullptr and must not be called.
struct TProperty {
  const char* Column;
  bool Text;
  int64_t (*Number)(const TUserSetting&);
  std::string (*TextValue)(const TUserSetting&);
};

bool IsUser(const TUserSetting& a) { return a.Get(TUserSetting::Attribute) == aaUser; }

// For accounts other than users the user fields read as empty text or 0, so U_Admin = 0 matches
// those too.
const TProperty kProperties[] = {
    {"U_Type", false, [](const TUserSetting& a) -> int64_t { return a.Get(TUserSetting::Attribute); }, nullptr},
    {"U_Name", true, nullptr, [](const TUserSetting& a) { return a.Get(TUserSetting::Name); }},
    {"U_Alias", true, nullptr, [](const TUserSetting& a) { return a.Get(TUserSetting::Alias); }},
    {"U_Mailbox", true, nullptr,
     [](const TUserSetting& a) { return IsUser(a) ? a.Get(UserFields::MailBox) : std::string(); }},
    {"U_Admin", false, [](const TUserSetting& a) -> int64_t { return IsUser(a) && a.Get(UserFields::Admin); },
     nullptr},
    {"U_DomainAdmin", false,
     [](const TUserSetting& a) -> int64_t { return IsUser(a) ? a.Get(UserFields::DomainAdminType) : 0; }, nullptr},
    {"U_AccountDisabled", false,
     [](const TUserSetting& a) -> int64_t { return IsUser(a) ? a.Get(UserFields::AccountDisabled) : 0; }, nullptr},
    {"U_AuthMode", false,
     [](const TUserSetting& a) -> int64_t { return IsUser(a) ? a.Get(UserFields::AuthMode) : 0; }, nullptr},
};

const TProperty* FindProperty(std::string_view name) {
  for (const TProperty& p : kProperties)
    if (LowerCaseAscii(p.Column) == LowerCaseAscii(std::string(name))) return &p;
  return nullptr;
}

// The words of a condition: names, integers, quoted texts and operators.
class TScanner {
public:
  // Keeps a reference, so the text must outlive the scanner.
  explicit TScanner(const std::string& text) : FText(text) {}

  bool AtEnd() {
    SkipBlanks();
    return FPos >= FText.size();
  }
  // A name of letters, digits and "_" starting with a letter or "_".
  bool Name(std::string& name) {
    SkipBlanks();
    size_t end = FPos;
    while (end < FText.size() && (std::isalnum(static_cast<unsigned char>(FText[end])) || FText[end] == '_')) ++end;
    if (end == FPos || std::isdigit(static_cast<unsigned char>(FText[FPos]))) return false;
    name = FText.substr(FPos, end - FPos);
    FPos = end;
    return true;
  }
  bool Operator(std::string& op) {
    SkipBlanks();
    // Longer operators come first: were < tried before <=, the = would be left for Value, which
    // refuses it.
    static const char* const kOperators[] = {"<=", ">=", "<>", "!=", "=", "<", ">"};
    for (const char* candidate : kOperators) {
      if (FText.compare(FPos, std::char_traits<char>::length(candidate), candidate) == 0) {
        op = candidate;
        FPos += op.size();
        if (op == "!=") op = "<>";
        return true;
      }
    }
    // Name moves past the whole word, so likely is not taken for LIKE; a word that is no operator
    // is given back.
    const size_t start = FPos;
    std::string word;
    if (Name(word) && LowerCaseAscii(word) == "like") {
      op = "LIKE";
      return true;
    }
    FPos = start;
    return false;
  }
  // An integer (optional sign), or a text in single quotes. quoted tells
  // which it was.
  bool Value(std::string& value, bool& quoted) {
    SkipBlanks();
    value.clear();
    quoted = FPos < FText.size() && FText[FPos] == '\'';
    if (quoted) {
      for (size_t i = FPos + 1; i < FText.size(); ++i) {
        if (FText[i] != '\'') {
          value += FText[i];
        } else if (i + 1 < FText.size() && FText[i + 1] == '\'') {
          // A doubled quote stands for one: 'it''s' gives it's.
          value += '\'';
          ++i;
        } else {
          FPos = i + 1;
          return true;
        }
      }
      return false;  // no closing quote
    }
    size_t end = FPos;
    if (end < FText.size() && (FText[end] == '-' || FText[end] == '+')) ++end;
    const size_t digits = end;
    while (end < FText.size() && std::isdigit(static_cast<unsigned char>(FText[end]))) ++end;
    // At most 18 digits always fit in int64_t.
    if (end == digits || end - digits > 18) return false;
    // The number must end here, not run into a name.
    if (end < FText.size() && (std::isalnum(static_cast<unsigned char>(FText[end])) || FText[end] == '_'))
      return false;
    value = FText.substr(FPos, end - FPos);
    FPos = end;
    return true;
  }

private:
  void SkipBlanks() {
    while (FPos < FText.size() && (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\r' ||
                                   FText[FPos] == '\n'))
      ++FPos;
  }

  const std::string& FText;
  size_t FPos = 0;
};

bool ParseInteger(const std::string& text, int64_t& value) {
  // strtoll stops at the end of an empty text too, which would pass as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return *end == '\0';
}

// SQL LIKE without letter case: % any run, _ one character, \ takes the
// next character as it is.
bool LikeMatches(std::string_view text, std::string_view mask) {
  // starMask is the place behind the last % and starText is where its run now ends; on a mismatch
  // the run takes one more character and matching resumes there. With abcbd against a%bd, c fails
  // against d, the run grows to b and then bc, and bd matches the rest.
  size_t t = 0, m = 0, starText = std::string_view::npos, starMask = 0;
  while (t < text.size()) {
    if (m < mask.size() && mask[m] == '%') {
      starMask = ++m;
      starText = t;
      continue;
    }
    if (m < mask.size()) {
      char want = mask[m];
      size_t step = 1;
      bool any = want == '_';
      if (want == '\\' && m + 1 < mask.size()) {
        want = mask[m + 1];
        step = 2;
        any = false;
      }
      if (any || LowerCaseChar(want) == LowerCaseChar(text[t])) {
        m += step;
        ++t;
        continue;
      }
    }
    if (starText == std::string_view::npos) return false;
    m = starMask;
    t = ++starText;
  }
  while (m < mask.size() && mask[m] == '%') ++m;
  // Mask left over here needs characters the text no longer has: ab does not match ab_.
  return m == mask.size();
}

template <typename T>
bool Compare(const T& a, const std::string& op, const T& b) {
  if (op == "=") return a == b;
  if (op == "<>") return a != b;
  if (op == "<") return a < b;
  if (op == "<=") return a <= b;
  if (op == ">") return a > b;
  if (op == ">=") return a >= b;
  return false;
}

bool TermMatches(const TAccountFilterTerm& term, const TUserSetting& account) {
  const TProperty* property = FindProperty(term.Column);
  if (!property) return false;
  if (!property->Text) {
    int64_t wanted = 0;
    return ParseInteger(term.Value, wanted) && Compare(property->Number(account), term.Operator, wanted);
  }
  const std::string value = property->TextValue(account);
  if (term.Operator == "LIKE") return LikeMatches(value, term.Value);
  return Compare(LowerCaseAscii(value), term.Operator, LowerCaseAscii(term.Value));
}

}  // namespace

// Fills terms only when the whole condition parses; a refused one leaves it empty. A blank
// condition is accepted with no terms. Since an empty list matches every account, callers must
// look at the result before matching.
bool ParseAccountFilter(const std::string& condition, std::vector<TAccountFilterTerm>& terms) {
  terms.clear();
  if (condition.size() > kAccountFilterMax) return false;
  TScanner scan(condition);
  std::vector<TAccountFilterTerm> parsed;
  while (!scan.AtEnd()) {
    std::string word;
    // The first term has no and before it; after each and a full term must follow, so a trailing
    // and is refused.
    if (!parsed.empty() && (!scan.Name(word) || LowerCaseAscii(word) != "and")) return false;
    TAccountFilterTerm term;
    std::string name;
    bool quoted = false;
    if (!scan.Name(name) || !scan.Operator(term.Operator) || !scan.Value(term.Value, quoted)) return false;
    const TProperty* property = FindProperty(name);
    if (!property) return false;
    // The parsed number is dropped, only the check counts. An unquoted integer is fine for a text
    // property, and a quoted one for a number property.
    int64_t number = 0;
    // LIKE only on text; a number property takes only an integer.
    if (term.Operator == "LIKE" ? !property->Text || !quoted
                                : !property->Text && !ParseInteger(term.Value, number))
      return false;
    term.Column = property->Column;
    // Checked before adding, so exactly kAccountFilterTermsMax terms pass.
    if (parsed.size() == kAccountFilterTermsMax) return false;
    parsed.push_back(std::move(term));
  }
  terms = std::move(parsed);
  return true;
}

bool AccountMatchesFilter(const std::vector<TAccountFilterTerm>& terms, const TUserSetting& account) {
  for (const TAccountFilterTerm& term : terms)
    if (!TermMatches(term, account)) return false;
  return true;
}

// Parses anew at each call; for many accounts parse once and use AccountMatchesFilter. A refused
// condition matches no account.
bool EvaluateAccountFilter(const std::string& condition, const TUserSetting& account) {
  std::vector<TAccountFilterTerm> terms;
  return ParseAccountFilter(condition, terms) && AccountMatchesFilter(terms, account);
}

}  // namespace gs
