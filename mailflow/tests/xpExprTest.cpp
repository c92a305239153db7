// The expression language: one table of texts with their type and value or
// their error, checked here and, for the integer and float cases, against
// python3's own arithmetic; then the reads and conversions, callbacks and
// objects, the bounds, and the engine served to the configuration.
#include "mailflow/BWUnit.h"
#include "mailflow/xpExpr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "Components/Lib/StringUnitCore.h"
#include "config/ConfigServices.h"
#include "platform/DataFields.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// One row of the table. Type is compared only for rows that give a value, and Python stays null
// where there is no python3 form to check against.
struct TCase {
  std::string Text;
  bool Raises;
  TExprType Type;
  // The value as text ("TRUE"/"FALSE" for Booleans, "nan" for a NaN), or the
  // error message.
  std::string Value;
  // The same computation written for python3 (integer and float cases).
  const char* Python;
};

TCase V(std::string text, TExprType type, std::string value, const char* python = nullptr) {
  return {std::move(text), false, type, std::move(value), python};
}
// ttObject only fills the field, since CheckCase does not compare the type of a raising row. The
// null Python form keeps such rows out of the python3 run.
TCase E(std::string text, std::string message) { return {std::move(text), true, ttObject, std::move(message), nullptr}; }

// The table is built on the first call and lives until the program ends, so the tests may keep
// pointers to its rows.
const std::vector<TCase>& Cases() {
  // Some rows are easy to misread. "2 ^ 3 ^ 2" groups from the left, (2 ^ 3) ^ 2 = 64. In "-2 ^ 2"
  // the minus binds first, and a negative base gives a NaN. The smallest integer is written
  // (-2147483647 - 1), because the minus is an operator and the literal 2147483648 is already
  // refused. Hex digits fill all 32 bits, so $ffffffff is -1. An exponent may have a minus but no
  // plus: 1.5e-3 parses, 1E+5 does not.
  static const std::vector<TCase> cases = {
      // Conditions as the rules engine joins them: AND before OR.
      V("TRUE  AND  FALSE  OR  TRUE", ttBoolean, "TRUE"),
      V("FALSE  OR  TRUE  AND  FALSE", ttBoolean, "FALSE"),
      V("TRUE", ttBoolean, "TRUE"),
      V("true and not false", ttBoolean, "TRUE"),
      V("TRUE XOR TRUE", ttBoolean, "FALSE"),
      V("NOT TRUE", ttBoolean, "FALSE"),
      V("TRUE = FALSE", ttBoolean, "FALSE"),
      // Precedence and associativity.
      V("1 + 2 * 3", ttInteger, "7", "1 + 2 * 3"),
      V("(1 + 2) * 3", ttInteger, "9", "(1 + 2) * 3"),
      V("2 ^ 3 ^ 2", ttFloat, "64", "(2 ** 3) ** 2"),
      V("8 - 2 - 1", ttInteger, "5", "8 - 2 - 1"),
      V("1 + 2 = 3", ttBoolean, "TRUE"),
      V("-2 ^ 2", ttFloat, "nan"),
      V("- -2", ttInteger, "2", "- -2"),
      V("+4", ttInteger, "4", "+4"),
      // Integer division and remainder truncate toward zero.
      V("7 DIV 2", ttInteger, "3", "7 // 2"),
      V("-7 DIV 2", ttInteger, "-3", "int(-7 / 2)"),
      V("-7 MOD 2", ttInteger, "-1", "math.fmod(-7, 2)"),
      V("7 mod -2", ttInteger, "1", "math.fmod(7, -2)"),
      V("(-2147483647 - 1) DIV -1", ttInteger, "-2147483648"),
      V("7 / 2", ttFloat, "3.5", "7 / 2"),
      V("1 / 3", ttFloat, "0.3333333333333333", "1 / 3"),
      V("1 / 0", ttFloat, "inf"),
      V("2 ^ 0.5", ttFloat, "1.4142135623730951", "2 ** 0.5"),
      V("1 + 2.5", ttFloat, "3.5", "1 + 2.5"),
      V("10 - SQRT(16)", ttFloat, "6", "10 - math.sqrt(16)"),
      V("2 ^ SQRT(4) / (1 + 1.5)", ttFloat, "1.6", "2 ** math.sqrt(4) / (1 + 1.5)"),
      V("3 < SQRT(16)", ttBoolean, "TRUE"),
      V("SQRT(16) <= 3.5", ttBoolean, "FALSE"),
      // Bits on 32-bit values: shifts modulo 32, SHR filling with zeros, wrap-around.
      V("6 AND 3", ttInteger, "2", "6 & 3"),
      V("6 OR 3", ttInteger, "7", "6 | 3"),
      V("6 XOR 3", ttInteger, "5", "6 ^ 3"),
      V("1 SHL 4", ttInteger, "16", "1 << 4"),
      V("1 SHL 33", ttInteger, "2", "1 << (33 % 32)"),
      V("-16 SHR 28", ttInteger, "15", "(-16 & 0xFFFFFFFF) >> 28"),
      V("2147483647 + 1", ttInteger, "-2147483648", "(2147483647 + 1 + 2**31) % 2**32 - 2**31"),
      V("65536 * 65536", ttInteger, "0", "(65536 * 65536) % 2**32"),
      V("NOT 5", ttInteger, "-6", "~5"),
      // Booleans meet integers as integers.
      V("1 + TRUE", ttInteger, "2", "1 + True"),
      V("TRUE + 1", ttInteger, "2", "True + 1"),
      V("TRUE AND 3", ttInteger, "1", "1 & 3"),
      // Literals.
      V("1E5", ttFloat, "100000", "1E5"),
      V("1.5e-3 * 2", ttFloat, "0.003", "1.5e-3 * 2"),
      V("2.", ttFloat, "2", "2."),
      V("1E-999", ttFloat, "0", "1E-999"),
      V("$FF", ttInteger, "255", "0xFF"),
      V("$ffffffff", ttInteger, "-1"),
      V("$00000000000A", ttInteger, "10", "0xA"),
      V("007", ttInteger, "7", "7"),
      V("'it''s'", ttString, "it's"),
      V("''''", ttString, "'"),
      V("'" + std::string(256, 'x') + "'", ttString, std::string(256, 'x')),
      // Strings: "+" joins, comparisons go by character code.
      V("'ab' + 1", ttString, "ab1"),
      V("'x' + 1.5", ttString, "x1.5"),
      V("'n=' + (7 / 2)", ttString, "n=3.5"),
      V("'abc' < 'abd'", ttBoolean, "TRUE"),
      V("'a' < 'B'", ttBoolean, "FALSE"),
      V("'ab' < 'abc'", ttBoolean, "TRUE"),
      V("'b' >= 'abc'", ttBoolean, "TRUE"),
      V("'x' <> 'X'", ttBoolean, "TRUE"),
      V("2.5 < 3", ttBoolean, "TRUE"),
      V("3 <= 2", ttBoolean, "FALSE"),
      V("2 <> 3", ttBoolean, "TRUE"),
      // Functions; names are not case-sensitive.
      V("IF(1 > 0, 'yes', 'no')", ttString, "yes"),
      V("IF(FALSE, 1, 2)", ttInteger, "2", "1 if False else 2"),
      V("COPY('hello', 2, 3)", ttString, "ell"),
      V("COPY('hello', 4, 10)", ttString, "lo"),
      V("COPY('hello', 0, 2)", ttString, "he"),
      V("COPY('hello', 9, 2)", ttString, ""),
      V("POS('l', 'hello')", ttInteger, "3", "'hello'.find('l') + 1"),
      V("POS('z', 'hello')", ttInteger, "0", "'hello'.find('z') + 1"),
      V("LENGTH('')", ttInteger, "0", "len('')"),
      V("LENGTH('abc') * 2", ttInteger, "6", "len('abc') * 2"),
      V("upper('x')", ttString, "X"),
      V("Lower('AbC') + UPPER(5)", ttString, "abc5"),
      V("PI", ttFloat, "3.141592653589793", "math.pi"),
      V("PI(1, 'a')", ttFloat, "3.141592653589793", "math.pi"),
      V("POWER(2, 10)", ttFloat, "1024", "2 ** 10"),
      V("SQRT(16)", ttFloat, "4", "math.sqrt(16)"),
      V("SQR(1.5)", ttFloat, "2.25", "1.5 * 1.5"),
      V("ABS(-2.5)", ttFloat, "2.5", "abs(-2.5)"),
      V("INT(-2.7)", ttFloat, "-2", "float(math.trunc(-2.7))"),
      V("FRAC(2.75)", ttFloat, "0.75", "2.75 - math.trunc(2.75)"),
      V("LN(10)", ttFloat, "2.302585092994046", "math.log(10)"),
      V("EXP(1)", ttFloat, "2.718281828459045", "math.exp(1)"),
      V("SIN(1) + COS(1)", ttFloat, "1.3817732906760363", "math.sin(1) + math.cos(1)"),
      V("ARCTAN(1) * 4", ttFloat, "3.141592653589793", "math.atan(1) * 4"),
      V("TRUNC(-2.7)", ttInteger, "-2", "math.trunc(-2.7)"),
      V("ROUND(2.5)", ttInteger, "2", "round(2.5)"),
      V("ROUND(3.5)", ttInteger, "4", "round(3.5)"),
      V("ROUND(-2.5)", ttInteger, "-2", "round(-2.5)"),
      V("ROUND(2.6)", ttInteger, "3", "round(2.6)"),
      // Conversions.
      V("INTEGER('12')", ttInteger, "12", "int('12')"),
      V("INTEGER('-12')", ttInteger, "-12", "int('-12')"),
      V("INTEGER(2.9)", ttInteger, "2", "int(2.9)"),
      V("INTEGER(-2.9)", ttInteger, "-2", "int(-2.9)"),
      V("FLOAT('2.5') * 2", ttFloat, "5", "float('2.5') * 2"),
      V("FLOAT(3)", ttFloat, "3", "float(3)"),
      V("FLOAT('0.0001E-400') + 1", ttFloat, "1", "float('0.0001E-400') + 1"),
      V("BOOLEAN('true')", ttBoolean, "TRUE"),
      V("BOOLEAN(0)", ttBoolean, "FALSE"),
      V("BOOLEAN(0.5)", ttBoolean, "TRUE"),
      V("BOOLEAN(1E-31)", ttBoolean, "FALSE"),
      V("STRING(12) + 'x'", ttString, "12x"),

      // IF and its three errors.
      E("IF(1, 2, 3)", "First parameter to If must be Boolean"),
      E("IF(TRUE, 1, 'a')", "IF options must be the same type"),
      E("IF(TRUE, 1, 2.0)", "IF options must be the same type"),
      E("IF(TRUE, 1)", "IF must have 3 parameters"),
      E("IF", "IF must have 3 parameters"),
      E("IF(TRUE, 1, 2, 3)", "IF must have 3 parameters"),
      // Parameters of the other functions.
      E("COPY('hello', 2.0, 3)", "Invalid parameters to COPY"),
      E("UPPER('a', 'b')", "Invalid parameters to UPPER"),
      E("LENGTH", "Invalid parameters to LENGTH"),
      E("SIN('a')", "Invalid parameters to SIN"),
      E("POWER(2)", "Invalid parameters to POWER"),
      E("PI()", "Unexpected end of factor"),
      E("ENUMERATED(1)", "Cannot cast to enumerated"),
      E("STRING(1, 2)", "Invalid parameters to typecast"),
      E("FLOAT", "Invalid parameters to typecast"),
      E("OBJECT(1)", "Type Object is incompatible with type Integer"),
      // Literals.
      E("$", "Invalid char in hex number"),
      E("$100000000", "Invalid char in hex number"),
      E("$" + std::string(255, '0') + "1", "Hex string too long"),
      E("1E+5", "Bad numeric format"),
      E("1.2.3", "Bad numeric format"),
      E("1E", "Bad numeric format"),
      E("1E5.0", "Bad numeric format"),
      E("1E5E2", "Bad numeric format"),
      E("1E999", "Bad numeric format"),
      E("12345678901234567890123456789", "Bad numeric format"),
      E("2147483648", "'2147483648' is not a valid integer value"),
      E("'abc", "Unterminated string"),
      E("'" + std::string(257, 'x') + "'", "String too long"),
      // Misplaced tokens.
      E("1 2", "2 not appropriate"),
      E("1 )", ") not appropriate"),
      E("1, 2", ", not appropriate"),
      E("TRUE ORFALSE", "O not appropriate"),
      E("* 2", "opMult not allowed here"),
      E("1 + OR 2", "opOr not allowed here"),
      E("= 1", "opEq not allowed here"),
      E("(1", " ) expected"),
      E("(1 2)", " ) expected"),
      E("()", "Unexpected end of factor"),
      E("", "Unexpected end of factor"),
      E("1 +", "Unexpected end of factor"),
      E("UPPER('a'", "Incorrectly formed parameters"),
      E("UPPER('a' 'b')", "Incorrectly formed parameters"),
      E("#", "Syntax error"),
      E("1 + \x01#", "Syntax error"),
      // Identifiers are resolved while parsing, whatever the evaluation skips.
      E("x", "Unknown Identifier X"),
      E("FALSE AND x", "Unknown Identifier X"),
      E("foo(1)", "Unknown Identifier FOO"),
      // Types.
      E("NOT 'a'", "Operator opNot incompatible with String"),
      E("'a' - 'b'", "Operator opMinus incompatible with String"),
      E("'a' + 1 * 'b'", "Operator opMult incompatible with String"),
      E("'a' AND TRUE", "Operator opAnd incompatible with String"),
      E("1.5 DIV 2", "Operator opDiv incompatible with Float"),
      E("-TRUE", "Operator opMinus incompatible with Boolean"),
      E("TRUE < FALSE", "cannot apply opLT to boolean operands"),
      // Evaluation.
      E("7 DIV 0", "Division by zero"),
      E("7 MOD (1 - 1)", "Division by zero"),
      E("INTEGER('1x')", "Cannot convert 1x to integer"),
      E("INTEGER('99999999999')", "Cannot convert 99999999999 to integer"),
      E("INTEGER(1E10)", "Cannot convert 10000000000 to integer"),
      E("ROUND(-1E20)", "Cannot convert -1E20 to integer"),
      E("BOOLEAN('yes')", "Cannot convert YES to Boolean"),
      E("FLOAT('abc')", "Cannot convert abc to float"),
      E("FLOAT('inf')", "Cannot convert inf to float"),
      E("FLOAT('100000E305')", "Cannot convert 100000E305 to float"),
  };
  // Messages are compared whole, including the case of a quoted text: an unknown x is reported as
  // X and BOOLEAN('yes') as YES, while INTEGER('1x') keeps 1x. A change of wording in the engine
  // therefore has to be made in these rows too.
  return cases;
}

