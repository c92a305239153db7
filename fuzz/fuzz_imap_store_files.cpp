// A folder's store files as any bytes, the file picked by the first byte:
// 0 the index ("imapindex.dat"), 1 the counters ("flags.dat"), 2 the time
// stamp's last-write time (four bytes) against a load time (four more)
// with the rest as the counters. A load never crashes; afterwards the UIDs
// rise along the list up to the folder's UID, the counters read back from
// what was saved, and the time decision follows the stamp.
#include <cstdint>
#include <cstring>
#include <string>

#include "Components/Lib/FileUnit.h"
#include "fuzz/FuzzHarness.h"
#include "fuzz/FuzzIMAPStore.h"
#include "imap/MailboxIndexFiles.h"
#include "imap/tests/MailboxStoreTestSupport.h"
#include "platform/DateTimeCore.h"

GS_FUZZ_START_UNITS()

namespace {

const std::string& Folder() {
  static const std::string* const folder = [] {
    auto* made = new std::string(gs::fuzz::ScratchFolder() + "folder/");
    gs::ForceDirectory(*made, true);
    gs::fuzz::UseMailRootWithoutRetryWaits(gs::fuzz::ScratchFolder());
    return made;
  }();
  return *folder;
}

void Put(const std::string& name, const std::string& text) {
  std::ofstream(Folder() + name, std::ios::binary) << text;
}

int32_t Int32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& folder = Folder();
  for (const char* name : {gs::kIMAPIndexFile, gs::kIMAPFlagsFile, gs::kIMAPExpungedFile, "imapindex.dat.timestamp"})
    std::remove((folder + name).c_str());
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  gs::test::TTestStore store(folder);
  switch (data[0] % 3) {
    case 0: {
      Put(gs::kIMAPIndexFile, rest);
      FUZZ_CHECK(store.LoadBox(false, nullptr));
      uint32_t previous = 0;
      for (int32_t i = 0; i < store.GetItemCount(); ++i) {
        const uint32_t uid = store.GetItem(i)->UID();
        FUZZ_CHECK(i == 0 || uid > previous);
        previous = uid;
      }
      FUZZ_CHECK(store.MailboxUID >= previous);
      break;
    }
    case 1: {
      Put(gs::kIMAPFlagsFile, rest);
      const gs::TMailboxCounters read = gs::ParseMailboxCounters(rest);
      FUZZ_CHECK(store.LoadFlags(nullptr, false));
      FUZZ_CHECK(store.MailboxUIDValidity != 0);
      FUZZ_CHECK(store.MailboxUID == read.MailboxUID && store.MailboxFlags == read.MailboxFlags);
      const gs::TMailboxCounters saved = gs::ParseMailboxCounters(gs::fuzz::FileText(folder + gs::kIMAPFlagsFile));
      FUZZ_CHECK(saved.MailboxUID == store.MailboxUID && saved.MailboxFlags == store.MailboxFlags);
      FUZZ_CHECK(saved.MailboxUIDValidity == store.MailboxUIDValidity);
      FUZZ_CHECK(saved.MailboxSaveCounter == store.MailboxSaveCounter && saved.MailboxModSeq == store.MailboxModSeq);
      break;
    }
    default: {
      if (rest.size() < 8) return 0;
      const int32_t stampTime = Int32(data + 1);
      const int32_t loadTime = Int32(data + 5);
      gs::TDateTime loaded = 0;
      if (!gs::TryFileDateToDateTime(loadTime, loaded)) return 0;
      const std::string stamp = folder + "imapindex.dat.timestamp";
      Put("imapindex.dat.timestamp", "");
      // A time the file system cannot take leaves the stamp of now.
      gs::FileSetDateUtf8(stamp, stampTime, true);
      const int32_t onDisk = gs::FileDateByName(stamp, true);
      Put(gs::kIMAPFlagsFile, rest.substr(8));
      store.LastActualTime = loaded;
      store.MailboxSaveCounter = 5;
      const int32_t loadedStep = gs::DateTimeToFileDate(loaded);
      const bool actual = store.IndexIsActual(true, nullptr);
      if (onDisk <= 0 || onDisk > loadedStep) FUZZ_CHECK(!actual);
      if (onDisk > 0 && onDisk < loadedStep) FUZZ_CHECK(actual);
      break;
    }
  }
  return 0;
}
