// The API constant source parser over arbitrary bytes: never crashes or
// hangs, names stay lower case and cut at 255, collecting comments adds
// nothing but the comments, and descriptions come out with single spaces.
// The first byte chooses whether comments are collected.
#include <cstdint>
#include <string>

#include "config/APIVariables.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0 || size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const TAPIVariableTypes plain = ParseAPIConstantSource(text, false);
  const TAPIVariableTypes commented = ParseAPIConstantSource(text, (data[0] & 1) != 0);
  FUZZ_CHECK(plain.size() == commented.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    const TAPIVariable& v = plain[i];
    FUZZ_CHECK(v.Name.size() <= 255 && v.Comment.empty());
    for (char c : v.Name) FUZZ_CHECK(c < 'A' || c > 'Z');
    FUZZ_CHECK((v.Flags & ~0x7F) == 0);
    FUZZ_CHECK(!(v.Flags & kVarLongString) || v.FType == ctString);
    FUZZ_CHECK(v.DefaultAdminRight <= drWrite);
    FUZZ_CHECK(v.EnumValues.size() <= text.size());
    const TAPIVariable& w = commented[i];
    FUZZ_CHECK(w.Name == v.Name && w.Command == v.Command && w.Flags == v.Flags && w.GroupName == v.GroupName);
  }
  const std::string comment = ExtractVariableComment(text.substr(0, 512));
  FUZZ_CHECK(comment.find("  ") == std::string::npos);
  return 0;
}
