// Log batches from another service process: the lines message decoded, every
// record it yields re-encoded and decoded again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzHarness.h"
#include "runtime/FastLoggingUnit.h"

// One input is decoded, its records are serialized into a fresh batch, and that batch is decoded
// again, with the first result as the reference for the second.
GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<gs::TLogBatchRecord> records;
  // The result is not looked at: whatever records the call left in the vector are checked either
  // way.
  gs::DecodeLogBatch(input, records);
  std::string again(1, static_cast<char>(gs::kLogBatchLines));
  for (const gs::TLogBatchRecord& record : records) {
    if (static_cast<int>(record.Type) >= gs::kLogTypeCount || record.Text.size() > size) std::abort();
    gs::TFastLoggerCacheItem(record.Stamp, record.Text).Serialize(again, record.Type);
  }
  std::vector<gs::TLogBatchRecord> decoded;
  if (!gs::DecodeLogBatch(again, decoded) || decoded.size() != records.size()) std::abort();
  for (size_t i = 0; i < records.size(); ++i) {
    // Stamps are not compared, only text and type.
    if (decoded[i].Text != records[i].Text || decoded[i].Type != records[i].Type) std::abort();
  }
  return 0;
}
