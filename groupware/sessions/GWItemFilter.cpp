/*
 * Checks a caller's condition against a small grammar and writes it anew as SQL, so nothing of the
 * input is passed through unread. The whole text is first cut into tokens, with the tag and bit
 * test markers already turned into SQL; then a recursive descent from Expression down to Operand
 * emits the output token by token. Columns must be on the grammar's list and strings are quoted
 * again. The first error ends the run, and the caller's text is filled only after the last token
 * was accepted. The functions at the end read column names out of Create Table statements.
 */
#include "groupware/sessions/GWItemFilter.h"

#include <strings.h>

#include <cstring>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWFolderPaths.h"

namespace gs {

namespace {

// The markers are matched exactly, upper case included, unlike keywords and column names.
constexpr const char* kTagOpen = "{TAG}";
constexpr const char* kTagClose = "{/TAG}";
constexpr const char* kBitAndOpen = "{BITAND}";
constexpr const char* kBitAndClose = "{/BITAND}";
// Longest number literal taken.
constexpr size_t kMaxNumberLength = 40;

// Keywords have no kind of their own: AND, LIKE or NULL arrive as tkWord and count as keywords
// only where the parser looks for them.
enum TTokenKind { tkEnd, tkWord, tkString, tkNumber, tkCompare, tkOpen, tkClose, tkComma, tkTag, tkBitAnd };

// A string token holds its value without quotes, while tag and bit test tokens hold finished SQL
// that Factor copies out unchanged.
struct TToken {
  TTokenKind Kind = tkEnd;
  std::string Text;  // word, string value, number, operator, tag name, written bit test
};

// Plain ASCII ranges keep these tests independent of the locale and refuse bytes above 127 in
// names.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool SameWord(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool StartsAt(const std::string& s, size_t at, const char* what) { return s.compare(at, strlen(what), what) == 0; }

// Serves one run only, as tokens, position and output are never reset. It keeps references, so the
// filter text and the grammar must outlive it.
class TFilterReader {
public:
  TFilterReader(const std::string& Filter, const TItemFilterGrammar& Grammar) : FText(Filter), FGrammar(Grammar) {}

  bool Run(std::string& Out, std::string& Error) {
    // Tested before any token is cut, which bounds the work and the memory of a run.
    if (FText.size() > kItemFilterMaxLength) return Fail("condition too long", Error);
    if (!Tokenize()) return Fail(FError, Error);
    if (FTokens.size() == 1) return true;  // blanks only
    // Expecting the end catches leftovers: in "A = 1 B" the comparison is complete after 1, and
    // the B is refused.
    if (!Expression(0) || !Expect(tkEnd, "text after the condition")) return Fail(FError, Error);
    Out = FOut;
    return true;
  }

private:
  bool Fail(const std::string& Why, std::string& Error) {
    Error = Why;
    return false;
  }
  // Keeps the first message, the one nearest to the cause, and returns False so that callers can
  // refuse in one statement.
  bool Refuse(const std::string& Why) {
    if (FError.empty()) FError = Why;
    return false;
  }

