// Unit xpExpr: typed expressions parsed into a tree of counted nodes and
// evaluated on every read. The rules engine joins its condition results as
// "TRUE  AND  FALSE  OR  ..." and reads the tree with AsInteger; the
// configuration's account conditions come here through IConfigMailFlow.
//
// Values are strings, floats, 32-bit integers, enumerated values, Booleans
// and objects. Identifiers that are neither TRUE, FALSE nor a standard
// function go to the caller's callback; without one they are unknown. Every
// error of the language is an EExpression with a fixed text.
//
// Bounds of our own, so that no text exhausts the stack or memory: a text of
// more than kMaxExpressionLength bytes is refused, and so is a tree whose
// brackets, unary operators and function arguments nest deeper than
// kMaxNesting or whose operand chains make it deeper than kMaxTreeDepth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

class EExpression : public Exception {
public:
  using Exception::Exception;
};

// Integer division or remainder by zero, as the run-time reports it.
class EDivByZero : public Exception {
public:
  using Exception::Exception;
};

// In this order: a type converts to every type after it (but an object to
// none), and of two types the earlier one is their common type.
enum TExprType : uint8_t { ttObject, ttString, ttFloat, ttInteger, ttEnumerated, ttBoolean };

enum TOperator : uint8_t {
  opNot, opExp, opMult, opDivide, opDiv, opMod, opAnd, opShl, opShr, opPlus, opMinus, opOr, opXor,
  opEq, opNEq, opLT, opGT, opLTE, opGTE,
};

enum TMF : uint8_t {
  mfTrunc, mfRound, mfAbs, mfArcTan, mfCos, mfExp, mfFrac, mfInt, mfLn, mfSin, mfSqr, mfSqrt, mfPi, mfPower,
};

enum TSF : uint8_t { sfUpper, sfLower, sfCopy, sfPos, sfLength };

// "Object", "String", "Float", "Integer", "Enumerated", "Boolean".
const char* ExprTypeName(TExprType type);
// The operator's enumeration name ("opMult").
const char* OperatorName(TOperator op);

// What TypeInfo describes: the value's type by name and, for an enumeration,
// the names of its values in ordinal order.
struct TTypeInfo {
  const char* Name;
  std::span<const char* const> EnumNames;
};

constexpr size_t kMaxExpressionLength = 65536;
constexpr int kMaxNesting = 128;
constexpr int kMaxTreeDepth = 1024;

class TExpression;
// A counted reference to a node; the tree lives while its root is held.
using IValue = std::shared_ptr<TExpression>;

// The parameters of a function node, held by reference.
class TParameterList {
public:
  void AddExpression(IValue value) { FItems.push_back(std::move(value)); }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  const IValue& GetParam(int32_t index) const { return FItems.at(static_cast<size_t>(index)); }
  TObject* GetAsObject(int32_t index) const;
  std::string GetAsString(int32_t index) const;
  double GetAsFloat(int32_t index) const;
  int32_t GetAsInteger(int32_t index) const;
  bool GetAsBoolean(int32_t index) const;
  TExprType GetExprType(int32_t index) const;

private:
  std::vector<IValue> FItems;
};

// Every node. The reads that a node does not define convert from its own
// type (an integer reads as a float, a Boolean as 1 or 0, anything but an
// object as text) or raise "Cannot read ... as ...".
class TExpression {
public:
  virtual ~TExpression() = default;
  TExpression(const TExpression&) = delete;
  TExpression& operator=(const TExpression&) = delete;

  // For function nodes, whether the parameters fit; True for the others.
  virtual bool ParametersValid() { return true; }
  // Both types other than ttObject and the node's type at or after the one
  // asked, or the two equal.
  bool CanReadAs(TExprType type);
  virtual const TTypeInfo& TypeInfo();
  virtual std::string AsString();
  virtual double AsFloat();
  virtual int32_t AsInteger();
  virtual bool AsBoolean();
  virtual TObject* AsObject();
  virtual TExprType ExprType() = 0;
  virtual std::string TypeName() { return TypeInfo().Name; }

  // The levels of nodes below and including this one.
  int Depth() const { return FDepth; }
  // The node's class name in messages ("TIntegerLiteral").
  std::string ClassName() const;

protected:
  TExpression() = default;
  void SetDepthOver(const TExpression& child) {
    if (child.FDepth >= FDepth) FDepth = child.FDepth + 1;
  }

private:
  int FDepth = 1;
};

// A standard function or a callback's node with parameters; owns its list.
class TFunction : public TExpression {
public:
  explicit TFunction(std::unique_ptr<TParameterList> parameters);
  const IValue& GetParam(int32_t index) const { return FParameterList->GetParam(index); }
  int32_t ParameterCount() const { return FParameterList ? FParameterList->Count() : 0; }

protected:
  std::unique_ptr<TParameterList> FParameterList;
};

// The callback for identifiers: called with the upper-case name and its
// parameter list (none without parentheses), it returns a node or none. A
// node that keeps the list moves it out; what is left is freed.
using TIdentifierFunction =
    std::function<IValue(const std::string& identifier, std::unique_ptr<TParameterList>& parameters)>;

// The tree of the whole text; raises EExpression (or the run-time's own
// conversion error for an integer literal beyond 32 bits) on a bad text.
IValue CreateExpression(const std::string& text, const TIdentifierFunction& identifierFunction = nullptr);

// The class name of an object value ("TThing" for gs::TThing).
std::string ObjectClassName(const TObject& object);

// Unit start-up: serves the expression engine to the configuration's
// condition evaluator (IConfigMailFlow::EvaluateExpression).
void InitializeXpExpr();
void FinalizeXpExpr();

}  // namespace gs
