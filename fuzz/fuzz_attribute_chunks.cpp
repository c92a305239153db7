// Attribute data cut into stored chunks and read back, from outside bytes.
// The whole input, as data, comes back unchanged from its encoded chunks
// (each of at most 255 characters); the input read as rows ("id" TAB
// "chunk" per line) makes one line per run of one id, ending in "&".
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitText.h"
#include "fuzz/FuzzCheck.h"
#include "groupware/sessions/GWItemQueries.h"
#include "mime/MimeUnitText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string encoded = URLEncode(text);
  const std::vector<std::string> chunks = SplitAttributeChunks(encoded);
  FUZZ_CHECK(chunks.size() == (encoded.empty() ? 1 : (encoded.size() + kAttributeChunkSize - 1) / kAttributeChunkSize));
  TAttributeChunkReader whole;
  whole.BeginRun("a", "a&");
  for (const std::string& chunk : chunks) {
    FUZZ_CHECK(chunk.size() <= kAttributeChunkSize);
    whole.AddChunk(chunk);
  }
  FUZZ_CHECK(whole.LastData() == text);

  TAttributeChunkReader rows;
  size_t runs = 0;
  std::string lastRun;
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string row = text.substr(from, end - from);
    from = end + 1;
    const size_t tab = row.find('\t');
    const std::string id = row.substr(0, tab);
    const std::string chunk = tab == std::string::npos ? std::string() : row.substr(tab + 1);
    if (rows.StartsRun(id)) {
      rows.BeginRun(id, id + "&");
      ++runs;
      lastRun.clear();
    }
    rows.AddChunk(chunk);
    lastRun += Trim(chunk);
  }
  FUZZ_CHECK(rows.LastData() == URLDecode(lastRun));
  TAnsiStringList lines;
  rows.Finish(lines);
  FUZZ_CHECK(static_cast<size_t>(lines.Count()) == runs);
  for (int32_t i = 0; i < lines.Count(); ++i) FUZZ_CHECK(!lines.Item(i).empty() && lines.Item(i).back() == '&');
  return 0;
}
