/*
 * Reads the two configuration files, checks their bytes and puts them in force. Both loaders run
 * through LoadChecked: ReadWholeFile fetches the bytes, a fault function returns a reason or an
 * empty string, and only an empty reason lets the install step touch shared state. Whatever fails
 * before that step leaves the settings and domains in force as they were. FileStamp stands apart
 * from this path and lets a caller notice that a file has changed.
 */
#include "plugin/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/ThreadLocks.h"
#include "accounts/DomainUnitCore.h"
#include "db/AccountsDBHooks.h"
#include "db/StructureUnit.h"
#include "platform/PathLayer.h"

namespace gs {

namespace {

// The sizes the settings record has had: an older layout ended where the
// marker field starts; the rest of a record of that size keeps its defaults.
constexpr size_t kSettingsSizes[] = {TMailServer::kOldLayoutEnd, TMailServer::kSize};

// The fields of the record whose bytes can be checked on their own: strings
// (a length byte within the capacity) and switches (0 or 1). Nested records,
// numbers and raw bytes can hold anything.
constexpr size_t kSwitch = 0;
// One more than a length byte can hold, so no usable string capacity equals it.
constexpr size_t kUnchecked = 256;
struct TCheckedField {
  const char* Name;
  size_t Offset;
  size_t Capacity;  // a string's; kSwitch or kUnchecked for a scalar
};
#define GS_CHECKED_String(Name, O, C) TCheckedField{#Name, O, C},
// The type is taken as variadic arguments, so a type containing commas still arrives whole. Only
// bool becomes a switch.
#define GS_CHECKED_Scalar(Name, O, ...) TCheckedField{#Name, O, std::is_same_v<__VA_ARGS__, bool> ? kSwitch : kUnchecked},
// These three kinds expand to nothing and so add no row to the table.
#define GS_CHECKED_ZText(Name, O, S)
#define GS_CHECKED_Bytes(Name, O, N)
#define GS_CHECKED_Record(Name, O, ...)
#define GS_CHECKED_FIELD(Kind, Name, O, ...) GS_CHECKED_##Kind(Name, O, __VA_ARGS__)
constexpr TCheckedField kCheckedFields[] = {GS_MAIL_SERVER_FIELDS(GS_CHECKED_FIELD)};

std::string ErrorText(int code) { return std::strerror(code); }

TConfigFileRead Refuse(const std::string& fileName, const std::string& reason) {
  LogErrorFmt(kConfigFileRefused, {fileName, reason});
  return TConfigFileRead::Refused;
}

// Reads, checks and installs: the steps both files share.
template <typename Check, typename Install>
TConfigFileRead LoadChecked(const std::string& fileName, size_t maxBytes, Check check, Install install) {
  std::string bytes, reason;
  const TConfigFileRead read = ReadWholeFile(fileName, maxBytes, bytes, reason);
  if (read == TConfigFileRead::Refused) return Refuse(fileName, reason);
  // Missing and Incomplete go back without an error line; only a refusal is logged.
  if (read != TConfigFileRead::Taken) return read;
  // The check may change the bytes in place, and install receives them as the check left them. The
  // settings check relies on this to hand over the unscrambled image.
  reason = check(bytes);
  if (!reason.empty()) return Refuse(fileName, reason);
  install(bytes);
  return TConfigFileRead::Taken;
}

}  // namespace

TFileStamp FileStamp(const std::string& fileName) {
  struct stat info {};
  // Any failure of stat, not just a missing file, gives the all-zero stamp.
  if (fileName.empty() || stat(NativePath(fileName, true).c_str(), &info) != 0) return {};
  return {static_cast<int64_t>(info.st_mtim.tv_sec), static_cast<int64_t>(info.st_mtim.tv_nsec),
          static_cast<int64_t>(info.st_ctim.tv_sec), static_cast<int64_t>(info.st_ctim.tv_nsec),
          static_cast<int64_t>(info.st_size)};
}

TConfigFileRead ReadWholeFile(const std::string& fileName, size_t maxBytes, std::string& bytes, std::string& reason) {
  bytes.clear();
  // With O_NOFOLLOW a symbolic link as the last part of the path fails to open and is refused.
  const int fd = open(NativePath(fileName, true).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only ENOENT counts as missing; other errors, such as denied permission, are refusals with
    // the system's text as reason.
    if (errno == ENOENT) return TConfigFileRead::Missing;
    reason = ErrorText(errno);
    return TConfigFileRead::Refused;
  }
  struct stat before {}, after {};
  TConfigFileRead result = TConfigFileRead::Taken;
  if (fstat(fd, &before) != 0) {
    reason = ErrorText(errno);
    result = TConfigFileRead::Refused;
  } else if (!S_ISREG(before.st_mode)) {
    reason = "not a regular file";
    result = TConfigFileRead::Refused;
  } else if (static_cast<uint64_t>(before.st_size) > maxBytes) {
    reason = "larger than " + std::to_string(maxBytes) + " bytes";
    result = TConfigFileRead::Refused;
  } else {
    bytes.resize(static_cast<size_t>(before.st_size));
    size_t done = 0;
    // pread may deliver less than asked, so the loop goes on from what is done. An end of file
    // before the expected size leaves done short, which the test below turns into Incomplete.
    while (done < bytes.size()) {
      const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        reason = ErrorText(errno);
        result = TConfigFileRead::Refused;
      }
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // One byte more than the size said, a short read or another time: a
    // writer is at work, and the file is read again once it is done.
    char extra;
    // If the size was 192 and the file has since grown to 288, the loop stops at 192 and the extra
    // read returns 1, so the result is Incomplete. An unchanged empty file passes as Taken with no
    // bytes; the fault functions turn it down.
    if (result == TConfigFileRead::Taken &&
        (done != bytes.size() || pread(fd, &extra, 1, static_cast<off_t>(done)) != 0 || fstat(fd, &after) != 0 ||
         after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
         after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)) {
      result = TConfigFileRead::Incomplete;
    }
  }
  close(fd);
  // A caller never sees part of a file.
  if (result != TConfigFileRead::Taken) bytes.clear();
  return result;
}

std::string SettingsImageFault(std::string_view image) {
  bool knownSize = false;
  for (const size_t size : kSettingsSizes) knownSize = knownSize || image.size() == size;
  if (!knownSize) return "a settings record has no layout of " + std::to_string(image.size()) + " bytes";
  for (const TCheckedField& field : kCheckedFields) {
    if (field.Capacity == kUnchecked || field.Offset >= image.size()) continue;  // or not in the older layout
    // Plain char may be signed: a switch byte of 200 would then read as -56 and pass the test for
    // more than 1.
    const auto value = static_cast<uint8_t>(image[field.Offset]);
    if (field.Capacity == 0 && value > 1) return std::string("switch ") + field.Name + " holds " + std::to_string(value);
    // With a capacity of 152, a length byte of 152 passes and 200 is a fault.
    if (field.Capacity != 0 && value > field.Capacity) {
      return std::string("string ") + field.Name + " is " + std::to_string(value) + " bytes long, more than its " +
             std::to_string(field.Capacity);
    }
  }
  return {};
}

std::string DomainsImageFault(std::string_view image) {
  if (image.empty()) return "no domain entries";
  // With 96-byte entries, 192 bytes make two entries, while 100 leave a remainder of 4 and are
  // refused.
  if (image.size() % kDomainEntrySize != 0) {
    return std::to_string(image.size()) + " bytes are no whole number of " + std::to_string(kDomainEntrySize) +
           "-byte entries";
  }
  for (size_t entry = 0; entry < image.size(); entry += kDomainEntrySize) {
    const auto length = static_cast<uint8_t>(image[entry]);
    const std::string number = std::to_string(entry / kDomainEntrySize + 1);
    // Tested before the loop, which trusts length as its bound. Bytes after the name are not
    // looked at.
    if (length > kDomainNameMax) return "entry " + number + " names more than " + std::to_string(kDomainNameMax) + " bytes";
    for (size_t i = 1; i <= length; ++i) {
      if (static_cast<uint8_t>(image[entry + i]) < ' ') return "entry " + number + " holds a control character";
    }
  }
  return {};
}

TConfigFileRead LoadSettingsFile(const std::string& fileName) {
  return LoadChecked(
      fileName, kMaxSettingsFileSize,
      [](std::string& bytes) {
        // Scrambled from its first byte on, so an older layout unscrambles alone.
        XorScrambleBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), 0);
        return SettingsImageFault(bytes);
      },
      [](const std::string& bytes) {
        TMailServer loaded;
        loaded.SetDefaults();
        // The check admitted only known sizes, so the copy fits the record. A shorter, older image
        // overwrites just its own part, and the defaults set above remain in the rest.
        std::memcpy(loaded.Data(), bytes.data(), bytes.size());
        // The record is built before the lock is taken, which is then held only for the
        // assignment.
        TThreadLockGuard guard(0, "SettingsFile_Load");
        MailServer() = loaded;
      });
}

TConfigFileRead LoadDomainsFile(const std::string& fileName) {
  return LoadChecked(fileName, kMaxDomainsFileSize, [](const std::string& bytes) { return DomainsImageFault(bytes); },
                     [](const std::string& bytes) {
                       // The division is exact, because the check refused images with a partial
                       // entry.
                       std::vector<TDomainEntry> entries(bytes.size() / kDomainEntrySize);
                       for (size_t i = 0; i < entries.size(); ++i) {
                         std::memcpy(entries[i].data(), &bytes[i * kDomainEntrySize], kDomainEntrySize);
                       }
                       AccountsDBHooks().InstallDomainList(entries);
                       RebuildDomainAliasGroups();
                     });
}

}  // namespace gs
