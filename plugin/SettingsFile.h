// Unit SettingsFile: the configuration folder's record files read whole and
// checked before anything in them is used. "settings.cfg" is taken only as a
// settings record image of a known size whose strings and switches hold
// values they can hold; "domains.cfg" only as whole 96-byte entries with
// names that fit them. A file caught while it is being written is not used:
// the next look at it reads it again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gs {

inline constexpr const char* kConfigFileRefused = "The file %s was refused, the settings in force are kept: %s";

// What became of one file.
enum class TConfigFileRead : uint8_t {
  Taken,       // read whole, checked and put in force
  Missing,     // no such file: nothing changed
  Refused,     // unreadable or not a record image: nothing changed, one error line logged
  Incomplete,  // changed while it was read: nothing changed, to be read again
};

// What tells a file's versions apart: its modification time and size (a
// rewrite within one tick of the file clock still changes the size or the
// change time). All 0 for a missing file.
struct TFileStamp {
  int64_t Seconds = 0;
  int64_t Nanoseconds = 0;
  int64_t ChangeSeconds = 0;
  int64_t ChangeNanoseconds = 0;
  int64_t Size = 0;
  bool operator==(const TFileStamp&) const = default;
};
TFileStamp FileStamp(const std::string& fileName);
// A stamp no file has: what was read incompletely compares changed to it.
inline constexpr TFileStamp kUnreadStamp{-1, -1, -1, -1, -1};

// The whole file in one go: Incomplete when its size or time changed while
// it was read or the read came short; Refused (with the reason) when it is
// no regular file, cannot be read or holds more than maxBytes.
TConfigFileRead ReadWholeFile(const std::string& fileName, size_t maxBytes, std::string& bytes, std::string& reason);

// Why an unscrambled settings image cannot be taken; "" when it can.
std::string SettingsImageFault(std::string_view image);
// Why a domains image cannot be taken; "" when it can.
std::string DomainsImageFault(std::string_view image);

// Reads and checks the file and, when it is taken, puts it in force (the
// settings record, or the served domain list).
TConfigFileRead LoadSettingsFile(const std::string& fileName);
TConfigFileRead LoadDomainsFile(const std::string& fileName);

}  // namespace gs
