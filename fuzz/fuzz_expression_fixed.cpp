// The expression tree's fixed parts against the same tree read in full:
// identifiers K0 to K9 stand for a table of literals, given once as the
// literal's own node (a fixed value, which the parser may fold into the
// node above or merge into a shape of its own) and once behind a node that
// forwards every read to it (an operand read at each read). Both trees
// must give the same value, bit for bit, or raise, read by read.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/xpExpr.h"

namespace {

using namespace gs;

constexpr const char* kLiterals[10] = {"0", "1", "7", "-3", "0.1", "2.5", "1e308", "1e-310", "-0.0", "'12'"};

class TForward final : public TExpression {
public:
  explicit TForward(IValue inner) : FInner(std::move(inner)) {}
  const TTypeInfo& TypeInfo() override { return FInner->TypeInfo(); }
  std::string AsString() override { return FInner->AsString(); }
  double AsFloat() override { return FInner->AsFloat(); }
  int32_t AsInteger() override { return FInner->AsInteger(); }
  bool AsBoolean() override { return FInner->AsBoolean(); }
  TObject* AsObject() override { return FInner->AsObject(); }
  TExprType ExprType() override { return FInner->ExprType(); }

private:
  IValue FInner;
};

// K0 to K9 without parameters; Forward: behind a forwarding node.
IValue Resolve(const std::string& name, std::unique_ptr<TParameterList>& parameters, bool forward) {
  if (parameters || name.size() != 2 || name[0] != 'K' || name[1] < '0' || name[1] > '9') return nullptr;
  IValue literal = CreateExpression(kLiterals[name[1] - '0']);
  return forward ? std::make_shared<TForward>(std::move(literal)) : literal;
}

// A read as its value, or "!" where it raises; the messages name the
// nodes' classes, which differ between the two trees.
template <class TRead>
std::string Read(TRead read) {
  try {
    return "=" + read();
  } catch (const Exception&) {
    return "!";
  }
}

std::string Exact(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", x);
  return text;
}

std::string ReadAll(const IValue& v) {
  return Read([&] { return std::to_string(v->ExprType()); }) + Read([&] { return v->AsString(); }) + "|" +
         Read([&] { return Exact(v->AsFloat()); }) + "|" + Read([&] { return std::to_string(v->AsInteger()); }) +
         Read([&] { return std::to_string(v->AsBoolean()); }) +
         Read([&] { return std::to_string(v->AsObject() != nullptr); });
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  IValue fixed, full;
  try {
    fixed = CreateExpression(text, [](const std::string& name, std::unique_ptr<TParameterList>& parameters) {
      return Resolve(name, parameters, false);
    });
  } catch (const Exception&) {
    fixed = nullptr;
  }
  try {
    full = CreateExpression(text, [](const std::string& name, std::unique_ptr<TParameterList>& parameters) {
      return Resolve(name, parameters, true);
    });
  } catch (const Exception&) {
    full = nullptr;
  }
  FUZZ_CHECK((fixed == nullptr) == (full == nullptr));
  if (!fixed) return 0;
  FUZZ_CHECK(ReadAll(fixed) == ReadAll(full));
  return 0;
}