// The value read as the type the case expects; an error raised by the
// parse, the type or the read is the case's message.
void CheckCase(const TCase& c) {
  // The text is cut to 60 characters because a few rows hold strings of more than 250.
  SCOPED_TRACE("text: " + c.Text.substr(0, 60));
  try {
    // Parsing alone may raise, for an unknown name or a bad literal. It stands inside the try so
    // that such a message is compared like one from a read.
    const IValue v = CreateExpression(c.Text);
    const TExprType type = v->ExprType();
    if (c.Raises) {
      // Read as the node's own type: the error may come from evaluation.
      if (type == ttString) v->AsString();
      // At most one of these reads applies. A row such as "7 DIV 0" parses and has a type, and
      // only its read raises.
      if (type == ttFloat) v->AsFloat();
      if (type == ttInteger) v->AsInteger();
      if (type == ttBoolean) v->AsBoolean();
      // Reached only if neither the parse nor the read raised.
      ADD_FAILURE() << "no error; expected " << c.Value;
      return;
    }
    // A wrong type ends this row, since the read chosen below would then be compared with a text
    // meant for another type. The return leaves only CheckCase, so the following rows still run.
    ASSERT_EQ(type, c.Type);
    switch (type) {
      case ttString: EXPECT_EQ(v->AsString(), c.Value); break;
      case ttInteger: EXPECT_EQ(v->AsInteger(), std::stol(c.Value)); break;
      // Floats are compared exactly, not within a tolerance. The expected text therefore needs
      // enough digits to name the very double, such as 0.3333333333333333 for 1 / 3. strtod also
      // reads "inf".
      case ttFloat:
        // A NaN is unequal to itself, so it needs a check of its own.
        if (c.Value == "nan") EXPECT_TRUE(std::isnan(v->AsFloat()));
        else EXPECT_EQ(v->AsFloat(), std::strtod(c.Value.c_str(), nullptr));
        break;
      default:
        EXPECT_EQ(v->AsBoolean(), c.Value == "TRUE");
        // How the rules engine reads a joined condition.
        EXPECT_EQ(v->AsInteger(), c.Value == "TRUE" ? 1 : 0);
        break;
    }
  } catch (const Exception& e) {
    // For a row that should give a value this fails and prints the error. The comparison after it
    // matters for the raising rows.
    EXPECT_TRUE(c.Raises) << "raised: " << e.what();
    EXPECT_EQ(e.Message(), c.Value);
  }
}

