// Access lists saved and loaded again (arbitrary bytes cut at "\n--\n" into
// entries: two bytes of rights bits, then the folder key, a line feed and
// the identifier): the save is refused, writing nothing, exactly when an
// identifier cannot stand in the file or a folder key is empty; otherwise
// the file reads back to the same entries, each with the rights saved (the
// obsolete letters' implied rights added).
#include <cstdint>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "imap/IMAPACL.h"

GS_FUZZ_START_UNITS()

namespace {

size_t EntryCount(const gs::TACLMap& acl) {
  size_t count = 0;
  for (const gs::TACLMap::TFolder& folder : acl.Folders()) count += folder.Entries.size();
  return count;
}

int32_t SavedRights(int32_t bits) {
  return gs::RightsFromLetters(gs::NormalizeRightsLetters(gs::RightsToLetters(bits, false)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts =
      gs::fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data), size), 64);
  gs::TACLMap acl;
  bool writable = true;
  for (const std::string& part : parts) {
    if (part.size() < 2) continue;
    const int32_t bits = (static_cast<uint8_t>(part[0]) << 8 | static_cast<uint8_t>(part[1])) & 0x1FFF;
    const size_t cut = part.find('\n', 2);
    if (cut == std::string::npos) continue;
    const std::string folder = part.substr(2, cut - 2);
    const std::string id = part.substr(cut + 1);
    gs::SetACLEntry(acl, folder, id, bits + 1);
    writable = writable && !folder.empty() && gs::IsACLIdentifier(id);
  }

  const std::string file = gs::fuzz::ScratchFolder() + gs::kACLFileName;
  gs::DeleteFileUtf8(file, false);
  FUZZ_CHECK(gs::SaveACLFile(acl, file) == writable);
  if (!writable) {
    FUZZ_CHECK(!gs::FileExistsUtf8(file, false));
    return 0;
  }
  const gs::TACLMap loaded = gs::LoadACLFile(file);
  FUZZ_CHECK(EntryCount(loaded) == EntryCount(acl));
  for (const gs::TACLMap::TFolder& folder : acl.Folders())
    for (const auto& [id, value] : folder.Entries)
      FUZZ_CHECK(gs::GetACLEntry(loaded, folder.Key, id) == SavedRights(value - 1) + 1);
  return 0;
}
