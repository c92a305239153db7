// The expression evaluator beside muParser on the same expressions.
//
// Parse and evaluate: 10,000 different arithmetic and comparison expressions
// (integers below 100, a few decimals, + - * / with brackets, compared by
// < > <= >= = <>), each parsed and evaluated once per iteration; muParser
// takes the same texts in its syntax (== and != for = and <>), set with
// SetExpr and evaluated with Eval, as its users parse a new expression.
//
// Re-evaluation: one expression parsed once and evaluated 1,000,000 times per
// iteration, over a variable x that changes before every evaluation (ours
// reads it through a node the identifier callback gives, muParser through
// DefineVar), so that neither side can keep a result. A second pair does the
// same with an expression of constants only: muParser's bytecode optimiser
// folds it to one value at SetExpr; ours now does too for float nodes over
// fixed parts (literals and operators over them: nothing a caller can change
// or observe), while every node the callback gives, and every part whose read
// raises, is still read on every read.
//
// Every expression's value is compared between the two once, before the
// timing: both sides compute in doubles, ours in 32-bit integers where the
// operands are integers (no value here comes near 2^31).
//
// Re-evaluation goal: 1.0 of muParser. Met, quiet machine included (below).
// History, pinned to one core, busy machine (load 6 to 7), CPU ms, medians
// of 3 repetitions with --benchmark_enable_random_interleaving, three runs:
// first ours 26.1, 29.5, 23.4 against 17.0, 21.8, 18.7 (1.54, 1.35, 1.25);
// with the merged node shapes below 17.3, 11.4, 12.4 against 21.1, 21.0,
// 18.7. Those shapes (seven virtual reads per evaluation, the three reads of
// x included) were 1.05, 1.05, 1.02 of muParser on a quiet machine
// (11.7 ms against 11.1 to 11.5): muParser's time moves between 7 and 21 ms
// with the machine's load, and quiet it was the faster.
// Now: an operand that is a float node with one side fixed (x + 3, 2 - x,
// x / 4) is not called: its parent reads x and applies up to two such steps
// in place, and a comparison of a difference reads its three operands
// itself, so the evaluation here is four virtual reads, three of them the
// reads of x that every place naming x keeps. Sums, differences and
// products are one step form, v * s + c, which gives each operator's exact
// result, and so is a division by a power of two; the steps are inlined at
// each read, so each has its own branch. Quiet machine, core 5, same flags,
// three runs: ours 5.98, 6.21, 6.18 against 6.60, 6.79, 6.79 (0.91, 0.91,
// 0.91). Constants: 3.47, 3.55, 3.58 against 3.51, 3.51, 3.56 (both sides
// one read of a folded value; 0.99 to 1.01). Parse and evaluate: 16.8
// against 140. Tried and dropped: the steps as a switch (a jump table at
// each step, 7.85 against 6.82 before the comparison's read was inlined),
// and the read of an operand as one function shared by all reads (one
// dispatch site again: 13.6 against 6.9). Earlier, one read function
// switching over a node kind held in each operand took 58 ms against 22,
// and a flat list of steps 23.4 against 16.5.
#include <benchmark/benchmark.h>
#include <muParser.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mailflow/xpExpr.h"

namespace {

using namespace gs;

constexpr int kExpressions = 10000;
constexpr int kEvaluations = 1000000;

constexpr char kVariableExpression[] = "(x + 3) * 2.5 - (x - 1) / 4 >= x * 1.5 + 2";
constexpr char kConstantExpression[] = "(17 + 3) * 2.5 - (41 - 1) / 4 >= 12 * 1.5 + 2";

struct TPair {
  std::string Ours;
  std::string Theirs;
};

class TGenerator {
public:
  TPair Expression() {
    TPair p;
    Arithmetic(p, 0);
    if (FRandom() % 2) {
      static const char* const kOurs[] = {" < ", " > ", " <= ", " >= ", " = ", " <> "};
      static const char* const kTheirs[] = {" < ", " > ", " <= ", " >= ", " == ", " != "};
      const unsigned op = FRandom() % 6;
      p.Ours += kOurs[op];
      p.Theirs += kTheirs[op];
      Arithmetic(p, 0);
    }
    return p;
  }

private:
  void Both(TPair& p, const std::string& s) {
    p.Ours += s;
    p.Theirs += s;
  }
  void Operand(TPair& p, int depth, bool bracketsAllowed) {
    if (bracketsAllowed && depth < 2 && FRandom() % 3 == 0) {
      Both(p, "(");
      Arithmetic(p, depth + 1);
      Both(p, ")");
    } else if (FRandom() % 5 == 0) {
      Both(p, std::to_string(FRandom() % 100) + "." + std::to_string(FRandom() % 10));
    } else {
      Both(p, std::to_string(1 + FRandom() % 99));
    }
  }
  // Two products at most, of plain numbers, so that no integer comes near
  // 2^31 (where ours wraps at 32 bits and muParser's doubles do not).
  void Arithmetic(TPair& p, int depth) {
    static const char* const kOps[] = {" + ", " - ", " * ", " / "};
    const int terms = 2 + static_cast<int>(FRandom() % 3);
    int ops[4];
    int products = 0;
    for (int i = 0; i + 1 < terms; ++i) {
      ops[i] = static_cast<int>(FRandom() % 4);
      if (ops[i] == 2 && ++products > 2) ops[i] = 0;
    }
    for (int i = 0; i < terms; ++i) {
      const bool nearProduct = (i > 0 && ops[i - 1] == 2) || (i + 1 < terms && ops[i] == 2);
      Operand(p, depth, !nearProduct);
      if (i + 1 < terms) Both(p, kOps[ops[i]]);
    }
  }

