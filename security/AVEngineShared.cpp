/*
 * Packs an engine's database information into a fixed 100-byte record and back, formats dates, and
 * gives access to the AV lock, engine folders, library loading and file heads. The lock is fetched
 * from the thread-session pool at each call, so no state is kept here. A library load starts with
 * a folder from AVEngineFolder, which is empty rather than relative when no absolute path can be
 * made, and goes on to AVLoadEngineLibrary.
 */
#include "security/AVEngineShared.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/UtilsUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

// Each offset follows from the field before it: 0 + 1 + 31 = 32 and 32 + 1 + 63 = 96; the four
// count bytes then end at 100.
constexpr size_t kDateAt = 0;
constexpr size_t kVersionAt = 32;
constexpr size_t kCountAt = 96;

// Needs a record already at full size. It overwrites exactly as many bytes as it copies, so the
// later fields keep their offsets.
void PutShort(std::string& record, size_t at, const std::string& text, size_t max) {
  const size_t length = std::min(text.size(), max);
  record[at] = static_cast<char>(length);
  record.replace(at + 1, length, text, 0, length);
}

std::string GetShort(const std::string& record, size_t at, size_t max) {
  // The cast keeps lengths above 127 from turning negative; a stored 200 in the date field is cut
  // to 31.
  const size_t length = std::min<size_t>(static_cast<uint8_t>(record[at]), max);
  return record.substr(at + 1, length);
}

// The runtime's unit makes the pool before the units here start and frees
// it after they end.
std::recursive_mutex* AVLockOf() { return AVThreadSession().CS; }

}  // namespace

std::string AVShortText(std::string_view Text, size_t Max) { return std::string(Text.substr(0, Max)); }

std::string AVDBInfoToBytes(const TAVDBInfo& Info) {
  std::string record(kAVDBInfoSize, '\0');
  PutShort(record, kDateAt, Info.Date, kAVDBDateMax);
  PutShort(record, kVersionAt, Info.Version, kAVDBVersionMax);
  const uint32_t count = static_cast<uint32_t>(Info.Count);
  for (int i = 0; i < 4; ++i) record[kCountAt + i] = static_cast<char>(count >> (8 * i));
  return record;
}

TAVDBInfo AVDBInfoFromBytes(std::string_view Bytes) {
  std::string record(Bytes.substr(0, kAVDBInfoSize));
  record.resize(kAVDBInfoSize, '\0');
  TAVDBInfo info;
  info.Date = GetShort(record, kDateAt, kAVDBDateMax);
  info.Version = GetShort(record, kVersionAt, kAVDBVersionMax);
  info.Count = static_cast<int32_t>(AVLoadLE32(reinterpret_cast<const uint8_t*>(record.data()) + kCountAt));
  return info;
}

bool AVDateText(int32_t Year, int32_t Month, int32_t Day, std::string& Text) {
  TDateTime date = 0;
  if (!TryEncodeDate(Year, Month, Day, date)) return false;
  Text = AVShortText(FormatDateTimeAnsi(FormatSettings().ShortDateFormat, date), kAVDBDateMax);
  return true;
}

void AVSessionLock() {
  // The mutex is recursive, so a thread may nest locks, but each one needs its own unlock on that
  // same thread.
  if (std::recursive_mutex* lock = AVLockOf()) lock->lock();
}

void AVSessionUnlock() {
  if (std::recursive_mutex* lock = AVLockOf()) lock->unlock();
}

bool AVSessionTryLock() {
  std::recursive_mutex* lock = AVLockOf();
  return !lock || lock->try_lock();
}

std::string AVFolderPath(const std::string& Folder) {
  std::string path = ConvertPathDelimiters(Folder, false);
  if (path.empty() || path[0] != '/') return std::string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Only the root itself still ends in a slash here: "/opt/av//" becomes "/opt/av/", while "/"
  // stays as it is.
  if (path.back() != '/') path += '/';
  return path;
}

std::string AVEngineFolder(const std::string& SubFolder) {
  const std::string root = AVFolderPath(InstallPath());
  return root.empty() ? root : AVFolderPath(root + SubFolder);
}

bool AVLoadEngineLibrary(TLoadedLibrary& Library, const std::string& Folder, const std::string& Name) {
  const std::string path = Folder + Name;
  if (Library.Load(std::vector<std::string>{path})) return true;
  if (DirectoryExistsUtf8(Folder, true)) LogAPIError("LoadLibrary", path, true, 0);
  return false;
}

void AVLogMissingEntryPoint(const TLoadedLibrary& Library, const char* EntryPoint) {
  LogAPIError("GetProcAddress", Library.Name() + ", " + EntryPoint, true, ENOSYS);
}

std::string AVReadFileHead(const std::string& FileName, size_t MaxBytes) {
  const int fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  // The whole MaxBytes is allocated before reading, however small the file is.
  std::string data(MaxBytes, '\0');
  size_t done = 0;
  while (done < MaxBytes) {
    const ssize_t n = read(fd, data.data() + done, MaxBytes - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, and the bytes read so far are still
    // returned.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  data.resize(done);
  return data;
}

}  // namespace gs
