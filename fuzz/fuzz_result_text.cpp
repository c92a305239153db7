// A groupware result text from outside bytes: indexing its header never
// fails and gives lower-case, non-empty names in order; every field of every
// row reads without failing, and the values read, written into a row again,
// read back unchanged, by position and through the property query's reader.
#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigServices.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/GWResultText.h"
#include "mime/MimeUnitText.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string kept = input;
  THeaderIndexList index;
  const bool hasHeader = ParseResultHeader(kept, index, true);
  FUZZ_CHECK(kept == input);
  FUZZ_CHECK(hasHeader == !index.empty());
  for (size_t i = 0; i < index.size(); ++i) {
    FUZZ_CHECK(index[i].Index == static_cast<int32_t>(i));
    FUZZ_CHECK(!index[i].Header.empty());
    FUZZ_CHECK(index[i].Header.find('&') == std::string::npos);
    for (const char c : index[i].Header) FUZZ_CHECK(c < 'A' || c > 'Z');
  }

  std::string rows = input;
  ParseResultHeader(rows, index, false);
  FUZZ_CHECK(rows.empty() || rows.back() == '\n');
  size_t start = 0;
  for (int line = 0; start < rows.size() && line < 64; ++line) {
    const size_t end = rows.find('\n', start);
    const std::string row = rows.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> values;
    std::string rebuilt;
    for (const THeaderIndexEntry& entry : index) {
      values.push_back(GetResultField(row, entry.Header, index));
      rebuilt += URLEncode(values.back()) + "&";
    }
    FUZZ_CHECK(rebuilt.find_first_of(" +=\r\n") == std::string::npos);
    for (size_t i = 0; i < index.size(); ++i) {
      // The first entry of a name wins, so only that one is read back.
      if (HeaderColumnIndex(index[i].Header, index) != index[i].Index) continue;
      FUZZ_CHECK(GetResultField(rebuilt, index[i].Header, index) == values[i]);
      std::string moved = rebuilt;
      SetResultFieldAt(moved, index[i].Index, values[i]);
      FUZZ_CHECK(moved == rebuilt);
      if (line == 0)
        FUZZ_CHECK(ConfigGroupware().FirstRowField(input, index[i].Header) == values[i]);
    }
  }
  ResultHasNoRows(input);
  ResultRowToParams(input);
  return 0;
}
