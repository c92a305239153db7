// UID set texts as any bytes: read in text order, written back to a text
// that reads the same; the same intervals added one by one give a sorted,
// disjoint, non-adjacent set holding each of their ends.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "imap/UIDSequences.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  gs::TUIDSequences read;
  read.FromString(text);
  const std::string written = read.ToString();
  gs::TUIDSequences again;
  again.FromString(written);
  FUZZ_CHECK(again.ToString() == written);

  gs::TUIDSequences merged;
  merged.AddUIDS(read);
  read.ForEach([&](const gs::TUIDSequence& s) {
    FUZZ_CHECK(merged.Contains(s.Min_));
    FUZZ_CHECK(merged.Contains(s.Max_));
  });
  uint64_t previousMax = 0;
  bool first = true;
  merged.ForEach([&](const gs::TUIDSequence& s) {
    FUZZ_CHECK(s.Min_ <= s.Max_);
    if (!first) FUZZ_CHECK(uint64_t(s.Min_) > previousMax + 1);
    previousMax = s.Max_;
    first = false;
  });
  FUZZ_CHECK(merged.GetMaxUID() == (merged.Empty() ? 0 : previousMax));
  while (auto popped = merged.PopFirst()) FUZZ_CHECK(popped->Min_ <= popped->Max_);
  FUZZ_CHECK(merged.Empty());
  return 0;
}
