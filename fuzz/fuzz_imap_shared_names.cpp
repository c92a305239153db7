// Client folder names as any bytes: a shared name splits into an owner with
// "@" and no backslash and a rest that give the name back; a relative or
// joined path never holds a "." or ".." level or a NUL, nor starts at the
// root.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "imap/IMAPShared.h"
#include "imap/IMAPUnit.h"

GS_FUZZ_START_UNITS()

namespace {

void CheckConfined(const std::string& path, size_t from) {
  FUZZ_CHECK(path.find('\0') == std::string::npos);
  size_t start = from;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    const std::string level = path.substr(start, end - start);
    FUZZ_CHECK(level != "." && level != "..");
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  std::string owner, rest;
  if (gs::SplitSharedFolderName(name, &owner, &rest)) {
    FUZZ_CHECK(owner.find('@') != std::string::npos);
    FUZZ_CHECK(owner.find('\\') == std::string::npos);
    const std::string again = "~" + owner + (name.size() > owner.size() + 1 ? "\\" + rest : std::string());
    FUZZ_CHECK(again == name);
  }

  const std::string relative = gs::FolderToRelativePath(name);
  FUZZ_CHECK(relative.empty() || relative.front() != '\\');
  CheckConfined(relative, 0);

  const std::string root = "/mail/example.org/bob/";
  const std::string joined = gs::JoinFolderPath(root, name);
  FUZZ_CHECK(joined.compare(0, root.size() - 1, root, 0, root.size() - 1) == 0);
  CheckConfined(joined, root.size());

  std::string last;
  gs::ParentFolder(name, true, &last);
  gs::NormalizeIMAPFolderName(name, '\\', true);
  return 0;
}