TEST(xpExpr, TableOfCases) {
  for (const TCase& c : Cases()) CheckCase(c);
}

// python3 computes every integer and float case that has a Python form; its
// numbers must be ours (bit for bit: both sides use the C library's
// functions and correctly rounded operations).
TEST(xpExpr, IntegerAndFloatCasesAgreeWithPython) {
  if (test::FindTool("python3").empty()) {
    // Under CI a missing python3 is a failure, so that the comparison cannot drop out unnoticed.
    // Elsewhere the test is skipped.
    if (test::UnderCI()) FAIL() << "python3 is not installed";
    GTEST_SKIP() << "python3 is not installed";
  }
  std::vector<const TCase*> checked;
  std::string program = "import math\n";
  for (const TCase& c : Cases()) {
    if (!c.Python) continue;
    // A Boolean row would make python3 print True or False, which strtod would read as 0.
    ASSERT_TRUE(c.Type == ttInteger || c.Type == ttFloat) << c.Text;
    checked.push_back(&c);
    // repr prints a float with enough digits to read back as the same double, so the exact
    // comparison below loses nothing on the way through text.
    program += "print(repr(" + std::string(c.Python) + "))\n";
  }
  // Guards against a table that has lost its python3 forms, with which the loop below would pass
  // after checking little or nothing.
  ASSERT_GT(checked.size(), 50u);
  std::string out;
  // One run computes all the rows. A form that python3 rejects makes the exit code non-zero and
  // stops the test before any line is matched to a row.
  ASSERT_EQ(RunProgram({"python3", "-c", program}, &out, 60000), 0) << out;
  std::istringstream lines(out);
  for (const TCase* c : checked) {
    std::string line;
    // One print was written for each checked row, in the same order, so the lines and the rows
    // advance together.
    ASSERT_TRUE(std::getline(lines, line)) << "python3 stopped before " << c->Text;
    const IValue v = CreateExpression(c->Text);
    // A 32-bit integer fits a double exactly, so both types can share one comparison.
    const double ours = c->Type == ttInteger ? v->AsInteger() : v->AsFloat();
    EXPECT_EQ(ours, std::strtod(line.c_str(), nullptr)) << c->Text << " (python3: " << c->Python << " = " << line << ")";
  }
}

