#include "runtime/CommandUnitNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Components/Lib/Base64.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/Zlibex.h"
#include "platform/RandomSource.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "Components/Lib/ServerSettings.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

constexpr const char* kUniqueNameLockTag = "CommandUnit_2302";
constexpr size_t kShortStringMax = 255;
constexpr uint8_t kOwnServiceType = 26;
// Names tried when the ones made are taken on disk already.
constexpr int kClaimAttempts = 100;

constinit uint16_t gUniqueNameCounter = 0;

std::string MakeName(const std::string& folder, const std::string& extension, const std::string& prefix,
                     const std::string& serverID, bool idAfterCounter, const std::string& tag) {
  TThreadLockGuard guard(kUniqueNameThreadLock, kUniqueNameLockTag);
  ++gUniqueNameCounter;
  const time_t now = time(nullptr);
  struct tm local{};
  localtime_r(&now, &local);
  char stamp[80];
  snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%04d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, gUniqueNameCounter % 10000);
  std::string name = idAfterCounter ? folder + prefix + stamp + serverID + tag + extension
                                    : folder + prefix + serverID + stamp + tag + extension;
  // Never cut: a cut name loses its extension, and with it its meaning to
  // the folder scans.
  return name;
}

// Parts a name from those of another process sharing the folder, whose own
// counter may have handed out this second's names already.
std::string RandomTag() {
  const uint32_t value = RandomValue<uint32_t>();
  char tag[16];
  snprintf(tag, sizeof tag, "_%08x", value);
  return tag;
}

}  // namespace

uint16_t UniqueNameCounter() {
  TThreadLockGuard guard(kUniqueNameThreadLock, kUniqueNameLockTag);
  return gUniqueNameCounter;
}

void SetUniqueNameCounter(uint16_t value) {
  TThreadLockGuard guard(kUniqueNameThreadLock, kUniqueNameLockTag);
  gUniqueNameCounter = value;
}

std::string UniqueFileName(const std::string& folder, const std::string& extension, bool doNotCreateFolder,
                           const std::string& prefix) {
  const std::string serverID = ServerID();
  const bool idAfterCounter = ServerSettings().ServerIDAfterCounter;
  if (folder.empty()) return MakeName(folder, extension, prefix, serverID, idAfterCounter, "");
  // A name is only handed out once it is claimed (an empty file, created
  // exclusively, never through a link): another process sharing the folder
  // may count in step with this one.
  // The folder the caller wants made is seen to only when the first claim
  // fails: a claim made shows that it is there. The same name is then tried
  // again, as if the folder had been made first.
  bool ensure = !doNotCreateFolder;
  bool taken = false, folderMade = false;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    const std::string name =
        MakeName(folder, extension, prefix, serverID, idAfterCounter, taken ? RandomTag() : std::string());
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && ensure) {
      ensure = false;
      EnsureDirectory(folder, false);
      fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd >= 0) {
      close(fd);
      return name;
    }
    if (errno == EEXIST) {
      taken = true;
    } else if (errno == ENOENT && !folderMade) {
      // A name can only be claimed in its folder, even for callers that
      // make the folder themselves later.
      folderMade = true;
      EnsureDirectory(folder, false);
    } else {
      return std::string();
    }
  }
  return std::string();
}

std::string ServiceTempPath(uint8_t serviceType, bool shortName) {
  if (serviceType == kOwnServiceType) serviceType = static_cast<uint8_t>(CurrentServiceType());
  if (serviceType == kOwnServiceType) {
    std::string dir = GetTempDir(false, false);
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
  }
  std::string path = ServerSettings().TempPath + ServiceTypeName(serviceType, shortName, false) + "/";
  if (path.size() > kShortStringMax) path.resize(kShortStringMax);
  return path;
}

std::string ServiceTempFileName(const std::string& extension, bool doNotCreateFolder) {
  const std::string folder = ServiceTempPath(kOwnServiceType, false);
  if (!doNotCreateFolder && access(folder.c_str(), F_OK) != 0 && EnsureDirectory(folder, false)) {
    // A folder made here for spooled mail is private to the server.
    chmod(folder.c_str(), 0700);
  }
  return UniqueFileName(folder, extension, true, "");
}

std::string SanitizeFileName(const std::string& name, char replacement, const std::bitset<256>& extra) {
  // Styles other than 0 and 1 use the set of style 1.
  return RemoveCharsInSet(name, replacement, extra, ServerSettings().PathStyle != 0);
}

std::string PackBufferToText(const void* buffer, size_t length) {
  const std::string bytes(static_cast<const char*>(buffer), length);
  return Base64EncodeStr(ZCompressString(bytes, zcLevel2));
}

bool UnpackTextToBuffer(const std::string& text, void* buffer, size_t maximum) {
  const std::string decoded = Base64DecodeStr(text);
  std::string data;
  try {
    data = ZDecompressString(decoded, false);
  } catch (...) {
    data.clear();
  }
  if (!decoded.empty() && data.empty()) data = decoded;
  std::memcpy(buffer, data.data(), data.size() < maximum ? data.size() : maximum);
  return true;
}

}  // namespace gs
