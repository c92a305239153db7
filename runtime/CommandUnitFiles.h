// File operations that keep the mailbox directory cache and the small-files
// cache in step with the disk, the path helpers every component uses, and
// the two process-wide folder sets: external mail folders and black holes.
// Paths are written with "/"; "\" in input is read as "/".
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemSyncObjects.h"

namespace gs {

bool CopyFileCached(const std::string& source, const std::string& destination, bool failIfExists, bool utf8,
                    bool viaTemp, bool notify);
bool CopyDirectoryCached(const std::string& source, const std::string& destination, const std::string& subPath,
                         bool recurse, bool move, bool skipExisting, std::string* errText, bool notify);
bool DeleteDirectoryCached(const std::string& folder, const std::string& mask, bool recurse, bool resetAttributes,
                           TDeleteDirCounters* counters);
bool DeleteFileCached(const std::string& path, bool utf8, bool notify);
bool DeleteFilesCached(const std::string& folder, const std::vector<std::string>& names, bool utf8);
bool MoveFileCached(const std::string& source, const std::string& destination, bool utf8, bool notify);
bool SaveStringToFileCached(const std::string& data, const std::string& fileName, bool deleteIfEmpty, bool append,
                            bool utf8, bool safeReplace);
// Creates the missing levels from the outside in, registering each.
bool EnsureDirectory(const std::string& folder, bool utf8);
bool FileSizeOrMissing(const std::string& path, int64_t& size, bool& missing);

void SplitPathLast(const std::string& path, std::string& parent, std::string& name);
std::string ParentDirectory(const std::string& path);
// Lexically resolved ("." and ".." applied, "\" read as "/", runs of "/"
// collapsed); false when ".." climbs above a relative path's start.
bool CanonicalPath(const std::string& path, std::string& out);
// Whether path is base or lies below it, compared by whole components after
// both are canonicalised; proper refuses equality.
bool PathIsBelow(const std::string& base, const std::string& path, bool proper);
bool IsPathAllowed(const std::string& path);
// "\\" becomes "/" under path styles 0 and 1 (style 0's "\\" is no delimiter
// here); other styles leave the path as it is.
std::string NormalizePathDelimiters(const std::string& path);
void NormalizePathDelimitersInPlace(std::string& path);
void NormalizePathDelimitersShort(std::string& path);
std::string ConfigFilePath(const std::string& name, const std::string& base, bool force);
std::string ConfigFilePathPair(const std::string& text);
std::string ConfigFilePathIn(const std::string& folder, const std::string& name);
// Whether a name stays below whatever folder it is joined to: not empty, not
// absolute, no ".." part and no control character.
bool IsConfinedName(const std::string& name);
// A configured file name (a member, organizer or rule file) as a path inside
// the configuration folder; "" for a name that IsConfinedName refuses.
std::string ConfinedConfigFilePath(const std::string& name);
// The folder ending in a delimiter (either kind counts; "" stays "").
std::string FolderWithDelimiter(const std::string& folder);
// The text's parts between separators (an empty text gives one empty part).
std::vector<std::string> SplitText(const std::string& text, char separator);

struct TExternalDirEntry {
  std::string Path;  // ends in "/"
  int32_t Id = 0;
};
using TExternalDirArray = std::vector<TExternalDirEntry>;

class TExternalDirectories {
public:
  // Holds the read side until UnlockData.
  const TExternalDirArray& GetLockedData();
  void UnlockData();
  // Runs edit on the entries under the write side (the directory cache
  // writes the root numbers it gives them).
  void EditEntries(const std::function<void(TExternalDirArray&)>& edit);
  // True when the list was replaced.
  bool LoadFromString(const std::string& text);
  bool LoadFromStringMindDirCache(const std::string& text);
  void Reset();

private:
  TExternalDirArray FExternalDirectories;
  TReadersWriterLock Lock;
};

class TBlackHoleCache {
public:
  bool Contains(const std::string& path, bool direct);
  bool LoadFromFile(const std::string& fileName);

private:
  std::mutex CS;
  std::unordered_set<std::string> Hash;
};

// Null outside unit start-up and shut-down.
TExternalDirectories* ExternalDirectories();
TBlackHoleCache* BlackHoleCache();
void CreateFolderSets();
void FreeFolderSets();

bool IsBlackHolePath(const std::string& path, bool direct);

}  // namespace gs