// Each row first reads the value as text, where one is given, and then makes a read that must be
// refused. The wording depends on the node: the literal 7 read as Boolean names both types, while
// the sum 1 + 2 gives an internal error with a code.
TEST(xpExpr, ReadsOtherThanTheOwnType) {
  struct TRead {
    const char* Text;
    const char* AsString;  // "" skips
    const char* Error;     // of AsFloat / AsInteger / AsBoolean as marked below
    int Which;             // 0 AsFloat, 1 AsInteger, 2 AsBoolean, 3 AsObject
  } const reads[] = {
      {"'abc'", "abc", "Cannot read String as Float", 0},
      {"'abc'", "", "Cannot read String as Integer", 1},
      {"'abc'", "", "Cannot read String as boolean", 2},
      {"'abc'", "", "Cannot read String as object", 3},
      {"2.5", "2.5", "Cannot read Float as Integer", 1},
      {"7", "7", "Cannot read Integer as boolean", 2},
      {"LENGTH('abc')", "3", "Cannot read Integer as boolean", 2},
      {"UPPER('a')", "A", "Cannot read String as Float", 0},
      {"SQRT(4)", "2", "Cannot read Float as Integer", 1},
      {"INTEGER('12')", "12", "Cannot read Integer as boolean", 2},
      {"IF(TRUE, 1, 2)", "1", "Cannot read Integer as object", 3},
      {"1 + 2", "3", "Internal parser error. Code 13", 2},
      {"'a' + 'b'", "ab", "Cannot read String as object", 3},
  };
  for (const TRead& r : reads) {
    SCOPED_TRACE(r.Text);
    const IValue v = CreateExpression(r.Text);
    // An empty expected text means no check, so a value that reads as an empty string cannot be
    // tested in this table.
    if (*r.AsString) EXPECT_EQ(v->AsString(), r.AsString);
    try {
      if (r.Which == 0) v->AsFloat();
      if (r.Which == 1) v->AsInteger();
      if (r.Which == 2) v->AsBoolean();
      if (r.Which == 3) v->AsObject();
      // Reached only if the read returned. An exception of a class other than EExpression is not
      // caught below and fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const EExpression& e) {
      EXPECT_EQ(e.Message(), r.Error);
    }
  }
  // Integers, Booleans and comparisons read as floats; a binary node whose
  // type is not an integer reads as integer 0.
  EXPECT_EQ(CreateExpression("NOT 5")->AsFloat(), -6.0);
  EXPECT_EQ(CreateExpression("TRUE OR FALSE")->AsFloat(), 1.0);
  EXPECT_EQ(CreateExpression("1 < 2")->AsFloat(), 1.0);
  EXPECT_EQ(CreateExpression("1 < 2")->AsString(), "TRUE");
  EXPECT_EQ(CreateExpression("BOOLEAN(1)")->AsInteger(), 1);
  // The result is 0 and not the truncated 3. To get an integer from a quotient the expression has
  // to say DIV, TRUNC or INTEGER.
  EXPECT_EQ(CreateExpression("7 / 2")->AsInteger(), 0);
  EXPECT_EQ(CreateExpression("'a' + 'b'")->AsInteger(), 0);
  // ABS keeps the type of its parameter, so ABS(-3) is an integer with a real integer read, unlike
  // the two binary nodes above.
  EXPECT_EQ(CreateExpression("ABS(-3)")->AsInteger(), 3);
  EXPECT_EQ(CreateExpression("ABS(-3)")->AsString(), "3");
}

// Text has at most 15 significant digits, so 0.1 + 0.2, which is not exactly 0.3 as a double,
// still prints as 0.3. Large values turn to exponent form between 1E14, written out in full, and
// 1E15. Small ones turn between 0.0001 and 1.5E-7.
TEST(xpExpr, TextOfFloatsAndIntegers) {
  ASSERT_EQ(FormatSettings().DecimalSeparator, '.') << "the cases assume a \".\" locale";
  struct TText {
    const char* Text;
    const char* AsString;
  } const texts[] = {
      {"7 / 2", "3.5"},          {"1 / 3", "0.333333333333333"}, {"0.1 + 0.2", "0.3"},
      {"100000.0", "100000"},    {"1E15", "1E15"},                {"1E14", "100000000000000"},
      {"1.5E-7", "1.5E-7"},      {"0.0001", "0.0001"},            {"-(5 / 2)", "-2.5"},
      {"2 ^ 3 ^ 2", "64"},       {"1 / 0", "INF"},                {"-1 / 0", "-INF"},
      {"2147483647 + 1", "-2147483648"}, {"-7 DIV 2", "-3"},      {"$7FFFFFFF", "2147483647"},
      {"TRUE AND FALSE", "FALSE"},
  };
  for (const TText& t : texts) EXPECT_EQ(CreateExpression(t.Text)->AsString(), t.AsString) << t.Text;
}

