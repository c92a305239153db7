// An account's outside-library value, as arbitrary text: it is split into a
// library name and a login, the name is checked before it becomes part of a
// file path, and an authentication through it runs to its end. The
// installation folder is an empty scratch folder, so no file library can
// load and every attempt must fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "runtime/CommandUnitHooks.h"
#include "sync/GeneralSyncUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static const bool ready = [] {
    gs::SetInstallPath(gs::fuzz::ScratchFolder());
    return true;
  }();
  FUZZ_CHECK(ready);
  const std::string value(reinterpret_cast<const char*>(data), size);
  const std::string address = "fuzz@example.org";
  std::string lib, login;
  gs::SplitAuthModeValue(address, value, lib, login);
  FUZZ_CHECK(lib == gs::Trim(lib) && login == gs::Trim(login));
  FUZZ_CHECK(!login.empty());
  if (value.find(';') == std::string::npos) FUZZ_CHECK(login == address);
  if (gs::IsSyncLibraryName(lib) && lib != gs::kBuiltInSyncLibrary) {
    // A name that passes the check names a file directly in the folder.
    FUZZ_CHECK(lib.find('/') == std::string::npos && lib.find('.') == std::string::npos);
    FUZZ_CHECK(gs::SyncLibraryFile(lib).rfind(gs::fuzz::ScratchFolder() + gs::kSyncLibraryFolder, 0) == 0);
  }
  gs::TSynchronizationLibraries* libraries = gs::SynchronizationLibraries();
  FUZZ_CHECK(libraries != nullptr);
  if (gs::LowerCaseAscii(lib) != gs::kBuiltInSyncLibrary) FUZZ_CHECK(libraries->InitLibrary(lib) == nullptr);
  FUZZ_CHECK(!gs::ExternalAuthenticate(address, value, "pw", "127.0.0.1", "IMAP"));
  return 0;
}
