// A small expression engine in place of mail flow's, for the condition
// evaluator's tests and benchmark: integers, 'texts' ('' for a quote), true
// and false, = <> < > <= >= (the two-character ones also with a space
// between, as the evaluator spaces "="), and, or, not and parentheses. It
// raises for anything else, as the real engine does for an unknown
// identifier or text left over.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "config/ConfigServices.h"
#include "platform/VclBase.h"

namespace gs::test {

// A recursive-descent parser that computes as it reads: Or, And, Not, Comparison and Primary each
// call the next tighter level and move FPos past the tokens they used. Truth values are the
// integers 1 and 0, so "true = 1" holds.
class TConditionEngineStandIn final : public IConfigMailFlow {
public:
  // Counts the call and keeps its text before parsing, so tests also see expressions that raise.
  // The result must be an integer; a lone text such as 'a' raises.
  int64_t EvaluateExpression(const std::string& text) override {
    ++Calls;
    LastText = text;
    FTokens = Tokens(text);
    FPos = 0;
    const int64_t value = AsInteger(Or());
    // Or stops at the first token it can't use. For "1 2" that is the 2, which would otherwise be
    // dropped silently.
    if (FPos != FTokens.size()) throw Exception(FTokens[FPos].Text + " not appropriate");
    return value;
  }

  int Calls = 0;
  std::string LastText;

private:
  struct TToken {
    enum TKind { tkNumber, tkText, tkWord, tkSymbol } Kind;
    std::string Text;
  };
  using TValue = std::variant<int64_t, std::string>;

  static std::vector<TToken> Tokens(const std::string& s) {
    std::vector<TToken> tokens;
    for (size_t i = 0; i < s.size();) {
      const char c = s[i];
      if (c == ' ') {
        ++i;
      } else if (c == '\'') {
        std::string text;
        for (++i;; ++i) {
          if (i >= s.size()) throw Exception("Unterminated text");
          // The doubled quote has to be tried before the closing one: 'it''s' gives it's, while ''
          // closes at once when no further quote follows.
          if (s[i] == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
            text += '\'';
            ++i;
          } else if (s[i] == '\'') {
            ++i;
            break;
          } else {
            text += s[i];
          }
        }
        tokens.push_back({TToken::tkText, text});
      } else if ((c >= '0' && c <= '9') || (c == '-' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
        size_t end = i + 1;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
        tokens.push_back({TToken::tkNumber, s.substr(i, end - i)});
        i = end;
      } else if ((c >= 'a' && c <= 'z') || c == '_') {
        size_t end = i;
        while (end < s.size() && ((s[end] >= 'a' && s[end] <= 'z') || (s[end] >= '0' && s[end] <= '9') || s[end] == '_'))
          ++end;
        tokens.push_back({TToken::tkWord, s.substr(i, end - i)});
        i = end;
      } else if (c == '<' || c == '>') {
        // "< =" and "> =" as the evaluator leaves them, "<>" as written.
        size_t next = i + 1;
        while (next < s.size() && s[next] == ' ') ++next;
        if (next < s.size() && (s[next] == '=' || (c == '<' && s[next] == '>'))) {
          // Stored without the spaces, so "3 < = 4" gives the same tokens as "3 <= 4" and
          // Comparison needs one spelling.
          tokens.push_back({TToken::tkSymbol, std::string{c, s[next]}});
          i = next + 1;
        } else {
          tokens.push_back({TToken::tkSymbol, std::string(1, c)});
          ++i;
        }
      } else if (c == '=' || c == '(' || c == ')') {
        tokens.push_back({TToken::tkSymbol, std::string(1, c)});
        ++i;
      } else {
        throw Exception(std::string("Unexpected character ") + c);
      }
    }
    return tokens;
  }

  // Moves on only when both kind and text match; the kind keeps the quoted text 'or' from acting
  // as the operator.
  bool Next(TToken::TKind kind, const char* text) {
    if (FPos < FTokens.size() && FTokens[FPos].Kind == kind && FTokens[FPos].Text == text) {
      ++FPos;
      return true;
    }
    return false;
  }
  static int64_t AsInteger(const TValue& v) {
    if (const int64_t* n = std::get_if<int64_t>(&v)) return *n;
    throw Exception("Integer expected");
  }

  TValue Or() {
    TValue left = And();
    while (Next(TToken::tkWord, "or")) {
      // The right side is read even when the left already decides, since its tokens must be
      // passed; "1 or x" therefore raises for x.
      const int64_t right = AsInteger(And());
      left = int64_t{AsInteger(left) != 0 || right != 0};
    }
    return left;
  }
  TValue And() {
    TValue left = Not();
    while (Next(TToken::tkWord, "and")) {
      const int64_t right = AsInteger(Not());
      left = int64_t{AsInteger(left) != 0 && right != 0};
    }
    return left;
  }
  TValue Not() {
    // Calling itself allows "not not 5", which gives 1. The operand is a whole comparison, so "not
    // 1 = 2" means not (1 = 2).
    if (Next(TToken::tkWord, "not")) return int64_t{AsInteger(Not()) == 0};
    return Comparison();
  }
  TValue Comparison() {
    TValue left = Primary();
    for (const char* op : {"=", "<>", "<=", ">=", "<", ">"}) {
      if (!Next(TToken::tkSymbol, op)) continue;
      const TValue right = Primary();
      // Without this check the variant would compare by alternative, and 1 = 'a' would quietly be
      // false.
      if (left.index() != right.index()) throw Exception("Incompatible types");
      const std::string o = op;
      const bool r = o == "=" ? left == right : o == "<>" ? left != right : o == "<" ? left < right
                   : o == ">" ? left > right : o == "<=" ? left <= right : left >= right;
      // Returning after one operator rules out chains: in "1 < 2 < 3" the second < is left over
      // and raises.
      return int64_t{r};
    }
    return left;
  }
  TValue Primary() {
    if (FPos >= FTokens.size()) throw Exception("Unexpected end of expression");
    const TToken t = FTokens[FPos++];
    if (t.Kind == TToken::tkNumber) return int64_t{std::stoll(t.Text)};
    if (t.Kind == TToken::tkText) return t.Text;
    if (t.Kind == TToken::tkWord && t.Text == "true") return int64_t{1};
    if (t.Kind == TToken::tkWord && t.Text == "false") return int64_t{0};
    if (t.Kind == TToken::tkSymbol && t.Text == "(") {
      // Starts again at the loosest level; no level takes the ")", so the inner Or stops in front
      // of it.
      TValue inner = Or();
      if (!Next(TToken::tkSymbol, ")")) throw Exception("Missing )");
      return inner;
    }
    if (t.Kind == TToken::tkWord) throw Exception("Unknown Identifier " + t.Text);
    throw Exception(t.Text + " not appropriate");
  }

  std::vector<TToken> FTokens;
  size_t FPos = 0;
};

}  // namespace gs::test