TEST(xpExpr, TypeInfoAndCanReadAs) {
  EXPECT_EQ(CreateExpression("'a'")->TypeName(), "AnsiString");
  EXPECT_EQ(CreateExpression("1.5")->TypeName(), "Double");
  EXPECT_EQ(CreateExpression("1 + 1")->TypeName(), "Integer");
  EXPECT_EQ(CreateExpression("1 = 1")->TypeName(), "Boolean");
  // Every non-object value reads as text; integers and Booleans as floats;
  // Booleans as integers.
  const IValue b = CreateExpression("TRUE"), i = CreateExpression("1"), s = CreateExpression("'a'");
  // CanReadAs goes one way only: a Boolean reads as an integer, but an integer does not read as a
  // Boolean.
  EXPECT_TRUE(b->CanReadAs(ttString) && b->CanReadAs(ttFloat) && b->CanReadAs(ttInteger) && b->CanReadAs(ttBoolean));
  EXPECT_FALSE(b->CanReadAs(ttObject));
  EXPECT_TRUE(i->CanReadAs(ttFloat));
  EXPECT_FALSE(i->CanReadAs(ttBoolean));
  EXPECT_TRUE(s->CanReadAs(ttString));
  EXPECT_FALSE(s->CanReadAs(ttFloat));
  EXPECT_STREQ(ExprTypeName(ttEnumerated), "Enumerated");
  EXPECT_STREQ(OperatorName(opGTE), "opGTE");
}

// ---- callbacks --------------------------------------------------------------------------------

// A value the caller changes between reads: an integer or a float.
template <class T>
class TVariable final : public TExpression {
public:
  // Keeps a reference, not a copy. The variable must outlive the tree, and a temporary passed in
  // would leave the node reading dead storage.
  explicit TVariable(const T& value) : FValue(value) {}
  double AsFloat() override { return FValue; }
  int32_t AsInteger() override {
    // Chosen at compile time. The float version goes to the base class's read and behaves there
    // like a node that does not override it.
    if constexpr (std::is_integral_v<T>) return FValue;
    return TExpression::AsInteger();
  }
  TExprType ExprType() override { return std::is_integral_v<T> ? ttInteger : ttFloat; }

private:
  const T& FValue;
};

// TWICE(x): a callback's function node that keeps its parameter list.
class TTwice final : public TFunction {
public:
  using TFunction::TFunction;
  // The count is tested first, so GetParam(0) is not asked of a call without parameters, such as a
  // bare "twice".
  bool ParametersValid() override { return ParameterCount() == 1 && GetParam(0)->ExprType() == ttInteger; }
  // Reads the parameter anew at each call, which lets the result follow a variable below it.
  int32_t AsInteger() override { return 2 * GetParam(0)->AsInteger(); }
  TExprType ExprType() override { return ttInteger; }
};

// The class name is part of the expected results: an object reads as the text "TThing", and errors
// name it too. Renaming the class breaks those rows.
class TThing final : public TObject {};

class TObjectValue final : public TExpression {
public:
  // The thing belongs to the node, so the pointer is good only as long as the node lives.
  TObject* AsObject() override { return &FThing; }
  TExprType ExprType() override { return ttObject; }

private:
  TThing FThing;
};

// An enumerated value with its names, and one that has none to give.
constexpr const char* kColours[] = {"clRed", "clGreen"};
class TColour final : public TExpression {
public:
  // The integer is an index into kColours: 1 gives clGreen as the text.
  int32_t AsInteger() override { return 1; }
  const TTypeInfo& TypeInfo() override {
    // Static because a reference to it is returned and must stay valid after the call.
    static const TTypeInfo info{"TColour", kColours};
    return info;
  }
  TExprType ExprType() override { return ttEnumerated; }
};
// Leaves TypeInfo to the base class, which raises. Reading such a value as text therefore fails
// for want of names.
class TBareEnum final : public TExpression {
public:
  int32_t AsInteger() override { return 0; }
  TExprType ExprType() override { return ttEnumerated; }
};

class Callbacks : public ::testing::Test {
protected:
  IValue Parse(const std::string& text) { return CreateExpression(text, FResolve); }

  int32_t FCounter = 0;
  std::vector<std::string> FAsked;
  // Names arrive in upper case. A call's parameters come in an owned list, and params is null for
  // a bare name. TWICE takes the list over by moving it. A null result, as for COUNTER with
  // parameters, makes the parser report an unknown identifier.
  TIdentifierFunction FResolve = [this](const std::string& name, std::unique_ptr<TParameterList>& params) -> IValue {
    // Noted before the name is judged, so refused names appear in FAsked too.
    FAsked.push_back(name + (params ? "(" + std::to_string(params->Count()) + ")" : ""));
    // The node refers to FCounter itself, so a test can change the counter after parsing and read
    // the same tree again.
    if (name == "COUNTER" && !params) return std::make_shared<TVariable<int32_t>>(FCounter);
    if (name == "TWICE") return std::make_shared<TTwice>(std::move(params));
    if (name == "OBJ") return std::make_shared<TObjectValue>();
    if (name == "COLOUR") return std::make_shared<TColour>();
    if (name == "BARE") return std::make_shared<TBareEnum>();
    return nullptr;
  };
};

TEST_F(Callbacks, TheTreeIsEvaluatedOnEveryRead) {
  const IValue v = Parse("IF(counter > 2, counter * 10, TWICE(counter + 1))");
  // The order shows that names are resolved as they are met in the text, and a function only after
  // its parameters: the third COUNTER comes before TWICE, whose list then already holds one entry.
  EXPECT_EQ(FAsked, (std::vector<std::string>{"COUNTER", "COUNTER", "COUNTER", "TWICE(1)"}));
  // The one tree is read five times. With the counter at 2 the IF takes TWICE(3) = 6, and with 3
  // it takes 3 * 10 = 30.
  for (FCounter = 0; FCounter < 5; ++FCounter)
    EXPECT_EQ(v->AsInteger(), FCounter > 2 ? FCounter * 10 : 2 * (FCounter + 1)) << FCounter;
  // Standard names never reach the callback; only unknown ones do.
  FAsked.clear();
  EXPECT_EQ(Parse("TRUE AND (LENGTH('ab') = 2)")->AsInteger(), 1);
  EXPECT_TRUE(FAsked.empty());
}

