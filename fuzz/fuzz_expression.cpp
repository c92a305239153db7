// Any text through the expression parser and every read of the tree it
// gives: each step ends in a value or one of the language's (or the
// run-time's) errors, never a crash, a hang or a deep recursion; a tree read
// twice reads the same. With the first byte odd, identifiers named V resolve
// to a value the callback holds, others stay unknown.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "mailflow/xpExpr.h"

namespace {

using namespace gs;

class TValueOfV final : public TExpression {
public:
  int32_t AsInteger() override { return 7; }
  TExprType ExprType() override { return ttInteger; }
};

IValue ResolveV(const std::string& name, std::unique_ptr<TParameterList>&) {
  return name == "V" ? std::make_shared<TValueOfV>() : nullptr;
}

// Each read as text, so that two reads compare; an error reads as its
// message.
template <class TRead>
std::string Read(TRead read) {
  try {
    return "=" + read();
  } catch (const Exception& e) {
    return "!" + e.Message();
  }
}

std::string Number(double x) { return std::isnan(x) ? "nan" : std::to_string(x); }

std::string ReadAll(const IValue& v) {
  return Read([&] { return std::to_string(v->ExprType()); }) + Read([&] { return v->AsString(); }) +
         Read([&] { return Number(v->AsFloat()); }) + Read([&] { return std::to_string(v->AsInteger()); }) +
         Read([&] { return std::to_string(v->AsBoolean()); }) +
         Read([&] { return std::to_string(v->AsObject() != nullptr); }) + Read([&] { return v->TypeName(); });
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  IValue v;
  try {
    v = CreateExpression(text, data[0] & 1 ? TIdentifierFunction(ResolveV) : TIdentifierFunction());
  } catch (const Exception&) {
    return 0;
  }
  FUZZ_CHECK(v != nullptr);
  FUZZ_CHECK(v->Depth() <= kMaxTreeDepth);
  FUZZ_CHECK(ReadAll(v) == ReadAll(v));
  return 0;
}
