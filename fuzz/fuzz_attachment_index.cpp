// The attachment index "~index.dat" from outside bytes: every line read
// keeps its texts within their room, and the entries written again read
// back as the same entries.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "groupware/records/GWAttachments.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string text(reinterpret_cast<const char*>(data), size);
  TAttachments list;
  const bool found = ParseAttachmentIndex(text, list);
  FUZZ_CHECK(found == !list.empty());
  for (const TAttachment& a : list) {
    FUZZ_CHECK(a.Name.size() <= kAttachmentTextMax && a.Desc.size() <= kAttachmentTextMax &&
               a.Params.size() <= kAttachmentTextMax && a.Type_.size() <= kAttachmentTypeMax);
    FUZZ_CHECK(!a.Delete);
  }
  // Written and read again, every entry keeps its fields.
  TAttachments again;
  ParseAttachmentIndex(FormatAttachmentIndex(list), again);
  FUZZ_CHECK(again.size() == list.size());
  for (size_t i = 0; i < list.size() && i < again.size(); ++i)
    FUZZ_CHECK(again[i].Name == list[i].Name && again[i].Type_ == list[i].Type_ && again[i].Time == list[i].Time &&
               again[i].Size == list[i].Size && again[i].Desc == list[i].Desc && again[i].Params == list[i].Params);
  return 0;
}