// Arithmetic and comparisons of floats, literals on either side, over a
// value that changes between reads.
TEST_F(Callbacks, FloatArithmeticIsEvaluatedOnEveryRead) {
  double f = 0;
  // f is captured by reference and the node refers to it in turn, so the loop below drives both
  // trees without parsing again.
  const TIdentifierFunction resolve = [&f](const std::string& name, std::unique_ptr<TParameterList>&) -> IValue {
    return name == "F" ? std::make_shared<TVariable<double>>(f) : nullptr;
  };
  const IValue value = CreateExpression("(f + 3) * 2.5 - 10 / f + 2 ^ f", resolve);
  const IValue test = CreateExpression("1.5 - f >= f * 0.5", resolve);
  // Steps of 0.25 are exact in binary, so f lands on 0 itself, where 10 / f is infinite. The C++
  // side must keep the order of operations in the text, since the results are compared exactly.
  for (f = -2; f <= 2; f += 0.25) {
    EXPECT_EQ(value->AsFloat(), (f + 3) * 2.5 - 10 / f + std::pow(2.0, f)) << f;
    EXPECT_EQ(test->AsBoolean(), 1.5 - f >= f * 0.5) << f;
    EXPECT_EQ(test->AsInteger(), 1.5 - f >= f * 0.5 ? 1 : 0) << f;
  }
}

// A float value that counts its reads.
class TCountedFloat final : public TExpression {
public:
  // Both arguments are kept as references. The value and the counter have to outlive the trees.
  TCountedFloat(const double& value, int& reads) : FValue(value), FReads(reads) {}
  double AsFloat() override {
    // Only float reads are counted. A node that read its operand twice, or kept an old value,
    // would show up as a wrong count.
    ++FReads;
    return FValue;
  }
  TExprType ExprType() override { return ttFloat; }

private:
  const double& FValue;
  int& FReads;
};

// Float arithmetic and comparisons nested in each other, over parts fixed
// when the tree is made (literals and operators over them) and a value that
// changes: each read gives what the arithmetic gives, reads the value once
// for each place that names it, and an error below a fixed part is raised at
// every read, never while parsing.
TEST(xpExpr, FloatNodesOverFixedPartsAndValues) {
  double f = 0;
  int reads = 0;
  const TIdentifierFunction resolve = [&](const std::string& name, std::unique_ptr<TParameterList>&) -> IValue {
    return name == "F" ? std::make_shared<TCountedFloat>(f, reads) : nullptr;
  };
  const double nan = std::nan("");
  // Value repeats the operations of Text in the same order, because regrouping could change the
  // rounding. For example, (17 + 3) * 2.5 - (41 - 1) / 4 + f is 50 - 10 + f and names f once. In
  // the row of 0 / 0, a NaN is not equal to a NaN but differs from 1.5, so the sum is 1.5 + 0 + 1
  // = 2.5.
  struct TFloatCase {
    const char* Text;
    int Names;  // the places that name f
    std::function<double(double)> Value;
  } const cases[] = {
      {"(f + 3) * 2.5 - (f - 1) / 4 >= f * 1.5 + 2", 3,
       [](double x) { return (x + 3) * 2.5 - (x - 1) / 4 >= x * 1.5 + 2 ? 1.0 : 0.0; }},
      {"(17 + 3) * 2.5 - (41 - 1) / 4 + f", 1, [](double x) { return (17 + 3) * 2.5 - (41 - 1) / 4.0 + x; }},
      {"f * 2 ^ 0.5 - -1.5 * (7 DIV 2)", 1, [](double x) { return x * std::pow(2.0, 0.5) - -1.5 * 3; }},
      {"(f > 1) * 2.5 + (f <= 0.5) / 4", 2, [](double x) { return (x > 1 ? 2.5 : 0) + (x <= 0.5 ? 1 : 0) / 4.0; }},
      {"10 / f - 10 / (f - f)", 3, [](double x) { return 10 / x - 10 / (x - x); }},
      {"(f = f) * 1.5 + (0 / 0 = 0 / 0) + (0 / 0 <> 1.5)", 2, [](double) { return 2.5; }},
      {"2 ^ f ^ 0.5 + (-2) ^ 0.5", 1, [nan](double x) { return std::pow(std::pow(2.0, x), 0.5) + nan; }},
      {"-f * 3 + ABS(f) * 1E-3", 2, [](double x) { return -x * 3 + std::fabs(x) * 1E-3; }},
      {"TRUE + 1.5 * (1 SHL 2) - f", 1, [](double x) { return 1 + 1.5 * 4 - x; }},
      {"(1.5 < 2) * (2.5 - 1 / 4)", 0, [](double) { return 2.25; }},
      {"(10 - f) / 4 + 1 - (10 - f) / 8", 2, [](double x) { return (10 - x) / 4 + 1 - (10 - x) / 8; }},
      {"(f + 1) ^ 2 * 3 - f", 2, [nan](double x) { return (x + 1 > 0 ? std::pow(x + 1, 2) : nan) * 3 - x; }},
      // Steps with fixed values merged into the read of f, more of them than
      // one read takes, on either side, and the divisions that become products.
      {"((f + 1) * 2 - 3) / 4 - 0.5", 1, [](double x) { return ((x + 1) * 2 - 3) / 4 - 0.5; }},
      {"3 - (10 - f) / 8 * -1.5 >= 2 / (1 - f) - 7", 2,
       [](double x) { return 3 - (10 - x) / 8 * -1.5 >= 2 / (1 - x) - 7 ? 1.0 : 0.0; }},
      {"f / 0.125 + f / -4 - 2 / f + f / 3 * 3", 4, [](double x) { return x / 0.125 + x / -4 - 2 / x + x / 3 * 3; }},
      {"1 / (f * 0) + 1 / (0 - f * 0) + 1 / (f - f)", 4,
       [](double x) { return 1 / (x * 0) + 1 / (0 - x * 0) + 1 / (x - x); }},
      {"1 / (-f * 0 - 0)", 1, [](double x) { return 1 / (-x * 0 - 0); }},
      {"f / 2 ^ -1074 + f * 1E308 / 0.25", 2,
       [](double x) { return x / std::pow(2.0, -1074) + x * 1E308 / 0.25; }},
  };
  for (const TFloatCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const IValue v = CreateExpression(c.Text, resolve);
    // The values are picked for their edges: negative ones give negative bases for "^", 0 gives
    // zero divisors, and 1 makes 2 / (1 - f) infinite.
    for (const double x : {-2.0, -0.5, 0.0, 0.25, 1.0, 1.5, 3.0}) {
      f = x;
      // Reset for each value, so the count covers the single AsFloat below and nothing from
      // parsing or earlier reads.
      reads = 0;
      const double expected = c.Value(x);
      // Results must match exactly, in sign as well, or both be NaN. A rewrite such as turning 0 -
      // x into -x would pass an ordinary comparison at x = 0, since 0 equals -0, but fail on the
      // sign.
      const double ours = v->AsFloat();
      // The sign of a zero too: 1 / the value tells them apart.
      EXPECT_TRUE((ours == expected && std::signbit(ours) == std::signbit(expected)) ||
                  (std::isnan(ours) && std::isnan(expected)))
          << x << ": " << ours << " against " << expected;
      // The count equals the mentions of f in the text, so "(10 - f) / 4 + 1 - (10 - f) / 8" must
      // read it twice even though the bracket is the same.
      EXPECT_EQ(reads, c.Names) << x;
    }
  }

  struct TRaising {
    const char* Text;
    // In the IF row f is 1, so f > 100 is False and the division by zero in the other branch is
    // not evaluated. The result is 2.5.
    bool Raises;  // with f = 1
  } const raising[] = {
      {"(7 DIV 0) * 1.5", true},
      {"f + 1.5 * (7 MOD (1 - 1))", true},
      {"2.5 < 7 DIV 0 + f", true},
      {"IF(f > 100, (1 DIV 0) * 1.5, 2.5)", false},
  };
  f = 1;
  for (const TRaising& r : raising) {
    SCOPED_TRACE(r.Text);
    // Stands outside EXPECT_THROW on purpose: a division by zero raised while parsing would escape
    // and fail the test.
    const IValue v = CreateExpression(r.Text, resolve);
    // Read twice, because the error must come back at the second read and not give way to some
    // stored value.
    for (int read = 0; read < 2; ++read) {
      if (r.Raises) {
        EXPECT_THROW(v->AsFloat(), EDivByZero);
      } else {
        EXPECT_EQ(v->AsFloat(), 2.5);
      }
    }
  }
}

