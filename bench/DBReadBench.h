// The shared half of the database read benchmarks: 1,000,000 rows of an
// integer, a double and a short text read through TDBQuery, the sums both
// sides report, and the end of one timed read.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/DBInterface.h"

namespace gs::bench {

constexpr int kReadRows = 1000000;
constexpr const char* kSelect = "SELECT id, amount, name FROM t";

struct TSums {
  int64_t Ints = 0;
  double Floats = 0;
  size_t Bytes = 0;
};

// The end of one timed read: both sides report the same counters.
inline void EndRun(benchmark::State& state, int rows, const TSums& sums) {
  if (rows != kReadRows) state.SkipWithError("row count");
  benchmark::DoNotOptimize(sums);
  state.counters["bytes"] = static_cast<double>(sums.Bytes);
}

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline void ReadThroughTDBQuery(benchmark::State& state, const std::string& connectionText) {
  TDBConnection conn("", dbtDefault);
  conn.SetConnectionString(connectionText);
  conn.Open(false);
  TDBQuery query;
  query.Connection = &conn;
  for (auto _ : state) {
    TSums sums;
    query.SQL().Clear();
    query.SQL().Add(kSelect);
    query.Open();
    int rows = 0;
    while (!query.Eof()) {
      sums.Ints += query.FieldByIndex(0)->AsLargeInt();
      sums.Floats += query.FieldByIndex(1)->AsFloat();
      sums.Bytes += query.FieldUTF8ByIndex(2).size();
      query.Next();
      ++rows;
    }
    query.Close();
    EndRun(state, rows, sums);
  }
  query.QueryInstance.reset();
  state.SetItemsProcessed(state.iterations() * kReadRows);
}

}  // namespace gs::bench
