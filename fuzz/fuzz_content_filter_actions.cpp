// The texts a content filter's actions read from a rule file: the bytes as
// a header-edit list (read, then applied to a small message), as a file or
// folder text of the append and extract actions, and as a forward list.
#include <cstdint>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "security/ContentFilterActions.h"
#include "smtp/SMTPUnit.h"
#include "smtp/SMTPUnitComposed.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  for (const gs::THeaderEdit& edit : gs::ReadHeaderEdits(text)) {
    FUZZ_CHECK(edit.Name.size() > 2 && edit.Name.compare(edit.Name.size() - 2, 2, ": ") == 0);
    FUZZ_CHECK(edit.Name.find('\n') == std::string::npos && edit.Value.find('\n') == std::string::npos);
  }

  const std::string path = gs::fuzz::ScratchFolder() + "edit.eml";
  const std::string message = "Subject: fuzz\r\nX-Keep: 1\r\n\r\nbody\r\n";
  gs::SaveStringToFile(message, path, false, false, true, false);
  gs::TSMTPConnection c;
  c.FileName = path;
  c.From = "<a@example.org>";
  gs::ApplyEditHeaders(c, text, true);
  // Whatever the edits were, the body stays whole at the end.
  const std::string edited = gs::fuzz::FileText(c.FileName);
  const std::string tail = "\r\nbody\r\n";
  FUZZ_CHECK(edited.size() >= tail.size() && edited.compare(edited.size() - tail.size(), tail.size(), tail) == 0);
  if (c.FileName != path) gs::DeleteFileUtf8(c.FileName, true);

  const std::string target = gs::ExpandActionPath(c, text);
  FUZZ_CHECK(target.empty() || gs::PathIsBelow(gs::ConfigPath(), target, true) ||
             gs::PathIsBelow(gs::ArchivePath(), target, true));
  const std::string list = gs::ComposedRecipientList(text);
  FUZZ_CHECK(list.find_first_of("\r\n") == std::string::npos);
  return 0;
}