// The first two rows fail because the callback returns null, "counter(1)" because it takes COUNTER
// only without parameters. The other two fail in ParametersValid, one on the type and one on the
// count.
TEST_F(Callbacks, RefusedNamesAndParameters) {
  struct TError {
    const char* Text;
    const char* Message;
  } const errors[] = {
      {"nothing", "Unknown Identifier NOTHING"},
      {"counter(1)", "Unknown Identifier COUNTER"},
      {"twice('a')", "Invalid parameters to TWICE"},
      {"twice", "Invalid parameters to TWICE"},
  };
  for (const TError& e : errors) {
    try {
      // The result is not read: all of these errors have to come from the parse itself.
      Parse(e.Text);
      ADD_FAILURE() << e.Text << ": no error";
    } catch (const EExpression& x) {
      EXPECT_EQ(x.Message(), e.Message) << e.Text;
    }
  }
}

TEST_F(Callbacks, ObjectAndEnumeratedValues) {
  EXPECT_EQ(Parse("obj")->AsString(), "TThing");
  EXPECT_EQ(Parse("STRING(obj)")->AsString(), "TThing");
  // The cast is done within the same full expression, while the temporary node that owns the thing
  // is still alive.
  EXPECT_NE(dynamic_cast<TThing*>(Parse("OBJECT(obj)")->AsObject()), nullptr);
  // Each mention of obj gets a node with a thing of its own from the callback. The comparison is
  // allowed and gives False.
  EXPECT_FALSE(Parse("obj = obj")->AsBoolean());
  EXPECT_EQ(Parse("colour")->AsString(), "clGreen");
  EXPECT_EQ(Parse("colour")->TypeName(), "TColour");
  struct TError {
    const char* Text;
    const char* Message;
  } const errors[] = {
      {"obj + 1", "Type Object is incompatible with type Integer"},
      {"1 = obj", "Type Integer is incompatible with type Object"},
      {"INTEGER(obj)", "Type Integer is incompatible with type Object"},
      {"obj.Name", "Name is not published property of TThing"},
      {"obj . 1", "Invalid property of object TThing"},
      {"obj <  obj", ""},  // an ordering of objects is merely False
      {"colour + colour", "Operator opPlus incompatible with Enumerated"},
      {"bare", "Cannot provide TypeInfo for TBareEnum"},
  };
  for (const TError& e : errors) {
    SCOPED_TRACE(e.Text);
    try {
      // Depending on the row the error comes from the parse, from the type or from reading the
      // text, so all three stand in the try.
      const IValue v = Parse(e.Text);
      v->ExprType();
      // An empty message marks the row that must not raise. It is read as a Boolean and expected
      // to be False.
      if (!*e.Message) {
        EXPECT_FALSE(v->AsBoolean());
        continue;
      }
      v->AsString();
      ADD_FAILURE() << "no error";
    } catch (const EExpression& x) {
      EXPECT_EQ(x.Message(), e.Message);
    }
  }
  EXPECT_THROW(Parse("obj")->TypeInfo(), EExpression);
}

// ---- bounds ------------------------------------------------------------------------------------

