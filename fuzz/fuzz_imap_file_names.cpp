// Message files put into a folder from outside the IMAP service, under
// names of any bytes: each name (a line of the input) gets the file name a
// new message takes, with the flags of the input's first four bytes, and is
// queued through the update queue's journal, which the folder's store then
// takes over. The journal lands in the file's own folder, and every file
// becomes one message whose key is its name and whose flags are those the
// name carries.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "fuzz/FuzzIMAPStore.h"
#include "imap/IMAPFileName.h"
#include "imap/IMAPUnit.h"
#include "imap/IMAPUpdateQueue.h"
#include "imap/MessageStoreObject.h"

namespace {

// Names a message may be given: plain (no delimiter or control byte, which
// the store refuses), without the "-" and "." that begin the flags and the
// extension, without the "," that ends the name in an index line (the
// store leaves such a file out), and short enough to be a whole key.
bool IsBaseName(const std::string& name) {
  if (name.empty() || name.size() > 60 || name.find_first_of("/\\-.*?,\x7f") != std::string::npos) return false;
  for (const char c : name)
    if (static_cast<uint8_t>(c) < ' ') return false;
  return name[0] != ' ' && name.back() != ' ';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  gs::fuzz::UseMailRootWithoutRetryWaits(gs::fuzz::ScratchFolder());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size < 4 || size > 4096) return 0;
  uint32_t flags = 0;
  std::memcpy(&flags, data, sizeof flags);
  flags &= ~static_cast<uint32_t>(kFlagRecent);
  static uint64_t round = 0;
  const std::string folder = fuzz::ScratchFolder() + "box" + std::to_string(++round) + "/";
  std::filesystem::create_directories(folder);

  TIMAPUpdateQueue queue(false);
  std::map<std::string, std::string> made;  // base name -> file name
  const std::string text(reinterpret_cast<const char*>(data) + 4, size - 4);
  for (size_t start = 0; start < text.size() && made.size() < 32;) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string base = text.substr(start, end - start);
    start = end + 1;
    if (!IsBaseName(base) || made.count(base)) continue;
    const std::string path = MakeIMAPFileName(folder + base, true, static_cast<int32_t>(flags), false, true);
    std::string key, name;
    SplitUpdatePath(path, key, name);
    FUZZ_CHECK(key == folder && key + name == path);
    std::ofstream(path, std::ios::binary) << "Subject: x\r\n\r\n";
    queue.Add(path, false, 0);
    made[base] = name;
  }
  std::unique_ptr<TPipeClient> pipe;
  while (queue.ProcessNext(pipe, true)) {
  }
  if (!made.empty()) FUZZ_CHECK(std::filesystem::exists(folder + kFlagsExtFileName));

  TMessageStoreObject store(false);
  TMailboxInfo info;
  info.Specific.FullFolderPath = folder;
  store.AssignBox("fuzz@example.org", info, nullptr);
  std::unique_ptr<TIMAPLockInfo> lock = store.LockBox(false);
  FUZZ_CHECK(lock != nullptr);
  store.ProcessTask(*lock);
  FUZZ_CHECK(static_cast<size_t>(store.GetItemCount()) == made.size());
  for (const auto& [base, name] : made) {
    TMessageStoreItem* item = store.Find(base, true);
    FUZZ_CHECK(item != nullptr && item->Full() == name);
    FUZZ_CHECK(item->Flags() == (flags != 0 ? flags : static_cast<uint32_t>(kFlagRecent)));
  }
  store.UnlockBox(lock, false);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