  std::mt19937 FRandom{89};
};

// A variable read through the identifier callback.
class TVariable final : public TExpression {
public:
  explicit TVariable(const double& value) : FValue(value) {}
  double AsFloat() override { return FValue; }
  TExprType ExprType() override { return ttFloat; }

private:
  const double& FValue;
};

const std::vector<TPair>& Expressions() {
  static const std::vector<TPair> pairs = [] {
    TGenerator g;
    std::vector<TPair> all;
    size_t bytes = 0;
    for (int i = 0; i < kExpressions; ++i) {
      all.push_back(g.Expression());
      bytes += all.back().Ours.size();
    }
    mu::Parser parser;
    for (const TPair& p : all) {
      const double ours = CreateExpression(p.Ours)->AsFloat();
      parser.SetExpr(p.Theirs);
      const double theirs = parser.Eval();
      if (!(ours == theirs || (std::isnan(ours) && std::isnan(theirs)))) {
        std::fprintf(stderr, "values differ: %s = %.17g, muParser %s = %.17g\n", p.Ours.c_str(), ours,
                     p.Theirs.c_str(), theirs);
        std::exit(1);
      }
    }
    std::printf("%d expressions, %zu bytes, e.g. %s; values agree\n", kExpressions, bytes, all[0].Ours.c_str());
    return all;
  }();
  return pairs;
}

void BM_Ours_ParseAndEvaluate(benchmark::State& state) {
  const std::vector<TPair>& pairs = Expressions();
  for (auto _ : state) {
    double sum = 0;
    for (const TPair& p : pairs) sum += CreateExpression(p.Ours)->AsFloat();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kExpressions);
}

void BM_MuParser_ParseAndEvaluate(benchmark::State& state) {
  const std::vector<TPair>& pairs = Expressions();
  mu::Parser parser;
  for (auto _ : state) {
    double sum = 0;
    for (const TPair& p : pairs) {
      parser.SetExpr(p.Theirs);
      sum += parser.Eval();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kExpressions);
}

IValue ParseOurs(const char* text, double& x) {
  return CreateExpression(text, [&x](const std::string& name, std::unique_ptr<TParameterList>&) -> IValue {
    return name == "X" ? std::make_shared<TVariable>(x) : nullptr;
  });
}

void CheckReevaluation(const char* text) {
  double x = 0;
  const IValue ours = ParseOurs(text, x);
  mu::Parser parser;
  parser.DefineVar("x", &x);
  parser.SetExpr(text);
  for (int i = 0; i < 1000; ++i) {
    x = i * 0.01;
    if (ours->AsFloat() != parser.Eval()) {
      std::fprintf(stderr, "values differ for x = %g: %s\n", x, text);
      std::exit(1);
    }
  }
}

void ReevaluateOurs(benchmark::State& state, const char* text) {
  CheckReevaluation(text);
  double x = 0;
  const IValue ours = ParseOurs(text, x);
  for (auto _ : state) {
    double sum = 0;
    for (int i = 0; i < kEvaluations; ++i) {
      x = i * 0.001;
      sum += ours->AsFloat();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEvaluations);
}

void ReevaluateMuParser(benchmark::State& state, const char* text) {
  double x = 0;
  mu::Parser parser;
  parser.DefineVar("x", &x);
  parser.SetExpr(text);
  for (auto _ : state) {
    double sum = 0;
    for (int i = 0; i < kEvaluations; ++i) {
      x = i * 0.001;
      sum += parser.Eval();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEvaluations);
}

void BM_Ours_Reevaluate(benchmark::State& state) { ReevaluateOurs(state, kVariableExpression); }
void BM_MuParser_Reevaluate(benchmark::State& state) { ReevaluateMuParser(state, kVariableExpression); }
void BM_Ours_ReevaluateConstants(benchmark::State& state) { ReevaluateOurs(state, kConstantExpression); }
void BM_MuParser_ReevaluateConstantsFolded(benchmark::State& state) {
  ReevaluateMuParser(state, kConstantExpression);
}

BENCHMARK(BM_Ours_ParseAndEvaluate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MuParser_ParseAndEvaluate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_Reevaluate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MuParser_Reevaluate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_ReevaluateConstants)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MuParser_ReevaluateConstantsFolded)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
