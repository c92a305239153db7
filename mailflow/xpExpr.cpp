#include "mailflow/xpExpr.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <typeinfo>

#include "Components/Lib/StringUnitCore.h"
#include "config/ConfigServices.h"
#include "platform/DataFields.h"

namespace gs {

namespace {

// ---- names and texts ------------------------------------------------------------------

constexpr const char* kExprTypeNames[] = {"Object", "String", "Float", "Integer", "Enumerated", "Boolean"};
constexpr const char* kOperatorNames[] = {
    "opNot", "opExp", "opMult", "opDivide", "opDiv", "opMod", "opAnd", "opShl", "opShr", "opPlus",
    "opMinus", "opOr", "opXor", "opEq", "opNEq", "opLT", "opGT", "opLTE", "opGTE",
};

constexpr char kXpNotAppropriate[] = "%s not appropriate";
constexpr char kXpNotAllowedHere[] = "%s not allowed here";
constexpr char kXpInvalidSubExpression[] = "invalid sub-expression";
constexpr char kXpCloseExpected[] = " ) expected";
constexpr char kXpBadParameters[] = "Incorrectly formed parameters";
constexpr char kXpUnknownIdentifier[] = "Unknown Identifier %s";
constexpr char kXpInvalidParameters[] = "Invalid parameters to %s";
constexpr char kXpUnexpectedEnd[] = "Unexpected end of factor";
constexpr char kXpSyntaxError[] = "Syntax error";
constexpr char kXpBadNumber[] = "Bad numeric format";
constexpr char kXpUnterminatedString[] = "Unterminated string";
constexpr char kXpStringTooLong[] = "String too long";
constexpr char kXpHexTooLong[] = "Hex string too long";
constexpr char kXpBadHex[] = "Invalid char in hex number";
constexpr char kXpInvalidProperty[] = "Invalid property of object %s";
constexpr char kXpNotPublished[] = "%s is not published property of %s";
constexpr char kXpOperatorIncompatible[] = "Operator %s incompatible with %s";
constexpr char kXpTypeIncompatible[] = "Type %s is incompatible with type %s";
constexpr char kXpNotUnary[] = "%s is not simple unary operator";
constexpr char kXpNotBinary[] = "%s is not a simple binary operator";
constexpr char kXpNotRelational[] = "%s is not relational operator";
constexpr char kXpBooleanOrder[] = "cannot apply %s to boolean operands";
constexpr char kXpCannotReadString[] = "Cannot read %s as String";
constexpr char kXpCannotReadFloat[] = "Cannot read %s as Float";
constexpr char kXpCannotReadInteger[] = "Cannot read %s as Integer";
constexpr char kXpCannotReadBoolean[] = "Cannot read %s as boolean";
constexpr char kXpCannotReadObject[] = "Cannot read %s as object";
constexpr char kXpCannotConvertFloat[] = "Cannot convert %s to float";
constexpr char kXpCannotConvertInteger[] = "Cannot convert %s to integer";
constexpr char kXpCannotConvertBoolean[] = "Cannot convert %s to Boolean";
constexpr char kXpCastToEnumerated[] = "Cannot cast to enumerated";
constexpr char kXpInvalidTypecast[] = "Invalid parameters to typecast";
constexpr char kXpIfParameters[] = "IF must have 3 parameters";
constexpr char kXpIfCondition[] = "First parameter to If must be Boolean";
constexpr char kXpIfOptions[] = "IF options must be the same type";
constexpr char kXpNoTypeInfo[] = "Cannot provide TypeInfo for %s";
constexpr char kXpInternalError[] = "Internal parser error. Code %d";
// Our own bounds.
constexpr char kXpTooLong[] = "Expression too long";
constexpr char kXpTooDeep[] = "Expression nested too deeply";
// What the run-time says for an integer literal beyond 32 bits and for an
// integer division by zero.
constexpr char kXpNotAnInteger[] = "'%s' is not a valid integer value";
constexpr char kXpDivisionByZero[] = "Division by zero";

constexpr size_t kXpMaxNumberLength = 28;
constexpr size_t kXpMaxStringLiteral = 256;
constexpr size_t kXpMaxHexDigits = 256;

[[noreturn]] void RaiseExpr(const char* message) { throw EExpression(message); }
[[noreturn]] void RaiseExpr(const char* format, const std::string& a) { throw EExpression(FormatAnsi(format, {a})); }
[[noreturn]] void RaiseExpr(const char* format, const std::string& a, const std::string& b) {
  throw EExpression(FormatAnsi(format, {a, b}));
}
[[noreturn]] void RaiseExprInternal(int code) { throw EExpression(FormatAnsi(kXpInternalError, {code})); }

const TTypeInfo kXpStringInfo{"AnsiString", {}};
const TTypeInfo kXpDoubleInfo{"Double", {}};
const TTypeInfo kXpIntegerInfo{"Integer", {}};
const TTypeInfo kXpBooleanInfo{"Boolean", {}};

std::string DemangledClassName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  // The last component, without template arguments, is the class.
  const size_t angle = name.find('<');
  if (angle != std::string::npos) name.erase(angle);
  const size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// ---- numbers ----------------------------------------------------------------------------

// The platform's general float text: 15 significant digits, the process's
// decimal separator, exponent form for large and small magnitudes.
std::string ExprFloatText(double value) { return FormatAnsi("%g", {value}); }

// 32-bit arithmetic that wraps rather than overflows.
int32_t Wrap32(uint32_t bits) { return static_cast<int32_t>(bits); }
int32_t AddWrap32(int32_t a, int32_t b) { return Wrap32(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int32_t SubWrap32(int32_t a, int32_t b) { return Wrap32(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
int32_t MulWrap32(int32_t a, int32_t b) { return Wrap32(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
int32_t NegWrap32(int32_t a) { return Wrap32(0u - static_cast<uint32_t>(a)); }

// The quotient truncated toward zero and the remainder with the left
// operand's sign; the one quotient beyond 32 bits wraps like the others.
int32_t DivInt32(int32_t a, int32_t b) {
  if (b == 0) throw EDivByZero(kXpDivisionByZero);
  if (b == -1) return NegWrap32(a);
  return a / b;
}
int32_t ModInt32(int32_t a, int32_t b) {
  if (b == 0) throw EDivByZero(kXpDivisionByZero);
  if (b == -1) return 0;
  return a % b;
}

// x ^ y through the logarithm of the base: a negative base gives NaN. A
// positive base goes through pow, which is exact where the result is.
double ExprPower(double base, double exponent) {
  if (base > 0) return std::pow(base, exponent);
  return std::exp(exponent * std::log(base));
}

// A float's integer part as a 32-bit value; one beyond 32 bits (or not a
// number) has none, where the run-time would keep the low bits.
int32_t TruncToInt32(double value) {
  const double t = std::trunc(value);
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) RaiseExpr(kXpCannotConvertInteger, ExprFloatText(value));
  return static_cast<int32_t>(t);
}

// Rounded to the nearest integer, halves to the even one.
int32_t RoundHalfEvenToInt32(double value) {
  double r = std::round(value);
  if (std::fabs(value - std::trunc(value)) == 0.5) r = 2.0 * std::round(value / 2.0);
  return TruncToInt32(r);
}

// A decimal number written with "." (sign, digits, fraction, exponent), read
// whatever the locale; False when the text is none or beyond a double. A
// value too small for a double reads as 0.
bool ReadExprFloat(const std::string& text, double& value) {
  const char* s = text.data();
  const char* end = s + text.size();
  if (s != end && (*s == '+' || *s == '-')) ++s;
  // from_chars also reads "inf" and "nan", which are no decimal numbers.
  if (s == end || !((*s >= '0' && *s <= '9') || *s == '.')) return false;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s, end, v);
  if (ptr != end) return false;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range either way: the magnitude of the first significant
    // digit tells a huge value from a tiny one.
    int64_t magnitude = 0;
    bool seenPoint = false, seenDigit = false;
    const char* p = s;
    for (; p != end && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        seenPoint = true;
      } else if (!seenDigit && *p != '0') {
        seenDigit = true;
        if (seenPoint) --magnitude;
      } else if (seenDigit && !seenPoint) {
        ++magnitude;
      } else if (!seenDigit && seenPoint) {
        --magnitude;
      }
    }
    // The exponent's digits may be many; past a few the answer is the same.
    if (p != end) {
      ++p;
      const bool negative = p != end && *p == '-';
      if (p != end && (*p == '-' || *p == '+')) ++p;
      int64_t e = 0;
      for (; p != end; ++p) e = std::min<int64_t>(e * 10 + (*p - '0'), 1000000);
      magnitude += negative ? -e : e;
    }
    if (magnitude > 0) return false;
    v = 0;
  } else if (ec != std::errc()) {
    return false;
  }
  value = text[0] == '-' ? -v : v;
  return true;
}

// A decimal integer with an optional sign, within 32 bits.
bool ReadExprInteger(const std::string& text, int32_t& value) {
  const char* s = text.data();
  const char* end = s + text.size();
  if (s != end && *s == '+') ++s;
  if (s == end) return false;
  const auto [ptr, ec] = std::from_chars(s, end, value);
  return ec == std::errc() && ptr == end;
}

bool IsExprDigit(char c) { return c >= '0' && c <= '9'; }
bool IsExprLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsExprIdentChar(char c) { return IsExprLetter(c) || IsExprDigit(c); }
char ExprUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ExprLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- type rules ---------------------------------------------------------------------------

TExprType CommonTypeOf(TExprType a, TExprType b) {
  if (a != ttObject && b != ttObject) return a < b ? a : b;
  if (a == ttObject && b == ttObject) return ttObject;
  RaiseExpr(kXpTypeIncompatible, kExprTypeNames[a], kExprTypeNames[b]);
}

bool IsRelationalOp(TOperator op) { return op >= opEq && op <= opGTE; }

// The type of op applied to operands of the given type; False when the
// language does not define it.
bool ResultTypeOf(TOperator op, TExprType operand, TExprType& result) {
  switch (operand) {
    case ttObject:
      result = ttBoolean;
      return op == opEq || op == opNEq;
    case ttString:
      result = op == opPlus ? ttString : ttBoolean;
      return op == opPlus || IsRelationalOp(op);
    case ttFloat:
      result = IsRelationalOp(op) ? ttBoolean : ttFloat;
      return IsRelationalOp(op) || op == opExp || op == opMult || op == opDivide || op == opPlus || op == opMinus;
    case ttInteger:
      if (IsRelationalOp(op)) {
        result = ttBoolean;
      } else if (op == opExp || op == opDivide) {
        result = ttFloat;
      } else {
        result = ttInteger;
      }
      return true;
    case ttEnumerated:
      return false;
    case ttBoolean:
      result = ttBoolean;
      return op == opNot || op == opAnd || op == opOr || op == opXor || op == opEq || op == opNEq;
  }
  return false;
}

// ---- our own nodes ----------------------------------------------------------------------

// What a float node needs to know of an operand made here: whether it is a
// float arithmetic node (whose shape the new node may merge with its own) and
// whether its value was fixed when it was made, being a literal or an
// operator over such values only (no callback's node, no function).
enum TNodeKind : uint8_t { nkGeneral, nkFloatArith };

class TOwnNode : public TExpression {
public:
  const TNodeKind Kind;
  const bool Constant;

protected:
  TOwnNode(TNodeKind kind, bool constant) : Kind(kind), Constant(constant) {}
};

const TOwnNode* OwnNode(const IValue& node) { return dynamic_cast<const TOwnNode*>(node.get()); }

bool IsConstant(const IValue& node) {
  const TOwnNode* own = OwnNode(node);
  return own && own->Constant;
}

// ---- literals ---------------------------------------------------------------------------

class TLiteral : public TOwnNode {
protected:
  TLiteral() : TOwnNode(nkGeneral, true) {}
};

class TStringLiteral final : public TLiteral {
public:
  explicit TStringLiteral(std::string value) : FAsString(std::move(value)) {}
  std::string AsString() override { return FAsString; }
  TExprType ExprType() override { return ttString; }

private:
  std::string FAsString;
};

class TFloatLiteral final : public TLiteral {
public:
  explicit TFloatLiteral(double value) : FAsFloat(value) {}
  double AsFloat() override { return FAsFloat; }
  TExprType ExprType() override { return ttFloat; }

private:
  double FAsFloat;
};

// The reads other than their own give what the base conversions give,
// without going round them.
class TIntegerLiteral final : public TLiteral {
public:
  explicit TIntegerLiteral(int32_t value) : FAsInteger(value) {}
  std::string AsString() override { return std::to_string(FAsInteger); }
  double AsFloat() override { return FAsInteger; }
  int32_t AsInteger() override { return FAsInteger; }
  TExprType ExprType() override { return ttInteger; }

private:
  int32_t FAsInteger;
};

class TBooleanLiteral final : public TLiteral {
public:
  explicit TBooleanLiteral(bool value) : FAsBoolean(value) {}
  std::string AsString() override { return FAsBoolean ? "TRUE" : "FALSE"; }
  double AsFloat() override { return FAsBoolean ? 1 : 0; }
  int32_t AsInteger() override { return FAsBoolean ? 1 : 0; }
  bool AsBoolean() override { return FAsBoolean; }
  TExprType ExprType() override { return ttBoolean; }

private:
  bool FAsBoolean;
};

// ---- operators -------------------------------------------------------------------------------

// An operator node's type is worked out once; a pair the language does not
// define raises whenever the type is asked, as the reads do.
class TOperatorNode : public TOwnNode {
public:
  TExprType ExprType() override { return Type(); }

protected:
  TOperatorNode(TOperator op, TExprType operandType, TNodeKind kind, bool constant)
      : TOwnNode(kind, constant), Operator(op), OperandType(operandType) {
    FDefined = ResultTypeOf(op, operandType, FResultType);
  }
  TExprType Type() const {
    if (!FDefined) RaiseExpr(kXpOperatorIncompatible, kOperatorNames[Operator], kExprTypeNames[OperandType]);
    return FResultType;
  }

  const TOperator Operator;
  const TExprType OperandType;

private:
  TExprType FResultType = ttObject;
  bool FDefined = false;
};

class TUnaryOp final : public TOperatorNode {
public:
  TUnaryOp(TOperator op, IValue operand)
      : TOperatorNode(Checked(op), operand->ExprType(), nkGeneral, IsConstant(operand)), Operand(std::move(operand)) {
    SetDepthOver(*Operand);
  }

  double AsFloat() override {
    switch (Operator) {
      case opPlus: return Operand->AsFloat();
      case opMinus: return -Operand->AsFloat();
      default: return TExpression::AsFloat();
    }
  }
  int32_t AsInteger() override {
    switch (Operator) {
      case opNot:
        if (OperandType == ttInteger) return ~Operand->AsInteger();
        if (OperandType == ttBoolean) return Operand->AsBoolean() ? 0 : 1;
        RaiseExprInternal(6);
      case opPlus: return Operand->AsInteger();
      default: return NegWrap32(Operand->AsInteger());
    }
  }
  bool AsBoolean() override {
    if (Operator == opNot) return !Operand->AsBoolean();
    return TExpression::AsBoolean();
  }

private:
  static TOperator Checked(TOperator op) {
    if (op != opNot && op != opPlus && op != opMinus) RaiseExpr(kXpNotUnary, kOperatorNames[op]);
    return op;
  }

  const IValue Operand;
};

class TBinaryOp : public TOperatorNode {
public:
  TBinaryOp(TOperator op, IValue left, IValue right, TNodeKind kind = nkGeneral)
      : TOperatorNode(Checked(op), CommonTypeOf(left->ExprType(), right->ExprType()), kind,
                      IsConstant(left) && IsConstant(right)),
        Operand1(std::move(left)),
        Operand2(std::move(right)) {
    SetDepthOver(*Operand1);
    SetDepthOver(*Operand2);
  }

  std::string AsString() override {
    switch (Type()) {
      case ttString:
        if (Operator != opPlus) RaiseExprInternal(10);
        return Operand1->AsString() + Operand2->AsString();
      case ttFloat: return ExprFloatText(FloatValue());
      case ttInteger: return std::to_string(IntegerValue());
      case ttBoolean: return BooleanValue() ? "TRUE" : "FALSE";
      default: return {};
    }
  }
  double AsFloat() override {
    switch (Type()) {
      case ttFloat: return FloatValue();
      case ttInteger: return IntegerValue();
      case ttBoolean: return BooleanValue() ? 1 : 0;
      default: return 0;
    }
  }
  int32_t AsInteger() override {
    switch (Type()) {
      case ttInteger: return IntegerValue();
      case ttBoolean: return BooleanValue() ? 1 : 0;
      default: return 0;
    }
  }
  bool AsBoolean() override { return BooleanValue(); }

protected:
  const IValue Operand1, Operand2;

private:
  static TOperator Checked(TOperator op) {
    if (op < opExp || op > opXor) RaiseExpr(kXpNotBinary, kOperatorNames[op]);
    return op;
  }

  double FloatValue() {
    switch (Operator) {
      case opExp: return ExprPower(Operand1->AsFloat(), Operand2->AsFloat());
      case opMult: return Operand1->AsFloat() * Operand2->AsFloat();
      case opDivide: return Operand1->AsFloat() / Operand2->AsFloat();
      case opPlus: return Operand1->AsFloat() + Operand2->AsFloat();
      case opMinus: return Operand1->AsFloat() - Operand2->AsFloat();
      default: RaiseExprInternal(11);
    }
  }
  int32_t IntegerValue() {
    const int32_t a = Operand1->AsInteger();
    const int32_t b = Operand2->AsInteger();
    switch (Operator) {
      case opMult: return MulWrap32(a, b);
      case opDiv: return DivInt32(a, b);
      case opMod: return ModInt32(a, b);
      case opAnd: return a & b;
      case opOr: return a | b;
      case opXor: return a ^ b;
      case opShl: return Wrap32(static_cast<uint32_t>(a) << (static_cast<uint32_t>(b) & 31));
      case opShr: return Wrap32(static_cast<uint32_t>(a) >> (static_cast<uint32_t>(b) & 31));
      case opPlus: return AddWrap32(a, b);
      case opMinus: return SubWrap32(a, b);
      default: RaiseExprInternal(12);
    }
  }
  // Only the left operand is read when it decides AND and OR.
  bool BooleanValue() {
    switch (Operator) {
      case opAnd: return Operand1->AsBoolean() && Operand2->AsBoolean();
      case opOr: return Operand1->AsBoolean() || Operand2->AsBoolean();
      case opXor: return Operand1->AsBoolean() != Operand2->AsBoolean();
      default: RaiseExprInternal(13);
    }
  }
};

class TRelationalOp : public TOwnNode {
public:
  TRelationalOp(TOperator op, IValue left, IValue right)
      : TOwnNode(nkGeneral, IsConstant(left) && IsConstant(right)),
        Operator(Checked(op)),
        OperandType(CommonTypeOf(left->ExprType(), right->ExprType())),
        Operand1(std::move(left)),
        Operand2(std::move(right)) {
    SetDepthOver(*Operand1);
    SetDepthOver(*Operand2);
  }

  std::string AsString() override { return AsBoolean() ? "TRUE" : "FALSE"; }
  double AsFloat() override { return AsBoolean() ? 1 : 0; }
  int32_t AsInteger() override { return AsBoolean() ? 1 : 0; }
  bool AsBoolean() override {
    switch (OperandType) {
      case ttString: {
        // By character code: std::string compares its bytes as unsigned.
        const int c = Operand1->AsString().compare(Operand2->AsString());
        return Holds(c < 0 ? -1 : c > 0 ? 1 : 0);
      }
      case ttFloat: return Ordered(Operand1->AsFloat(), Operand2->AsFloat());
      case ttInteger: return Ordered(Operand1->AsInteger(), Operand2->AsInteger());
      case ttBoolean:
        if (Operator == opEq) return Operand1->AsBoolean() == Operand2->AsBoolean();
        if (Operator == opNEq) return Operand1->AsBoolean() != Operand2->AsBoolean();
        RaiseExpr(kXpBooleanOrder, kOperatorNames[Operator]);
      default: return false;
    }
  }
  TExprType ExprType() override { return ttBoolean; }

protected:
  const TOperator Operator;
  const TExprType OperandType;
  const IValue Operand1, Operand2;

private:
  static TOperator Checked(TOperator op) {
    if (!IsRelationalOp(op)) RaiseExpr(kXpNotRelational, kOperatorNames[op]);
    return op;
  }

protected:
  bool Holds(int order) const {
    switch (Operator) {
      case opEq: return order == 0;
      case opNEq: return order != 0;
      case opLT: return order < 0;
      case opGT: return order > 0;
      case opLTE: return order <= 0;
      default: return order >= 0;
    }
  }
  // Floats are compared as such, so that a NaN is neither less, equal nor greater.
  template <class T>
  bool Ordered(T a, T b) const {
    switch (Operator) {
      case opEq: return a == b;
      case opNEq: return !(a == b);
      case opLT: return a < b;
      case opGT: return a > b;
      case opLTE: return a <= b;
      default: return a >= b;
    }
  }
};

// ---- float arithmetic and comparisons, settled when the node is made ----------------------------

// The reads that arithmetic and comparisons of floats make most, without the
// dispatch on type and operator at each read: a node class per operator and
// per common shape. An operand whose value was fixed when it was made (a
// literal, or an operator over such values only) gives that value once: it
// cannot change, and is read with the same arithmetic. Every other operand is
// read again at each read, left before right, once per read. Everything else
// (the other reads, the messages) is the general node's.
//
// Each class reads its operands through their own virtual reads. A flat
// list of steps, and a switch over a node kind read by one function for all
// nodes, were tried and were slower (2.6 times the time for the latter: one
// dispatch site for every node mispredicts where the per-class call sites do
// not). What saves time is reading fewer nodes: an operand that is itself a
// float node with one side fixed, a op c or c op a, is not called; its
// operand a is read and the step with c applied in place, up to two such
// steps an operand ((a + 1) * 2 is one read of a). A comparison of an
// arithmetic node with a value, (a op b) < c, reads a, b and c itself. The
// steps are inlined into each node's read, where each has a branch of its
// own; one read function shared by all nodes mispredicted as above.
//
// The side that is fixed; with both, the node holds its own value.
enum TLiteralSide : uint8_t { lsNone, lsLeft, lsRight, lsBoth };

// The float value of a fixed operand (a literal or an operator over literals
// only); False for any other node, and for one whose read raises (an integer
// division by zero below it), which then raises at every read as before.
bool FixedFloat(const IValue& node, double& value) {
  if (!IsConstant(node)) return false;
  try {
    value = node->AsFloat();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

template <TOperator Op>
double ApplyFloat(double a, double b) {
  if constexpr (Op == opExp) return ExprPower(a, b);
  if constexpr (Op == opMult) return a * b;
  if constexpr (Op == opDivide) return a / b;
  if constexpr (Op == opPlus) return a + b;
  if constexpr (Op == opMinus) return a - b;
}

template <TOperator Op>
bool CompareFloat(double a, double b) {
  if constexpr (Op == opEq) return a == b;
  if constexpr (Op == opNEq) return !(a == b);
  if constexpr (Op == opLT) return a < b;
  if constexpr (Op == opGT) return a > b;
  if constexpr (Op == opLTE) return a <= b;
  if constexpr (Op == opGTE) return a >= b;
}

// One step with a fixed value c applied to a value v read. Sums, differences
// and products are one form, v * Scale + Offset, which gives each operator's
// own result: v + c is v * 1 + c, v - c is v * 1 + (-c) and c - v is
// v * -1 + c (IEEE subtraction is the addition of the negated operand, and a
// product with 1 or -1 is exact), and v * c is v * c + -0.0 (adding -0.0
// changes no value, not even the sign of a zero). So is v / c where c is a
// power of two: its reciprocal is exact, and v * (1 / c) is the same real
// number as v / c, rounded the same. Other divisions keep c in Offset.
enum TStepKind : uint8_t { skNone, skLinear, skDivide, skDivideInto };

struct TFloatStep {
  TStepKind Kind = skNone;
  double Scale = 1, Offset = 0;

  [[gnu::always_inline]] double Apply(double v) const {
    if (Kind == skLinear) [[likely]]
      return v * Scale + Offset;
    if (Kind == skNone) return v;
    return Kind == skDivide ? v / Offset : Offset / v;
  }
};

// The step of v op c (fixed side lsRight) or c op v (lsLeft); none for ^,
// and none for a NaN c, whose sign and payload the step form would not keep
// as the operator does (the node stays, and gives the operator's own NaN).
TFloatStep StepOf(TOperator op, TLiteralSide fixedSide, double c) {
  if (std::isnan(c)) return {};
  switch (op) {
    case opPlus: return {skLinear, 1, c};
    case opMinus: return fixedSide == lsRight ? TFloatStep{skLinear, 1, -c} : TFloatStep{skLinear, -1, c};
    case opMult: return {skLinear, c, -0.0};
    case opDivide: {
      int exponent = 0;
      const double reciprocal = 1 / c;
      if (fixedSide == lsRight && std::fabs(std::frexp(c, &exponent)) == 0.5 && std::isfinite(reciprocal))
        return {skLinear, reciprocal, -0.0};
      return {fixedSide == lsRight ? skDivide : skDivideInto, 1, c};
    }
    default: return {};
  }
}

// An operand read at each read: a node, and up to two steps applied to its value.
struct TFloatRead {
  TExpression* Node = nullptr;
  TFloatStep First, Second;

  [[gnu::always_inline]] double operator()() const { return Second.Apply(First.Apply(Node->AsFloat())); }
};

// What a parent merging a float node needs of it: its operator, which side
// holds a fixed value (and the value), and the reads of its other operands.
class TFloatArith : public TBinaryOp {
public:
  const TOperator ArithOp;
  const TLiteralSide FixedSide;
  const double Literal;
  // With one side fixed, the other; with none, the left.
  const TFloatRead ReadA;
  // With none fixed, the right.
  const TFloatRead ReadB;

  // This node read as a step after its own read, where it has one side fixed,
  // the step is one of the four basic operators, and its read has room for
  // it. False otherwise: then the node is read as itself.
  bool AsStep(TFloatRead& read) const {
    const TFloatStep step = StepOf(ArithOp, FixedSide, Literal);
    if ((FixedSide != lsLeft && FixedSide != lsRight) || step.Kind == skNone || ReadA.Second.Kind != skNone)
      return false;
    read = ReadA;
    (read.First.Kind == skNone ? read.First : read.Second) = step;
    return true;
  }

protected:
  TFloatArith(TOperator op, IValue left, IValue right, TLiteralSide side, double literal)
      : TBinaryOp(op, std::move(left), std::move(right), nkFloatArith),
        ArithOp(op),
        FixedSide(side),
        Literal(literal),
        ReadA(ReadOf(side == lsLeft ? Operand2 : Operand1)),
        ReadB(ReadOf(Operand2)) {}

public:
  // The read of an operand: a float node with one side fixed merged as a step
  // where it can be, else the node itself.
  static TFloatRead ReadOf(const IValue& node);
};

const TFloatArith* FloatArith(const IValue& node) {
  const TOwnNode* own = OwnNode(node);
  return own && own->Kind == nkFloatArith ? static_cast<const TFloatArith*>(own) : nullptr;
}

TFloatRead TFloatArith::ReadOf(const IValue& node) {
  TFloatRead read;
  const TFloatArith* arith = FloatArith(node);
  if (!arith || !arith->AsStep(read)) read.Node = node.get();
  return read;
}

template <TOperator Op, TLiteralSide Side>
class TFloatBinaryOp final : public TFloatArith {
public:
  TFloatBinaryOp(IValue left, IValue right, double literal)
      : TFloatArith(Op, std::move(left), std::move(right), Side, literal) {}
  double AsFloat() override {
    if constexpr (Side == lsBoth) return Literal;  // the value itself
    if constexpr (Side == lsLeft) return ApplyFloat<Op>(Literal, ReadA());
    if constexpr (Side == lsRight) return ApplyFloat<Op>(ReadA(), Literal);
    const double a = ReadA();
    const double b = ReadB();
    return ApplyFloat<Op>(a, b);
  }
};

// The reads of a float comparison, each one inlined test (TNode::Compared)
// without a virtual call.
template <class TNode>
class TFloatTest : public TRelationalOp {
public:
  using TRelationalOp::TRelationalOp;
  bool AsBoolean() final { return Self().Compared(); }
  double AsFloat() final { return Self().Compared() ? 1 : 0; }
  int32_t AsInteger() final { return Self().Compared() ? 1 : 0; }

private:
  const TNode& Self() const { return static_cast<const TNode&>(*this); }
};

template <TOperator Op, TLiteralSide Side>
class TFloatRelationalOp final : public TFloatTest<TFloatRelationalOp<Op, Side>> {
public:
  TFloatRelationalOp(IValue left, IValue right, double literal)
      : TFloatTest<TFloatRelationalOp>(Op, std::move(left), std::move(right)),
        FLiteral(literal),
        FA(TFloatArith::ReadOf(Side == lsLeft ? this->Operand2 : this->Operand1)),
        FB(TFloatArith::ReadOf(this->Operand2)) {}

  [[gnu::always_inline]] bool Compared() const {
    if constexpr (Side == lsBoth) return FLiteral != 0;  // the value itself
    if constexpr (Side == lsLeft) return CompareFloat<Op>(FLiteral, FA());
    if constexpr (Side == lsRight) return CompareFloat<Op>(FA(), FLiteral);
    const double a = FA();
    const double b = FB();
    return CompareFloat<Op>(a, b);
  }

private:
  const double FLiteral;
  const TFloatRead FA, FB;
};

// (a Arith b) Op c, none of them fixed: the arithmetic node is not called.
template <TOperator Op, TOperator Arith>
class TFloatCompareOfArith final : public TFloatTest<TFloatCompareOfArith<Op, Arith>> {
public:
  TFloatCompareOfArith(IValue left, IValue right)
      : TFloatTest<TFloatCompareOfArith>(Op, std::move(left), std::move(right)),
        FA(static_cast<const TFloatArith&>(*this->Operand1).ReadA),
        FB(static_cast<const TFloatArith&>(*this->Operand1).ReadB),
        FC(TFloatArith::ReadOf(this->Operand2)) {}

  [[gnu::always_inline]] bool Compared() const {
    const double a = FA();
    const double b = FB();
    return CompareFloat<Op>(ApplyFloat<Arith>(a, b), FC());
  }

private:
  const TFloatRead FA, FB, FC;
};

// make.template operator()<Op>() for the four basic operators; none for ^.
template <class TMake>
IValue ForBasicOp(TOperator op, const TMake& make) {
  switch (op) {
    case opPlus:
      return make.template operator()<opPlus>();
    case opMinus:
      return make.template operator()<opMinus>();
    case opMult:
      return make.template operator()<opMult>();
    case opDivide:
      return make.template operator()<opDivide>();
    default:
      return nullptr;
  }
}

// Which operands of a float node are fixed, and their values.
struct TFixedOperands {
  TFixedOperands(const IValue& left, const IValue& right) {
    const bool leftFixed = FixedFloat(left, Left);
    const bool rightFixed = FixedFloat(right, Right);
    Side = leftFixed && rightFixed ? lsBoth : leftFixed ? lsLeft : rightFixed ? lsRight : lsNone;
  }
  TLiteralSide Side;
  double Left = 0, Right = 0;
};

// TNode<Op, side> for the fixed side, with its value; with both, the node's
// own value Both.
template <template <TOperator, TLiteralSide> class TNode, TOperator Op>
IValue MakeFixedFloatNode(const TFixedOperands& fixed, double both, IValue& left, IValue& right) {
  switch (fixed.Side) {
    case lsBoth: return std::make_shared<TNode<Op, lsBoth>>(std::move(left), std::move(right), both);
    case lsLeft: return std::make_shared<TNode<Op, lsLeft>>(std::move(left), std::move(right), fixed.Left);
    case lsRight: return std::make_shared<TNode<Op, lsRight>>(std::move(left), std::move(right), fixed.Right);
    default: return std::make_shared<TNode<Op, lsNone>>(std::move(left), std::move(right), 0.0);
  }
}

// The float node of Op over two operands, by which of them are fixed.
template <TOperator Op>
IValue MakeFloatArith(IValue left, IValue right) {
  const TFixedOperands fixed(left, right);
  return MakeFixedFloatNode<TFloatBinaryOp, Op>(fixed, ApplyFloat<Op>(fixed.Left, fixed.Right), left, right);
}

template <TOperator Op>
IValue MakeFloatCompare(IValue left, IValue right) {
  const TFixedOperands fixed(left, right);
  // (a op b) < c.
  const TFloatArith* arith = FloatArith(left);
  if (fixed.Side == lsNone && arith && arith->FixedSide == lsNone) {
    if (IValue merged = ForBasicOp(arith->ArithOp, [&]<TOperator Arith>() -> IValue {
          return std::make_shared<TFloatCompareOfArith<Op, Arith>>(std::move(left), std::move(right));
        }))
      return merged;
  }
  return MakeFixedFloatNode<TFloatRelationalOp, Op>(fixed, CompareFloat<Op>(fixed.Left, fixed.Right) ? 1 : 0, left,
                                                    right);
}

// A binary node: the float form where the operands are floats, else the general one.
IValue MakeBinaryOp(TOperator op, IValue left, IValue right) {
  TExprType type = ttObject;
  if (op >= opExp && op <= opXor && ResultTypeOf(op, CommonTypeOf(left->ExprType(), right->ExprType()), type) &&
      type == ttFloat) {
    switch (op) {
      case opExp: return MakeFloatArith<opExp>(std::move(left), std::move(right));
      case opMult: return MakeFloatArith<opMult>(std::move(left), std::move(right));
      case opDivide: return MakeFloatArith<opDivide>(std::move(left), std::move(right));
      case opPlus: return MakeFloatArith<opPlus>(std::move(left), std::move(right));
      case opMinus: return MakeFloatArith<opMinus>(std::move(left), std::move(right));
      default: break;
    }
  }
  return std::make_shared<TBinaryOp>(op, std::move(left), std::move(right));
}

IValue MakeRelationalOp(TOperator op, IValue left, IValue right) {
  if (IsRelationalOp(op) && CommonTypeOf(left->ExprType(), right->ExprType()) == ttFloat) {
    switch (op) {
      case opEq: return MakeFloatCompare<opEq>(std::move(left), std::move(right));
      case opNEq: return MakeFloatCompare<opNEq>(std::move(left), std::move(right));
      case opLT: return MakeFloatCompare<opLT>(std::move(left), std::move(right));
      case opGT: return MakeFloatCompare<opGT>(std::move(left), std::move(right));
      case opLTE: return MakeFloatCompare<opLTE>(std::move(left), std::move(right));
      default: return MakeFloatCompare<opGTE>(std::move(left), std::move(right));
    }
  }
  return std::make_shared<TRelationalOp>(op, std::move(left), std::move(right));
}

// ---- standard functions -----------------------------------------------------------------------

class TConditional final : public TFunction {
public:
  explicit TConditional(std::unique_ptr<TParameterList> parameters) : TFunction(std::move(parameters)) {
    if (ParameterCount() < 3) RaiseExpr(kXpIfParameters);
    CommonType = GetParam(1)->ExprType();
  }

  bool ParametersValid() override {
    if (ParameterCount() != 3) RaiseExpr(kXpIfParameters);
    if (GetParam(0)->ExprType() != ttBoolean) RaiseExpr(kXpIfCondition);
    if (GetParam(1)->ExprType() != GetParam(2)->ExprType()) RaiseExpr(kXpIfOptions);
    return true;
  }
  std::string AsString() override { return SelectedBranch()->AsString(); }
  double AsFloat() override { return SelectedBranch()->AsFloat(); }
  int32_t AsInteger() override { return SelectedBranch()->AsInteger(); }
  bool AsBoolean() override { return SelectedBranch()->AsBoolean(); }
  TExprType ExprType() override { return CommonType; }

private:
  const IValue& SelectedBranch() { return GetParam(GetParam(0)->AsBoolean() ? 1 : 2); }

  TExprType CommonType;
};

class TTypeCast final : public TFunction {
public:
  TTypeCast(TExprType target, std::unique_ptr<TParameterList> parameters)
      : TFunction(std::move(parameters)), Operator(target) {
    if (target == ttEnumerated) RaiseExpr(kXpCastToEnumerated);
    if (ParameterCount() != 1) RaiseExpr(kXpInvalidTypecast);
    OperandType = GetParam(0)->ExprType();
    if ((target == ttObject && OperandType != ttObject) ||
        (OperandType == ttObject && target != ttObject && target != ttString))
      RaiseExpr(kXpTypeIncompatible, kExprTypeNames[target], kExprTypeNames[OperandType]);
  }

  std::string AsString() override {
    if (Operator == ttString) return GetParam(0)->AsString();
    return TExpression::AsString();
  }
  double AsFloat() override {
    if (Operator != ttFloat) return TExpression::AsFloat();
    if (OperandType != ttString) return GetParam(0)->AsFloat();
    const std::string text = GetParam(0)->AsString();
    double value = 0;
    if (!ReadExprFloat(text, value)) RaiseExpr(kXpCannotConvertFloat, text);
    return value;
  }
  int32_t AsInteger() override {
    if (Operator != ttInteger) return TExpression::AsInteger();
    if (OperandType == ttFloat) return TruncToInt32(GetParam(0)->AsFloat());
    if (OperandType != ttString) return GetParam(0)->AsInteger();
    const std::string text = GetParam(0)->AsString();
    int32_t value = 0;
    if (!ReadExprInteger(text, value)) RaiseExpr(kXpCannotConvertInteger, text);
    return value;
  }
  bool AsBoolean() override {
    if (Operator != ttBoolean) return TExpression::AsBoolean();
    switch (OperandType) {
      case ttString: {
        std::string text = GetParam(0)->AsString();
        for (char& c : text) c = ExprUpper(c);
        if (text == "TRUE") return true;
        if (text == "FALSE") return false;
        RaiseExpr(kXpCannotConvertBoolean, text);
      }
      case ttFloat: return std::fabs(GetParam(0)->AsFloat()) > 1e-30;
      case ttInteger: return GetParam(0)->AsInteger() != 0;
      default: return GetParam(0)->AsBoolean();
    }
  }
  TObject* AsObject() override {
    if (Operator == ttObject) return GetParam(0)->AsObject();
    return TExpression::AsObject();
  }
  TExprType ExprType() override { return Operator; }

private:
  const TExprType Operator;
  TExprType OperandType = ttObject;
};

class TMathExpression final : public TFunction {
public:
  TMathExpression(TMF op, std::unique_ptr<TParameterList> parameters)
      : TFunction(std::move(parameters)), Operator(op) {}

  bool ParametersValid() override {
    if (Operator == mfPi) return true;
    const int32_t wanted = Operator == mfPower ? 2 : 1;
    if (ParameterCount() != wanted) return false;
    for (int32_t i = 0; i < wanted; ++i)
      if (!GetParam(i)->CanReadAs(ttFloat)) return false;
    return true;
  }
  double AsFloat() override {
    switch (Operator) {
      case mfTrunc:
      case mfRound: return TExpression::AsFloat();
      case mfPi: return 3.141592653589793;
      case mfPower: return ExprPower(GetParam(0)->AsFloat(), GetParam(1)->AsFloat());
      default: break;
    }
    const double x = GetParam(0)->AsFloat();
    switch (Operator) {
      case mfAbs: return std::fabs(x);
      case mfArcTan: return std::atan(x);
      case mfCos: return std::cos(x);
      case mfExp: return std::exp(x);
      case mfFrac: return x - std::trunc(x);
      case mfInt: return std::trunc(x);
      case mfLn: return std::log(x);
      case mfSin: return std::sin(x);
      case mfSqr: return x * x;
      default: return std::sqrt(x);
    }
  }
  int32_t AsInteger() override {
    switch (Operator) {
      case mfTrunc: return TruncToInt32(GetParam(0)->AsFloat());
      case mfRound: return RoundHalfEvenToInt32(GetParam(0)->AsFloat());
      case mfAbs: {
        const int32_t x = GetParam(0)->AsInteger();
        return x < 0 ? NegWrap32(x) : x;
      }
      default: return TExpression::AsInteger();
    }
  }
  TExprType ExprType() override { return Operator == mfTrunc || Operator == mfRound ? ttInteger : ttFloat; }

private:
  const TMF Operator;
};

class TStringExpression final : public TFunction {
public:
  TStringExpression(TSF op, std::unique_ptr<TParameterList> parameters)
      : TFunction(std::move(parameters)), Operator(op) {}

  bool ParametersValid() override {
    switch (Operator) {
      case sfCopy:
        return ParameterCount() == 3 && GetParam(0)->CanReadAs(ttString) && GetParam(1)->ExprType() == ttInteger &&
               GetParam(2)->ExprType() == ttInteger;
      case sfPos:
        return ParameterCount() == 2 && GetParam(0)->CanReadAs(ttString) && GetParam(1)->CanReadAs(ttString);
      default: return ParameterCount() == 1 && GetParam(0)->CanReadAs(ttString);
    }
  }
  std::string AsString() override {
    switch (Operator) {
      case sfUpper:
      case sfLower: {
        std::string text = GetParam(0)->AsString();
        for (char& c : text) c = Operator == sfUpper ? ExprUpper(c) : ExprLower(c);
        return text;
      }
      case sfCopy: {
        const std::string text = GetParam(0)->AsString();
        int64_t index = GetParam(1)->AsInteger();
        const int64_t count = GetParam(2)->AsInteger();
        if (index < 1) index = 1;
        if (count <= 0 || index > static_cast<int64_t>(text.size())) return {};
        return text.substr(static_cast<size_t>(index - 1), static_cast<size_t>(count));
      }
      default: return TExpression::AsString();
    }
  }
  int32_t AsInteger() override {
    switch (Operator) {
      case sfPos: {
        const std::string needle = GetParam(0)->AsString();
        const std::string text = GetParam(1)->AsString();
        if (needle.empty()) return 0;
        const size_t at = text.find(needle);
        return at == std::string::npos ? 0 : static_cast<int32_t>(at + 1);
      }
      case sfLength: return static_cast<int32_t>(GetParam(0)->AsString().size());
      default: return TExpression::AsInteger();
    }
  }
  TExprType ExprType() override { return Operator == sfPos || Operator == sfLength ? ttInteger : ttString; }

private:
  const TSF Operator;
};

struct TStandardFunction {
  const char* Name;
  enum TKind : uint8_t { fkIf, fkCast, fkMath, fkString } Kind;
  uint8_t Op;
};

// In lookup order.
constexpr TStandardFunction kStandardFunctions[] = {
    {"IF", TStandardFunction::fkIf, 0},
    {"OBJECT", TStandardFunction::fkCast, ttObject},
    {"STRING", TStandardFunction::fkCast, ttString},
    {"FLOAT", TStandardFunction::fkCast, ttFloat},
    {"INTEGER", TStandardFunction::fkCast, ttInteger},
    {"ENUMERATED", TStandardFunction::fkCast, ttEnumerated},
    {"BOOLEAN", TStandardFunction::fkCast, ttBoolean},
    {"TRUNC", TStandardFunction::fkMath, mfTrunc},
    {"ROUND", TStandardFunction::fkMath, mfRound},
    {"ABS", TStandardFunction::fkMath, mfAbs},
    {"ARCTAN", TStandardFunction::fkMath, mfArcTan},
    {"COS", TStandardFunction::fkMath, mfCos},
    {"EXP", TStandardFunction::fkMath, mfExp},
    {"FRAC", TStandardFunction::fkMath, mfFrac},
    {"INT", TStandardFunction::fkMath, mfInt},
    {"LN", TStandardFunction::fkMath, mfLn},
    {"SIN", TStandardFunction::fkMath, mfSin},
    {"SQR", TStandardFunction::fkMath, mfSqr},
    {"SQRT", TStandardFunction::fkMath, mfSqrt},
    {"PI", TStandardFunction::fkMath, mfPi},
    {"POWER", TStandardFunction::fkMath, mfPower},
    {"UPPER", TStandardFunction::fkString, sfUpper},
    {"LOWER", TStandardFunction::fkString, sfLower},
    {"COPY", TStandardFunction::fkString, sfCopy},
    {"POS", TStandardFunction::fkString, sfPos},
    {"LENGTH", TStandardFunction::fkString, sfLength},
};

// The node of a standard function (taking the list), or none.
IValue LookupStandardFunction(const std::string& name, std::unique_ptr<TParameterList>& parameters) {
  for (const TStandardFunction& f : kStandardFunctions) {
    if (name != f.Name) continue;
    switch (f.Kind) {
      case TStandardFunction::fkIf: return std::make_shared<TConditional>(std::move(parameters));
      case TStandardFunction::fkCast:
        return std::make_shared<TTypeCast>(static_cast<TExprType>(f.Op), std::move(parameters));
      case TStandardFunction::fkMath: return std::make_shared<TMathExpression>(static_cast<TMF>(f.Op), std::move(parameters));
      case TStandardFunction::fkString:
        return std::make_shared<TStringExpression>(static_cast<TSF>(f.Op), std::move(parameters));
    }
  }
  return nullptr;
}

// ---- the parser ---------------------------------------------------------------------------------

class TExprParser {
public:
  TExprParser(const std::string& text, const TIdentifierFunction& identifierFunction)
      : FText(text), FIdentifierFunction(identifierFunction) {}

  IValue Parse() {
    IValue value = ParseExpression();
    if (FPos < FText.size()) RaiseExpr(kXpNotAppropriate, std::string(1, FText[FPos]));
    return value;
  }

private:
  enum TLevel { lvRelational, lvSimple, lvTerm, lvPower };

  struct TOperatorRead {
    bool Found = false;
    TOperator Op = opNot;
    size_t Length = 0;
  };

  // Brackets, unary operators and parameter lists each take a level.
  class TNesting {
  public:
    explicit TNesting(int& nesting) : FNesting(nesting) {
      if (++FNesting > kMaxNesting) RaiseExpr(kXpTooDeep);
    }
    ~TNesting() { --FNesting; }
    TNesting(const TNesting&) = delete;
    TNesting& operator=(const TNesting&) = delete;

  private:
    int& FNesting;
  };

  char Peek() const { return FPos < FText.size() ? FText[FPos] : '\0'; }
  bool AtEnd() const { return FPos >= FText.size(); }
  bool AtEndOfList() const { return AtEnd() || FText[FPos] == ')' || FText[FPos] == ','; }
  void SkipBlanks() {
    while (FPos < FText.size() && static_cast<unsigned char>(FText[FPos]) >= 1 &&
           static_cast<unsigned char>(FText[FPos]) <= 32)
      ++FPos;
  }

  static IValue Checked(IValue node) {
    if (node->Depth() > kMaxTreeDepth) RaiseExpr(kXpTooDeep);
    return node;
  }

  // The operator at the cursor, which does not move.
  TOperatorRead ReadOperator() const {
    TOperatorRead r;
    const char c = Peek();
    const char next = FPos + 1 < FText.size() ? FText[FPos + 1] : '\0';
    r.Found = true;
    r.Length = 1;
    switch (c) {
      case '*': r.Op = opMult; return r;
      case '/': r.Op = opDivide; return r;
      case '^': r.Op = opExp; return r;
      case '+': r.Op = opPlus; return r;
      case '-': r.Op = opMinus; return r;
      case '=': r.Op = opEq; return r;
      case '<':
        if (next == '=') {
          r.Op = opLTE;
          r.Length = 2;
        } else if (next == '>') {
          r.Op = opNEq;
          r.Length = 2;
        } else {
          r.Op = opLT;
        }
        return r;
      case '>':
        if (next == '=') {
          r.Op = opGTE;
          r.Length = 2;
        } else {
          r.Op = opGT;
        }
        return r;
      default: break;
    }
    r.Found = false;
    switch (ExprUpper(c)) {
      case 'A': case 'D': case 'M': case 'N': case 'O': case 'S': case 'X': break;
      default: return r;
    }
    char word[4];
    size_t length = 0;
    while (length < 4 && FPos + length < FText.size() && IsExprIdentChar(FText[FPos + length])) {
      word[length] = ExprUpper(FText[FPos + length]);
      ++length;
    }
    if (length < 2 || length > 3) return r;
    // The first name that begins with the word: "AN" is AND, "SH" is SHL.
    static constexpr struct {
      const char* Name;
      TOperator Op;
    } kWords[] = {{"NOT", opNot}, {"DIV", opDiv}, {"MOD", opMod}, {"AND", opAnd},
                  {"SHL", opShl}, {"SHR", opShr}, {"OR", opOr},   {"XOR", opXor}};
    for (const auto& w : kWords) {
      if (std::string_view(w.Name).substr(0, length) == std::string_view(word, length) &&
          std::string_view(w.Name).size() >= length) {
        r.Found = true;
        r.Op = w.Op;
        r.Length = length;
        return r;
      }
    }
    return r;
  }

  static bool InLevel(TLevel level, TOperator op) {
    switch (level) {
      case lvRelational: return IsRelationalOp(op);
      case lvSimple: return op == opPlus || op == opMinus || op == opOr || op == opXor;
      case lvTerm:
        return op == opMult || op == opDivide || op == opDiv || op == opMod || op == opAnd || op == opShl ||
               op == opShr;
      default: return op == opExp;
    }
  }

  IValue ParseExpression() { return ParseLevel(lvRelational); }

  IValue ParseOperand(TLevel level) {
    return level == lvPower ? ParsePropertyAccess() : ParseLevel(static_cast<TLevel>(level + 1));
  }

  // Left-associative: 8 - 2 - 1 is (8 - 2) - 1.
  IValue ParseLevel(TLevel level) {
    IValue left = ParseOperand(level);
    for (;;) {
      SkipBlanks();
      if (AtEndOfList()) break;
      const TOperatorRead op = ReadOperator();
      if (!op.Found || !InLevel(level, op.Op)) break;
      FPos += op.Length;
      IValue right = ParseOperand(level);
      if (level == lvRelational)
        left = Checked(MakeRelationalOp(op.Op, std::move(left), std::move(right)));
      else
        left = Checked(MakeBinaryOp(op.Op, std::move(left), std::move(right)));
    }
    return left;
  }

  // Objects have no published properties in this model: a property named
  // after an object value is refused with the class name.
  IValue ParsePropertyAccess() {
    IValue value = ParseFactor();
    if (value->ExprType() != ttObject) return value;
    SkipBlanks();
    if (Peek() != '.') return value;
    ++FPos;
    SkipBlanks();
    TObject* object = value->AsObject();
    const std::string className = object ? ObjectClassName(*object) : "nil";
    if (!IsExprLetter(Peek())) RaiseExpr(kXpInvalidProperty, className);
    const size_t start = FPos;
    while (FPos < FText.size() && IsExprIdentChar(FText[FPos])) ++FPos;
    RaiseExpr(kXpNotPublished, FText.substr(start, FPos - start), className);
  }

  IValue ParseFactor() {
    SkipBlanks();
    const TOperatorRead op = ReadOperator();
    if (op.Found) {
      if (op.Op != opNot && op.Op != opPlus && op.Op != opMinus) RaiseExpr(kXpNotAllowedHere, kOperatorNames[op.Op]);
      FPos += op.Length;
      TNesting nesting(FNesting);
      IValue operand = ParseFactor();
      return Checked(std::make_shared<TUnaryOp>(op.Op, std::move(operand)));
    }
    const char c = Peek();
    if (c == '\'') return ParseString();
    if (c == '$') return ParseHex();
    if (IsExprDigit(c)) return ParseNumber();
    if (c == '(') {
      ++FPos;
      TNesting nesting(FNesting);
      IValue value = ParseExpression();
      if (!value) RaiseExpr(kXpInvalidSubExpression);
      if (Peek() != ')') RaiseExpr(kXpCloseExpected);
      ++FPos;
      return value;
    }
    if (IsExprLetter(c)) return ParseIdentifier();
    if (AtEndOfList()) RaiseExpr(kXpUnexpectedEnd);
    RaiseExpr(kXpSyntaxError);
  }

  IValue ParseString() {
    std::string value;
    for (++FPos;; ++FPos) {
      if (AtEnd()) RaiseExpr(kXpUnterminatedString);
      if (FText[FPos] == '\'') {
        if (FPos + 1 < FText.size() && FText[FPos + 1] == '\'') {
          ++FPos;
        } else {
          ++FPos;
          break;
        }
      }
      if (value.size() == kXpMaxStringLiteral) RaiseExpr(kXpStringTooLong);
      value += FText[FPos];
    }
    return std::make_shared<TStringLiteral>(std::move(value));
  }

  IValue ParseHex() {
    const size_t start = ++FPos;
    while (FPos < FText.size() && HexDigitValue(FText[FPos]) >= 0) {
      ++FPos;
      if (FPos - start >= kXpMaxHexDigits) RaiseExpr(kXpHexTooLong);
    }
    size_t first = start;
    while (first < FPos && FText[first] == '0') ++first;
    if (FPos == start || FPos - first > 8) RaiseExpr(kXpBadHex);
    uint32_t value = 0;
    for (size_t i = first; i < FPos; ++i) value = value << 4 | static_cast<uint32_t>(HexDigitValue(FText[i]));
    return std::make_shared<TIntegerLiteral>(Wrap32(value));
  }

  IValue ParseNumber() {
    const size_t start = FPos;
    bool isFloat = false;
    auto digits = [&] {
      while (FPos < FText.size() && IsExprDigit(FText[FPos])) ++FPos;
    };
    digits();
    if (Peek() == '.') {
      isFloat = true;
      ++FPos;
      digits();
      if (Peek() == '.') RaiseExpr(kXpBadNumber);
    }
    if (Peek() == 'e' || Peek() == 'E') {
      isFloat = true;
      ++FPos;
      if (Peek() == '-') ++FPos;
      if (!IsExprDigit(Peek())) RaiseExpr(kXpBadNumber);
      digits();
      if (Peek() == '.' || Peek() == 'e' || Peek() == 'E') RaiseExpr(kXpBadNumber);
    }
    if (FPos - start > kXpMaxNumberLength) RaiseExpr(kXpBadNumber);
    const std::string text = FText.substr(start, FPos - start);
    if (isFloat) {
      double value = 0;
      // Beyond a double's range is no number here, rather than an infinity.
      if (!ReadExprFloat(text, value)) RaiseExpr(kXpBadNumber);
      return std::make_shared<TFloatLiteral>(value);
    }
    int32_t value = 0;
    if (!ReadExprInteger(text, value)) throw EConvertError(FormatAnsi(kXpNotAnInteger, {text}));
    return std::make_shared<TIntegerLiteral>(value);
  }

  IValue ParseIdentifier() {
    std::string name;
    while (FPos < FText.size() && IsExprIdentChar(FText[FPos])) name += ExprUpper(FText[FPos++]);
    if (name == "TRUE") return std::make_shared<TBooleanLiteral>(true);
    if (name == "FALSE") return std::make_shared<TBooleanLiteral>(false);
    SkipBlanks();
    std::unique_ptr<TParameterList> parameters;
    if (Peek() == '(') {
      parameters = std::make_unique<TParameterList>();
      TNesting nesting(FNesting);
      do {
        ++FPos;
        parameters->AddExpression(ParseExpression());
      } while (Peek() == ',');
      if (Peek() != ')') RaiseExpr(kXpBadParameters);
      ++FPos;
    }
    IValue node = LookupStandardFunction(name, parameters);
    if (!node && FIdentifierFunction) node = FIdentifierFunction(name, parameters);
    if (!node) RaiseExpr(kXpUnknownIdentifier, name);
    if (!node->ParametersValid()) RaiseExpr(kXpInvalidParameters, name);
    return Checked(std::move(node));
  }

  const std::string& FText;
  const TIdentifierFunction& FIdentifierFunction;
  size_t FPos = 0;
  int FNesting = 0;
};

// ---- the configuration's expression engine ------------------------------------------------------

class TExpressionMailFlow final : public IConfigMailFlow {
public:
  constexpr TExpressionMailFlow() = default;

  int64_t EvaluateExpression(const std::string& text) override { return CreateExpression(text)->AsInteger(); }
  // Not ours: whatever was served before answers.
  std::string RulesTextToXML(const std::string& rules) override {
    return Previous ? Previous->RulesTextToXML(rules) : IConfigMailFlow::RulesTextToXML(rules);
  }

  IConfigMailFlow* Previous = nullptr;
};

constinit TExpressionMailFlow gExpressionMailFlow;

}  // namespace

// ---- names ------------------------------------------------------------------------------------

const char* ExprTypeName(TExprType type) { return type <= ttBoolean ? kExprTypeNames[type] : "?"; }
const char* OperatorName(TOperator op) { return op <= opGTE ? kOperatorNames[op] : "?"; }

std::string ObjectClassName(const TObject& object) { return DemangledClassName(typeid(object)); }

// ---- TParameterList -----------------------------------------------------------------------------

TObject* TParameterList::GetAsObject(int32_t index) const { return GetParam(index)->AsObject(); }
std::string TParameterList::GetAsString(int32_t index) const { return GetParam(index)->AsString(); }
double TParameterList::GetAsFloat(int32_t index) const { return GetParam(index)->AsFloat(); }
int32_t TParameterList::GetAsInteger(int32_t index) const { return GetParam(index)->AsInteger(); }
bool TParameterList::GetAsBoolean(int32_t index) const { return GetParam(index)->AsBoolean(); }
TExprType TParameterList::GetExprType(int32_t index) const { return GetParam(index)->ExprType(); }

// ---- TExpression: the base conversions -----------------------------------------------------------

bool TExpression::CanReadAs(TExprType type) {
  const TExprType own = ExprType();
  return (own != ttObject && type != ttObject && own >= type) || own == type;
}

std::string TExpression::ClassName() const { return DemangledClassName(typeid(*this)); }

const TTypeInfo& TExpression::TypeInfo() {
  switch (ExprType()) {
    case ttString: return kXpStringInfo;
    case ttFloat: return kXpDoubleInfo;
    case ttInteger: return kXpIntegerInfo;
    case ttBoolean: return kXpBooleanInfo;
    default: RaiseExpr(kXpNoTypeInfo, ClassName());
  }
}

std::string TExpression::AsString() {
  const TExprType type = ExprType();
  switch (type) {
    case ttObject: {
      TObject* object = AsObject();
      return object ? ObjectClassName(*object) : "nil";
    }
    case ttFloat: return ExprFloatText(AsFloat());
    case ttInteger: return std::to_string(AsInteger());
    case ttEnumerated: {
      const int32_t ordinal = AsInteger();
      const std::span<const char* const> names = TypeInfo().EnumNames;
      if (ordinal >= 0 && static_cast<size_t>(ordinal) < names.size()) return names[static_cast<size_t>(ordinal)];
      return std::to_string(ordinal);
    }
    case ttBoolean: return AsBoolean() ? "TRUE" : "FALSE";
    default: RaiseExpr(kXpCannotReadString, kExprTypeNames[type]);
  }
}

double TExpression::AsFloat() {
  const TExprType type = ExprType();
  if (type == ttInteger || type == ttEnumerated || type == ttBoolean) return AsInteger();
  RaiseExpr(kXpCannotReadFloat, kExprTypeNames[type]);
}

int32_t TExpression::AsInteger() {
  const TExprType type = ExprType();
  if (type == ttBoolean) return AsBoolean() ? 1 : 0;
  RaiseExpr(kXpCannotReadInteger, kExprTypeNames[type]);
}

bool TExpression::AsBoolean() { RaiseExpr(kXpCannotReadBoolean, kExprTypeNames[ExprType()]); }

TObject* TExpression::AsObject() { RaiseExpr(kXpCannotReadObject, kExprTypeNames[ExprType()]); }

// ---- TFunction ----------------------------------------------------------------------------------

TFunction::TFunction(std::unique_ptr<TParameterList> parameters) : FParameterList(std::move(parameters)) {
  for (int32_t i = 0; i < ParameterCount(); ++i) SetDepthOver(*GetParam(i));
}

// ---- CreateExpression ---------------------------------------------------------------------------

IValue CreateExpression(const std::string& text, const TIdentifierFunction& identifierFunction) {
  if (text.size() > kMaxExpressionLength) RaiseExpr(kXpTooLong);
  return TExprParser(text, identifierFunction).Parse();
}

// ---- unit start-up ------------------------------------------------------------------------------

void InitializeXpExpr() { gExpressionMailFlow.Previous = SetConfigMailFlow(&gExpressionMailFlow); }

void FinalizeXpExpr() {
  // Only our own engine is taken back; one a test served since stays.
  IConfigMailFlow* current = SetConfigMailFlow(gExpressionMailFlow.Previous);
  if (current != &gExpressionMailFlow) SetConfigMailFlow(current);
  gExpressionMailFlow.Previous = nullptr;
}

}  // namespace gs
