#include "config/AccountCondition.h"

#include <cstring>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "config/APIProperties.h"
#include "config/AccountProperty.h"
#include "config/ConfigServices.h"
#include "db/DBTypes.h"

namespace gs {

namespace {

constexpr size_t kWordMax = 255;
constexpr int32_t kValueBuffer = 255;

// The characters from position up to the next space ("" when it is a space
// or past the end).
std::string WordAt(const std::string& text, size_t position) {
  if (position >= text.size()) return {};
  const size_t end = text.find(' ', position);
  return text.substr(position, end == std::string::npos ? std::string::npos : end - position);
}

// The account's value of a property as the condition compares it: text in
// lower case, a number as the decimal of its first four bytes; "" when the
// value cannot be read.
std::string PropertyValue(const TUserSetting& account, const TAPIPropertyRow& row) {
  char buffer[kValueBuffer];
  int32_t length = kValueBuffer;
  const int32_t written =
      GetAccountProperty(account, TUserSetting::kSize, row.Command, buffer, length, nullptr, nullptr);
  if (written < 0) return {};
  if (row.PropType == ctString) return LowerCaseAscii(std::string(buffer, static_cast<size_t>(written)));
  uint32_t bits = 0;
  for (int32_t i = 0; i < written && i < 4; ++i) bits |= static_cast<uint32_t>(static_cast<uint8_t>(buffer[i])) << (8 * i);
  return std::to_string(static_cast<int32_t>(bits));
}

}  // namespace

std::string RewriteAccountCondition(const std::string& condition, const TUserSetting& account) {
  std::string c = LowerCaseAscii(condition) + " ";
  // Every "=" stands alone, so "u_type=0" and "U_TYPE =0" reach the same word.
  ReplaceInPlace(c, "(", " ( ", true, true);
  ReplaceInPlace(c, ")", " ) ", true, true);
  ReplaceInPlace(c, "=", " = ", true, true);
  // "<=" and ">=" stay one operator: the engine refuses "< =", so a filter
  // such as "u_type <= 4" would never hold. Spaced on both sides, the name
  // before the operator still ends at a space.
  ReplaceInPlace(c, "< = ", " <= ", true, true);
  ReplaceInPlace(c, "> = ", " >= ", true, true);
  size_t start = 0;
  size_t p = 0;
  while (p < c.size()) {
    if (c[p] != ' ') {
      ++p;
      continue;
    }
    try {
      const std::string word = Trim(std::string_view(c).substr(start, p - start)).substr(0, kWordMax);
      const TAPIPropertyRow* row = word.find('_') != std::string::npos ? FindAPIPropertyRow(word) : nullptr;
      if (!row) {
        start = ++p;
        continue;
      }
      // "not" and "like" count only as the words right behind the name, one
      // space apart.
      bool negated = false;
      std::string op = WordAt(c, p + 1);
      if (op == "not") {
        op = WordAt(c, p + 5);
        negated = true;
      }
      std::string value = PropertyValue(account, *row);
      if (op != "like") {
        if (row->PropType == ctString) value = "'" + DoubleSQLQuotes(value) + "'";
        c.replace(start, p - start, value);
      } else {
        const size_t q1 = c.find('\'', start);
        const size_t q2 = q1 == std::string::npos ? q1 : c.find('\'', q1 + 1);
        if (q2 == std::string::npos) throw Exception("LIKE without a quoted mask");
        std::string mask = c.substr(q1 + 1, q2 - q1 - 1);
        for (char& ch : mask) {
          if (ch == '%') ch = '*';
          else if (ch == '_') ch = '?';
        }
        const bool match = WildcardMatch(DoubleSQLQuotes(value), mask, true) != negated;
        value = match ? "true" : "false";
        c.replace(start, q2 + 1 - start, value);
      }
      start += value.size();
      p = start;
    } catch (const std::exception&) {
      // The word joins the next one.
      ++p;
    }
  }
  return c;
}

bool EvaluateAccountCondition(const std::string& condition, const TUserSetting& account) {
  if (condition.empty()) return true;
  try {
    return ConfigMailFlow().EvaluateExpression(RewriteAccountCondition(condition, account)) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace gs
