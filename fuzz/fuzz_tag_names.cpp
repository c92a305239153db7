// Tag name lists read from outside bytes. The input up to the first NUL is
// an item's category text, the rest (split at NULs) names to add, delete
// and rename. Read back, every entry is trimmed, non-empty and free of ","
// and the text reads again into the same entries; adding keeps one entry
// per name, deleting and renaming touch at most one entry.
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "fuzz/FuzzCheck.h"
#include "groupware/sessions/GWTags.h"

namespace {

std::vector<std::string> Entries(const gs::TTagNameList& Names) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < Names.List->Count(); ++i) out.push_back(Names.List->Get(i));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (size_t from = 0; from <= input.size();) {
    size_t end = input.find('\0', from);
    if (end == std::string::npos) end = input.size();
    parts.push_back(input.substr(from, end - from));
    from = end + 1;
  }

  TTagNameList names(parts[0]);
  for (const std::string& entry : Entries(names)) {
    FUZZ_CHECK(!entry.empty());
    FUZZ_CHECK(entry.find(',') == std::string::npos);
    FUZZ_CHECK(Trim(entry) == entry);
  }
  FUZZ_CHECK(Entries(TTagNameList(names.Text())) == Entries(names));

  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    const int32_t before = names.List->Count();
    switch (i % 3) {
      case 1: {
        names.Add(name);
        const int32_t added = names.List->Count();
        FUZZ_CHECK(added == before || added == before + 1);
        names.Add(name);
        FUZZ_CHECK(names.List->Count() == added);
        break;
      }
      case 2:
        names.Delete(name);
        FUZZ_CHECK(names.List->Count() == before || names.List->Count() == before - 1);
        break;
      default:
        names.Rename(name, parts[i - 1]);
        FUZZ_CHECK(names.List->Count() == before);
        break;
    }
  }
  return 0;
}
