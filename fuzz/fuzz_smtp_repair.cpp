// Message file repair over arbitrary bytes: the repaired text does not
// depend on how the input is cut into blocks, has only CR LF line ends, no
// Ctrl-Z and no lone "." line before its end, and the detector finds
// nothing left to repair in it. The detector runs over the input with
// flags taken from it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitRepair.h"

namespace {

// The writer's output for the input fed in blocks of blockSize.
std::string Repaired(const std::string& input, size_t blockSize) {
  char* buffer = nullptr;
  size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  FUZZ_CHECK(out != nullptr);
  {
    gs::TMessageRepairWriter writer(out);
    for (size_t at = 0; at < input.size(); at += blockSize)
      FUZZ_CHECK(writer.Feed(input.data() + at, std::min(blockSize, input.size() - at)));
    FUZZ_CHECK(writer.Finish());
  }
  std::fclose(out);
  std::string text(buffer, length);
  free(buffer);
  return text;
}

bool NeedsRepair(const std::string& text, int32_t flags) {
  const std::string file = gs::fuzz::ScratchFolder() + "m.eml";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  gs::TSMTPConnection c;
  c.FileName = file;
  return gs::MessageFileNeedsRepair(c, flags);
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t flags = data[0];
  const size_t blockSize = 1 + data[0] % 61;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  NeedsRepair(input, flags);

  const std::string whole = Repaired(input, input.size() + 1);
  FUZZ_CHECK(Repaired(input, blockSize) == whole);
  for (size_t i = 0; i < whole.size(); ++i) {
    if (whole[i] == '\r') FUZZ_CHECK(i + 1 < whole.size() && whole[i + 1] == '\n');
    if (whole[i] == '\n') FUZZ_CHECK(i > 0 && whole[i - 1] == '\r');
    FUZZ_CHECK(whole[i] != 26);
  }
  const size_t dot = whole.find("\r\n.\r\n");
  FUZZ_CHECK(dot == std::string::npos || dot + 5 == whole.size());
  FUZZ_CHECK(whole.rfind(".\r\n", 0) != 0 || whole.size() == 3);
  FUZZ_CHECK(!NeedsRepair(whole, gs::kRepairLineEnds | gs::kRepairLoneDot | gs::kRepairCtrlZ |
                                     gs::kRepairNoMimeVersion));
  return 0;
}
