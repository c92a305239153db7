// Picture readers from outside bytes: the first byte picks the kind by the
// name handed along (JPEG, PNG, GIF, BMP, or an unnamed file found by its
// signature), the rest is the file. A picture is refused or reduced into a
// small box; a thumbnail is a JPEG that fits the box.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "groupware/records/ImageTools.h"
#include "platform/Streams.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0) return 0;
  static const char* const kNames[] = {"in.jpg", "in.png", "in.gif", "in.bmp", "in.dat"};
  const std::string name = kNames[data[0] % std::size(kNames)];
  TStringStream source(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)), target;
  int32_t width = 48, height = 32;
  try {
    MakeJPEGThumbnail(source, name, target, width, height);
  } catch (const Exception&) {
    return 0;
  }
  FUZZ_CHECK(width >= 1 && height >= 1 && width <= 48);
  FUZZ_CHECK(target.DataString().compare(0, 2, "\xFF\xD8") == 0);
  return 0;
}
