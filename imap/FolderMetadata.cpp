#include "imap/FolderMetadata.h"

#include <chrono>
#include <exception>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemSyncObjects.h"
#include "imap/IniFile.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitNames.h"

namespace gs {

namespace {

constexpr std::chrono::seconds kIdLockWait{10};

int64_t SizeOrMissing(const std::string& fileName) {
  int64_t size = 0;
  bool missing = false;
  if (!FileSizeOrMissing(fileName, size, missing) || missing) return -1;
  return size;
}

std::string ReadEntry(const std::string& fileName, const std::string& entry) {
  return TIniFile(fileName).ReadString(entry, kFolderMetadataKey, std::string());
}

// A new folder id: the unique-name stamp alone, no folder, no extension.
std::string NewFolderId() { return UniqueFileName(std::string(), std::string(), true, std::string()); }

// Reads the id again under the folder's lock and makes one only when it is
// still missing, so that racing readers all end up with the one id stored.
// The lock is waited for a bounded time: a folder that is missing (its lock
// file can never be made) or held for ever gets no id rather than a hang.
std::string CreateFolderId(const std::string& fileName) {
  const std::string folder = FolderWithDelimiter(ParentDirectory(fileName));
  if (!DirectoryExistsUtf8(folder, true)) return std::string();
  TDirectoryLock lock(folder, std::string(), "FolderMetadata");
  const auto deadline = std::chrono::steady_clock::now() + kIdLockWait;
  while (!lock.Enter(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::string();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string id;
  try {
    id = ReadEntry(fileName, kFolderIdEntry);
    if (id.empty()) {
      id = NewFolderId();
      if (id.empty() || !WriteFolderMetadata(fileName, kFolderIdEntry, id)) id.clear();
    }
  } catch (const std::exception&) {
    id.clear();
  }
  lock.Leave();
  return id;
}

}  // namespace

bool WriteFolderMetadata(const std::string& FileName, const std::string& Entry, const std::string& Value) {
  try {
    const int64_t before = SizeOrMissing(FileName);
    TIniFile(FileName).WriteString(Entry, kFolderMetadataKey, Value);
    const int64_t after = SizeOrMissing(FileName);
    if (IDirectoryCache* cache = DirectoryCache(); cache && after >= 0) {
      if (before < 0)
        cache->AddFile(FileName, after, false);
      else
        cache->AddFile(FileName, after - before, true);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ReadFolderMetadata(const std::string& FileName, const std::string& Entry, std::string& Value, bool DefaultInbox,
                        bool DefaultJunk) {
  Value.clear();
  try {
    Value = ReadEntry(FileName, Entry);
  } catch (const std::exception&) {
    Value.clear();
    return false;
  }
  if (Value.empty() && Entry == kFolderTypeEntry) {
    if (DefaultInbox)
      Value = kFolderTypeInbox;
    else if (DefaultJunk)
      Value = kFolderTypeJunk;
  }
  if (Value.empty() && Entry == kFolderIdEntry) Value = CreateFolderId(FileName);
  return true;
}

}  // namespace gs
