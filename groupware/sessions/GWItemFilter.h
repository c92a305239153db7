// Unit GWItemFilter: the conditions callers hand to item lists. A condition
// is read with a small grammar and written back, never passed on as sent:
// columns of the table being listed, comparisons (=, <>, !=, <, >, <=, >=),
// [NOT] LIKE with an optional one-character ESCAPE, [NOT] IN with a list of
// literals, IS [NOT] NULL, AND, OR, NOT, parentheses, quoted strings ('' for
// a quote) and numbers, and two markers: "{TAG}" name "{/TAG}" (the items
// that carry a tag) and "{BITAND}" A "," B "{/BITAND}" (a bit test of two
// columns or whole numbers). Every string literal is escaped again by the
// database layer; anything else (";", comments, sub-selects, functions,
// unknown columns, an open quote) refuses the whole condition.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "db/DBTypes.h"

namespace gs {

// Bounds on what a condition may hold.
inline constexpr size_t kItemFilterMaxLength = 65536;
inline constexpr int32_t kItemFilterMaxDepth = 32;
inline constexpr size_t kItemFilterMaxListItems = 1000;

struct TItemFilterGrammar {
  // The columns a condition may name (compared ignoring ASCII case).
  std::vector<std::string> Columns;
  // The dialect of the bit test.
  TDBType DBType = dbtSQLite;
  // The condition of the items that carry the tag; none: "{TAG}" refused.
  std::function<std::string(const std::string& Tag)> TagCondition;
  // Whether "{BITAND}" is read.
  bool BitAnd = true;
};

// The condition as written back (True), or the reason it was refused
// (False; Out empty). An empty condition gives an empty one.
bool RewriteItemFilter(const std::string& Filter, const TItemFilterGrammar& Grammar, std::string& Out,
                       std::string& Error);

// The column names of one CREATE TABLE text, as spelt there; table
// constraints (PRIMARY KEY, UNIQUE, ...) are no columns.
std::vector<std::string> CreateTableColumns(const std::string& CreateSQL);
// The columns of the loaded definition of that table (name ignoring ASCII
// case); empty when none defines it.
std::vector<std::string> TableColumns(const std::string& Table);

}  // namespace gs
