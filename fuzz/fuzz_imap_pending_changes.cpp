// A folder's pending-change list ("flagsext.dat") as any bytes, taken over
// by the folder's store. Whatever the lines hold (long lines, NUL, lone CR,
// "*" among names, names with "/" or ".."), only files of the folder become
// messages, a name of a missing file is expunged, nothing outside the folder
// is touched and the list is consumed.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "fuzz/FuzzIMAPStore.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/MessageStoreObject.h"

GS_FUZZ_START_UNITS()

namespace {

const std::string& Root() {
  static const std::string* const root = [] {
    auto* made = new std::string(gs::fuzz::ScratchFolder() + "mail/");
    gs::ForceDirectory(*made + "box/sub", true);
    for (const char* name : {"box/a.imap", "box/b-00000002.imap", "box/sub/inner.imap", "outside.imap"})
      std::ofstream(*made + name, std::ios::binary) << "Subject: x\r\n\r\n";
    gs::fuzz::UseMailRootWithoutRetryWaits(*made);
    return made;
  }();
  return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string folder = Root() + "box/";
  static gs::TMessageStoreObject* const store = [&] {
    auto* made = new gs::TMessageStoreObject(false);
    gs::TMailboxInfo info;
    info.Specific.FullFolderPath = folder;
    made->AssignBox("fuzz@example.org", info, nullptr);
    return made;
  }();
  std::unique_ptr<gs::TIMAPLockInfo> lock = store->LockBox(false);
  FUZZ_CHECK(lock != nullptr);
  std::ofstream(folder + gs::kIMAPFlagsExtFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  store->ProcessTask(*lock);
  store->FullResyncNeeded = false;
  store->CheckItems(false);
  store->UpdateList.clear();
  store->UnlockBox(lock, false);
  for (int32_t i = 0; i < store->GetItemCount(); ++i) {
    const std::string& name = store->GetItem(i)->Full();
    FUZZ_CHECK(gs::IsPlainIMAPFileName(name));
    FUZZ_CHECK(std::filesystem::is_regular_file(folder + name));
  }
  FUZZ_CHECK(store->GetItemCount() <= 2);
  FUZZ_CHECK(std::filesystem::exists(Root() + "outside.imap"));
  FUZZ_CHECK(std::filesystem::exists(folder + "sub/inner.imap"));
  FUZZ_CHECK(!std::filesystem::exists(folder + "tempflagsext.dat"));
  FUZZ_CHECK(size == 0 || !std::filesystem::exists(folder + gs::kIMAPFlagsExtFile));
  return 0;
}
