// Messages between the service processes: splitting "<id>_<entity>" and
// decoding the entity must refuse anything malformed without crashing, and
// whatever decodes must encode again to a stable form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "net/FastServiceComunication.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string message(reinterpret_cast<const char*>(data), size);
  std::string id, entityData;
  if (gs::SplitMessage(message, id, entityData)) {
    FUZZ_CHECK(id.find('_') == std::string::npos);
    FUZZ_CHECK(id + "_" + entityData == message);
  }
  // The bytes as a bare entity too, so the decoder sees every input.
  const std::string* candidates[] = {&message, &entityData};
  for (const std::string* candidate : candidates) {
    auto entity = gs::TClassSerializer::UnSerialize(*candidate);
    if (!entity) continue;
    const std::string encoded = gs::TClassSerializer::Serialize(*entity);
    auto again = gs::TClassSerializer::UnSerialize(encoded);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(gs::TClassSerializer::Serialize(*again) == encoded);
    (void)entity->LogExport();
  }
  return 0;
}