std::string Repeat(const std::string& s, int n) {
  // A count of 0 or less gives an empty string.
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(xpExpr, DepthAndLengthAreBounded) {
  const std::string tooDeep = "Expression nested too deeply";
  // Each limit is tried from both sides. A literal has depth 1 and each operator in a left-grouped
  // chain adds 1, so kMaxTreeDepth - 1 operators just fit and one more is refused. Spaces count
  // towards the length: "1" and kMaxExpressionLength - 1 of them is the longest text accepted.
  struct TBound {
    std::string Text;
    const char* Error;  // nullptr: parses, and reads as 1
  } const bounds[] = {
      {Repeat("(", kMaxNesting) + "1" + Repeat(")", kMaxNesting), nullptr},
      {Repeat("(", kMaxNesting + 1) + "1" + Repeat(")", kMaxNesting + 1), "Expression nested too deeply"},
      {Repeat("- ", kMaxNesting) + "-1", "Expression nested too deeply"},
      {Repeat("ABS(", kMaxNesting + 1) + "1" + Repeat(")", kMaxNesting + 1), "Expression nested too deeply"},
      // A long chain of operators deepens the tree as much.
      {"1" + Repeat(" AND 1", kMaxTreeDepth - 1), nullptr},
      {"1" + Repeat(" AND 1", kMaxTreeDepth), "Expression nested too deeply"},
      {"1" + Repeat(" ", kMaxExpressionLength - 1), nullptr},
      {"1" + Repeat(" ", kMaxExpressionLength), "Expression too long"},
  };
  for (const TBound& b : bounds) {
    SCOPED_TRACE(b.Text.substr(0, 40));
    try {
      EXPECT_EQ(CreateExpression(b.Text)->AsInteger(), 1);
      // Catches a text that should have been refused but parsed: its Error is not null, and no
      // exception led to the handler.
      EXPECT_EQ(b.Error, nullptr);
    } catch (const EExpression& e) {
      // Must be an ASSERT, since the next line compares with b.Error and a null there would be
      // read as a string.
      ASSERT_NE(b.Error, nullptr) << e.what();
      EXPECT_EQ(e.Message(), b.Error);
    }
  }
}

// A float node over fixed parts answers the reads other than AsFloat, its
// type and its depth as the general node does.
TEST(xpExpr, FloatNodesOverFixedPartsKeepTheOtherReads) {
  const IValue sum = CreateExpression("(17 + 3) * 2.5");
  EXPECT_EQ(sum->AsString(), "50");
  // The value is 50, but a binary node of float type still reads as integer 0, fixed parts or not.
  EXPECT_EQ(sum->AsInteger(), 0);
  EXPECT_EQ(sum->TypeName(), "Double");
  // The literals have depth 1, 17 + 3 has 2 and the product 3. Computing fixed parts in advance
  // must not make the tree count as shallower, or the depth limit would shift.
  EXPECT_EQ(sum->Depth(), 3);
  try {
    sum->AsBoolean();
    ADD_FAILURE() << "no error";
  } catch (const EExpression& e) {
    EXPECT_EQ(e.Message(), "Internal parser error. Code 13");
  }
  // A comparison over fixed floats remains a Boolean: it reads as TRUE and as 1, where the float
  // product above reads as integer 0.
  const IValue test = CreateExpression("1.5 * 2 < 4");
  EXPECT_EQ(test->AsString(), "TRUE");
  EXPECT_EQ(test->AsInteger(), 1);
  EXPECT_EQ(test->Depth(), 3);
  // A chain of fixed float parts is as deep as it is written.
  EXPECT_EQ(CreateExpression("1.5" + Repeat(" + 1.5", kMaxTreeDepth - 1))->AsFloat(), 1.5 * kMaxTreeDepth);
  // One operator more than the chain above, which gives depth kMaxTreeDepth + 1. The refusal must
  // come while parsing, as nothing is read.
  try {
    CreateExpression("1.5" + Repeat(" + 1.5", kMaxTreeDepth));
    ADD_FAILURE() << "no error";
  } catch (const EExpression& e) {
    EXPECT_EQ(e.Message(), "Expression nested too deeply");
  }
}

TEST(xpExpr, ErrorClasses) {
  // The class tells the kind of failure: a literal that does not fit raises a conversion error
  // already while parsing, and bad syntax an expression error.
  EXPECT_THROW(CreateExpression("9999999999"), EConvertError);
  // The parse succeeds, and only the read raises.
  EXPECT_THROW(CreateExpression("1 DIV 0")->AsInteger(), EDivByZero);
  EXPECT_THROW(CreateExpression("1 +"), EExpression);
}

// ---- the engine served to the configuration -------------------------------------------------------

TEST(xpExpr, ServedToTheConfiguration) {
  // The suite's main has started the mail flow units.
  IConfigMailFlow& engine = ConfigMailFlow();
  // The interface returns an integer, so a condition arrives as 1 or 0 and a number as itself.
  EXPECT_EQ(engine.EvaluateExpression("TRUE  AND  FALSE  OR  TRUE"), 1);
  EXPECT_EQ(engine.EvaluateExpression("7 DIV 2"), 3);
  EXPECT_EQ(engine.EvaluateExpression("'a' = 'a'"), 1);
  // The error reaches the caller of the interface with its own class.
  EXPECT_THROW(engine.EvaluateExpression("u_nosuch = 1"), EExpression);
  // The rules unit, served over the engine, converts rules; without content
  // security to write the filters there is no text.
  EXPECT_EQ(engine.RulesTextToXML("x"), "");

  // Finalised in unload order, each unit takes back only its own.
  FinalizeBWUnit();
  FinalizeXpExpr();
  // The engine is asked for again and not taken from the reference above, because what is served
  // has changed since that was obtained.
  EXPECT_THROW(ConfigMailFlow().EvaluateExpression("TRUE"), Exception);
  // Started again in the reverse of the order of finalising, the engine before the unit that
  // builds on it. Without this, later tests in the same process would find no engine.
  InitializeXpExpr();
  InitializeBWUnit();
  EXPECT_EQ(ConfigMailFlow().EvaluateExpression("TRUE"), 1);
}

}  // namespace
}  // namespace gs
