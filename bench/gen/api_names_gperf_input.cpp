// Writes the gperf input for the API property names (bench_config measures
// FindAPIProperty against the perfect hash gperf makes of the same names).
// Usage: api_names_gperf_input OUTPUT
#include <cstdio>

#include "config/APIPropertyRows.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) return 1;
  std::fputs("%language=C++\n%define class-name TGperfNames\n%define lookup-function-name Find\n"
             "%define initializer-suffix ,-1\n%struct-type\n%ignore-case\n%readonly-tables\n%compare-lengths\n"
             "struct TGperfName { const char* name; int id; };\n%%\n",
             out);
  for (const gs::TAPIPropertyRow& row : gs::kAPIPropertyRows)
    std::fprintf(out, "%.*s, %d\n", static_cast<int>(row.Name.size()), row.Name.data(), static_cast<int>(row.Command));
  return std::fclose(out) == 0 ? 0 : 1;
}