  // ---- tokens
  bool Tokenize() {
    const std::string& s = FText;
    size_t i = 0;
    while (true) {
      while (i < s.size() && IsBlank(s[i])) ++i;
      if (i >= s.size()) break;
      const char c = s[i];
      TToken t;
      if (IsNameStart(c)) {
        const size_t from = i;
        while (i < s.size() && IsNameChar(s[i])) ++i;
        t = {tkWord, s.substr(from, i - from)};
      } else if (IsDigit(c) || (c == '-' && i + 1 < s.size() && IsDigit(s[i + 1]) && NumberMayFollow())) {
        const size_t from = i;
        if (c == '-') ++i;
        while (i < s.size() && IsDigit(s[i])) ++i;
        // The point is taken only with a digit behind it: "12.5" is one number, but "12." leaves
        // the point over, and that is refused as a character.
        if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
          ++i;
          while (i < s.size() && IsDigit(s[i])) ++i;
        }
        // Refuses "12ab" as a whole instead of splitting it into a number and a word.
        if (i < s.size() && IsNameChar(s[i])) return Refuse("malformed number");
        if (i - from > kMaxNumberLength) return Refuse("number too long");
        t = {tkNumber, s.substr(from, i - from)};
      } else if (c == '\'') {
        std::string value;
        ++i;
        while (true) {
          if (i >= s.size()) return Refuse("unbalanced quote");
          // A doubled quote stands for one quote in the value: 'it''s' is stored as it's, and
          // Operand doubles the quote again through the SQL literal. A single quote ends the
          // string.
          if (s[i] == '\'') {
            if (i + 1 < s.size() && s[i + 1] == '\'') {
              value += '\'';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          value += s[i++];
        }
        t = {tkString, value};
      } else if (c == '=' || c == '<' || c == '>' || c == '!') {
        std::string op(1, c);
        // Two-character operators are taken whole, so "<=" does not fall apart into "<" and "=".
        if (i + 1 < s.size() && ((c == '<' && (s[i + 1] == '>' || s[i + 1] == '=')) ||
                                 ((c == '>' || c == '!') && s[i + 1] == '=')))
          op += s[i + 1];
        if (op == "!") return Refuse("unknown operator");
        i += op.size();
        // Both spellings of "not equal" leave as "<>".
        t = {tkCompare, op == "!=" ? std::string("<>") : op};
      } else if (c == '(' || c == ')' || c == ',') {
        t.Kind = c == '(' ? tkOpen : c == ')' ? tkClose : tkComma;
        t.Text = std::string(1, c);
        ++i;
      } else if (StartsAt(s, i, kTagOpen)) {
        const size_t from = i + strlen(kTagOpen);
        const size_t to = s.find(kTagClose, from);
        if (to == std::string::npos) return Refuse("tag marker not closed");
        if (!FGrammar.TagCondition) return Refuse("tag marker not allowed here");
        // The grammar supplies the condition for the tag, and an empty answer means refusal. The
        // parentheses added below keep an Or inside it from mixing with its neighbours.
        const std::string condition = FGrammar.TagCondition(s.substr(from, to - from));
        if (condition.empty()) return Refuse("tag marker not allowed here");
        t = {tkTag, "(" + condition + ")"};
        i = to + strlen(kTagClose);
      } else if (StartsAt(s, i, kBitAndOpen)) {
        const size_t from = i + strlen(kBitAndOpen);
        const size_t to = s.find(kBitAndClose, from);
        if (to == std::string::npos) return Refuse("bit test marker not closed");
        if (!FGrammar.BitAnd) return Refuse("bit test marker not allowed here");
        const std::string inner = s.substr(from, to - from);
        // Splits at the first comma, so "A, 4" gives "A" and "4"; a further comma stays in the
        // second operand, which then is neither column nor number.
        const size_t comma = inner.find(',');
        if (comma == std::string::npos) return Refuse("bit test needs two operands");
        std::string a = Trim(inner.substr(0, comma)), b = Trim(inner.substr(comma + 1));
        if (!BitOperand(a) || !BitOperand(b)) return Refuse("bit test operand is no column or number");
        t = {tkBitAnd, SQLBitTest(a, b, FGrammar.DBType)};
        i = to + strlen(kBitAndClose);
      } else {
        // Whatever no branch above has taken ends the run, so outside a quoted string a ";", a
        // double quote or a "--" never gets into the output. Unprintable bytes appear as "?" in
        // the message.
        return Refuse(std::string("character not allowed: ") + (c >= ' ' && c < 127 ? std::string(1, c) : "?"));
      }
      FTokens.push_back(std::move(t));
    }
    FTokens.push_back({tkEnd, std::string()});
    return true;
  }
  // A "-" starts a number only where an operand may stand.
  bool NumberMayFollow() const {
    if (FTokens.empty()) return true;
    const TTokenKind k = FTokens.back().Kind;
    // Words count because of "AND -1 = A" or "LIKE -1". After a column the number is cut too, but
    // the parser then refuses it; in "5 -3" the "-" itself is refused.
    return k == tkCompare || k == tkOpen || k == tkComma || k == tkWord;
  }
  // A column (written as defined) or a whole number.
  bool BitOperand(std::string& Text) const {
    // Digits only, so "-4" and "1.5" are no numbers here and fail as columns as well.
    if (!Text.empty() && Text.find_first_not_of("0123456789") == std::string::npos)
      return Text.size() <= kMaxNumberLength;
    const std::string* column = Column(Text);
    if (!column) return false;
    Text = *column;
    return true;
  }
  // Ignores case and returns the entry of the grammar's own list, so the output carries the
  // defined spelling and not the caller's. Null when the name is not listed.
  const std::string* Column(const std::string& Name) const {
    for (const std::string& c : FGrammar.Columns)
      if (strcasecmp(c.c_str(), Name.c_str()) == 0) return &c;
    return nullptr;
  }

  // ---- grammar
  const TToken& Peek() const { return FTokens[FPos]; }
  bool PeekWord(const char* w) const { return Peek().Kind == tkWord && SameWord(Peek().Text, w); }
  // Moves on only when the kind matches.
  bool Expect(TTokenKind Kind, const char* Why) {
    if (Peek().Kind != Kind) return Refuse(Why);
    ++FPos;
    return true;
  }
  // Sets single spaces except after "(" and before ")" or ",": the tokens A, IN, (, 1, comma, 2, )
  // come out as "A IN (1, 2)".
  void Emit(const std::string& Text) {
    if (!FOut.empty() && FOut.back() != '(' && Text != ")" && Text != ",") FOut += ' ';
    FOut += Text;
  }

  // OR binds loosest and AND tighter, as in SQL. Both are loops, so a long chain adds no
  // recursion; only parentheses and NOT raise Depth.
  bool Expression(int32_t Depth) {
    if (Depth > kItemFilterMaxDepth) return Refuse("condition nested too deep");
    if (!Conjunction(Depth)) return false;
    while (PeekWord("OR")) {
      ++FPos;
      Emit("OR");
      if (!Conjunction(Depth)) return false;
    }
    return true;
  }
  bool Conjunction(int32_t Depth) {
    if (!Factor(Depth)) return false;
    while (PeekWord("AND")) {
      ++FPos;
      Emit("AND");
      if (!Factor(Depth)) return false;
    }
    return true;
  }
  bool Factor(int32_t Depth) {
    if (Depth > kItemFilterMaxDepth) return Refuse("condition nested too deep");
    if (PeekWord("NOT")) {
      ++FPos;
      Emit("NOT");
      // Raising Depth here as well bounds the recursion for a long row of NOTs.
      return Factor(Depth + 1);
    }
    switch (Peek().Kind) {
      case tkOpen:
        ++FPos;
        Emit("(");
        if (!Expression(Depth + 1)) return false;
        if (!Expect(tkClose, "unbalanced parenthesis")) return false;
        Emit(")");
        return true;
      case tkTag:
      case tkBitAnd:
        Emit(FTokens[FPos++].Text);
        return true;
      default:
        return Predicate();
    }
  }
  // A column, a string or a number.
  bool Operand(bool LiteralOnly) {
    const TToken& t = Peek();
    if (t.Kind == tkString) {
      // Quoted afresh from the plain value, never copied from the input.
      Emit(GWSQLLiteral(t.Text));
    } else if (t.Kind == tkNumber) {
      Emit(t.Text);
    } else if (t.Kind == tkWord && !LiteralOnly) {
      const std::string* column = Column(t.Text);
      if (!column) return Refuse("unknown column: " + t.Text.substr(0, 64));
      Emit(*column);
    } else {
      return Refuse(LiteralOnly ? "literal expected" : "operand expected");
    }
    ++FPos;
    return true;
  }
  // A literal may stand on the left too, but an operand alone is no condition: "A" by itself ends
  // in "comparison expected".
  bool Predicate() {
    if (!Operand(false)) return false;
    if (Peek().Kind == tkCompare) {
      Emit(FTokens[FPos++].Text);
      return Operand(false);
    }
    if (PeekWord("IS")) {
      ++FPos;
      Emit("IS");
      if (PeekWord("NOT")) {
        ++FPos;
        Emit("NOT");
      }
      if (!PeekWord("NULL")) return Refuse("NULL expected after IS");
      ++FPos;
      Emit("NULL");
      return true;
    }
    if (PeekWord("NOT")) {
      ++FPos;
      Emit("NOT");
      // NOT at this place only introduces LIKE or IN, which the tests below then read.
      if (!PeekWord("LIKE") && !PeekWord("IN")) return Refuse("LIKE or IN expected after NOT");
    }
    if (PeekWord("LIKE")) {
      ++FPos;
      Emit("LIKE");
      if (!Operand(false)) return false;
      if (PeekWord("ESCAPE")) {
        ++FPos;
        // The length is checked while the token is still unread; Operand then writes that same
        // token.
        if (Peek().Kind != tkString || Peek().Text.size() != 1) return Refuse("ESCAPE takes one character");
        Emit("ESCAPE");
        return Operand(true);
      }
      return true;
    }
    if (PeekWord("IN")) {
      ++FPos;
      Emit("IN");
      if (!Expect(tkOpen, "IN takes a list")) return false;
      Emit("(");
      for (size_t n = 0;; ++n) {
        // Tested before each item is read, so a list of exactly the maximum length passes. "IN ()"
        // fails at the operand, and since only literals are taken, neither does a column or a
        // subquery get in.
        if (n >= kItemFilterMaxListItems) return Refuse("IN list too long");
        if (!Operand(true)) return false;
        if (Peek().Kind != tkComma) break;
        ++FPos;
        Emit(",");
      }
      if (!Expect(tkClose, "unbalanced parenthesis")) return false;
      Emit(")");
      return true;
    }
    return Refuse("comparison expected");
  }

  const std::string& FText;
  const TItemFilterGrammar& FGrammar;
  std::vector<TToken> FTokens;
  size_t FPos = 0;
  std::string FOut;
  std::string FError;
};

// The words that open a table constraint where a column name would otherwise stand.
bool IsTableConstraint(const std::string& Word) {
  for (const char* w : {"PRIMARY", "UNIQUE", "CONSTRAINT", "FOREIGN", "CHECK", "KEY"})
    if (SameWord(Word, w)) return true;
  return false;
}

}  // namespace

// On failure Out is empty and Error holds the reason; a blank filter succeeds with both empty.
bool RewriteItemFilter(const std::string& Filter, const TItemFilterGrammar& Grammar, std::string& Out,
                       std::string& Error) {
  Out.clear();
  Error.clear();
  return TFilterReader(Filter, Grammar).Run(Out, Error);
}

// Takes the first word of each entry at the outer level: "Create Table T (ID Char(10), Price
// Decimal(10, 2), Primary Key (ID))" gives ID and Price. The comma in "(10, 2)" is at depth 1 and
// starts no entry, and Primary is dropped as a constraint.
std::vector<std::string> CreateTableColumns(const std::string& CreateSQL) {
  std::vector<std::string> columns;
  const size_t open = CreateSQL.find('(');
  if (open == std::string::npos) return columns;
  int32_t depth = 0;
  bool atEntry = true;
  for (size_t i = open + 1; i < CreateSQL.size(); ++i) {
    const char c = CreateSQL[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // At depth 0 this is the parenthesis that closes the column list, so table options behind it
      // are not read.
      if (depth-- == 0) break;
    } else if (c == ',' && depth == 0) {
      atEntry = true;
    } else if (atEntry && IsNameStart(c)) {
      size_t end = i;
      while (end < CreateSQL.size() && IsNameChar(CreateSQL[end])) ++end;
      std::string word = CreateSQL.substr(i, end - i);
      if (!IsTableConstraint(word)) columns.push_back(std::move(word));
      atEntry = false;
      // The loop's own increment then lands on the character after the word.
      i = end - 1;
    } else if (!IsBlank(c)) {
      atEntry = false;
    }
  }
  return columns;
}

std::vector<std::string> TableColumns(const std::string& Table) {
  // The definitions have to be set up before they are read below.
  EnsureCalendarCore();
  for (const std::string& create : CalendarDefinitions()->CreateTable) {
    // Lowering ASCII letters keeps the length, so the position found also holds in the original
    // text; 13 is the length of "create table ".
    const size_t at = LowerCaseAscii(create).find("create table ");
    if (at == std::string::npos) continue;
    size_t from = at + 13;
    while (from < create.size() && IsBlank(create[from])) ++from;
    size_t to = from;
    while (to < create.size() && IsNameChar(create[to])) ++to;
    // The whole name is compared, so a table whose name merely begins the same does not match. An
    // unknown table gives no columns.
    if (strcasecmp(create.substr(from, to - from).c_str(), Table.c_str()) == 0) return CreateTableColumns(create);
  }
  return {};
}

}  // namespace gs
