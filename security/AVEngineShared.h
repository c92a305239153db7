// What the antivirus dispatcher and its engine adapters share: the verdict's
// flags and codes, the engines' database information with its 100-byte
// stored form, and the AV lock (the critical section of the
// "AVThreadSession" pool), under which engines are brought up and down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/LibraryLoader.h"

namespace gs {

// Flags of a verdict (in and out, shared with the scan driver).
inline constexpr int32_t kAVFlagVirus = 1;
inline constexpr int32_t kAVFlagPasswordProtected = 2;
// Result codes set here: no engine available (or no file name), and no
// engine session within the time limit.
inline constexpr int32_t kAVCodeNoEngine = 8;
inline constexpr int32_t kAVCodeNoSession = 99;

inline constexpr const char* kAVUnknownVirus = "Unknown Virus";
inline constexpr const char* kAVPasswordProtected = "Password Protected";

// An engine's virus database: its date in the local short date format, its
// version and its record count. Date and Version are short strings of at
// most kAVDBDateMax and kAVDBVersionMax bytes.
struct TAVDBInfo {
  std::string Date;
  std::string Version;
  int32_t Count = 0;
};
inline constexpr size_t kAVDBDateMax = 31;
inline constexpr size_t kAVDBVersionMax = 63;
// The stored record: a length byte and 31 bytes of date, a length byte and
// 63 bytes of version, the count as 32-bit little-endian; unused bytes 0.
inline constexpr size_t kAVDBInfoSize = 100;

std::string AVDBInfoToBytes(const TAVDBInfo& Info);
// From the first 100 bytes; bytes the text lacks count as 0, a length byte
// beyond its field is cut to the field.
TAVDBInfo AVDBInfoFromBytes(std::string_view Bytes);
// Keeps the first Max bytes.
std::string AVShortText(std::string_view Text, size_t Max);
// The date in the local short date format; False (Text untouched) when the
// three numbers make no date.
bool AVDateText(int32_t Year, int32_t Month, int32_t Day, std::string& Text);

// The AV lock; each does nothing when the pool has no critical section.
void AVSessionLock();
void AVSessionUnlock();
// Takes the lock when no other thread holds it.
bool AVSessionTryLock();

class TAVSessionGuard {
public:
  TAVSessionGuard() { AVSessionLock(); }
  ~TAVSessionGuard() { AVSessionUnlock(); }
  TAVSessionGuard(const TAVSessionGuard&) = delete;
  TAVSessionGuard& operator=(const TAVSessionGuard&) = delete;
};

// A given engine folder with "/" delimiters and exactly one trailing "/";
// "" when it is not an absolute path (nothing is loaded then: the loader is
// only ever given absolute paths, never a name it would search for).
std::string AVFolderPath(const std::string& Folder);
// An engine's folder under the installation folder, as AVFolderPath.
std::string AVEngineFolder(const std::string& SubFolder);

// Loads an engine library by its path in the engine folder; a library
// missing from an existing folder is logged (a missing folder is silent).
bool AVLoadEngineLibrary(TLoadedLibrary& Library, const std::string& Folder, const std::string& Name);
// The library's API error for an entry point it lacks.
void AVLogMissingEntryPoint(const TLoadedLibrary& Library, const char* EntryPoint);
// Resolves the entry points {&pointer, "name"}; when one is missing it is
// logged and the library unloaded, and the result is False.
template <typename... F>
bool AVBindEntryPoints(TLoadedLibrary& Library, std::pair<F*, const char*>... EntryPoints) {
  const char* missing = nullptr;
  ((missing = missing ? missing : Library.Bind(*EntryPoints.first, EntryPoints.second) ? nullptr : EntryPoints.second),
   ...);
  if (!missing) return true;
  AVLogMissingEntryPoint(Library, missing);
  Library.Unload();
  return false;
}

// Little-endian numbers in the engines' records.
inline uint32_t AVLoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t AVLoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Reads at most MaxBytes of a file; "" when it cannot be read.
std::string AVReadFileHead(const std::string& FileName, size_t MaxBytes);

}  // namespace gs
