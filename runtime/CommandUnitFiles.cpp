/*
 * Pairs file-system changes with upkeep of the in-memory caches, and holds the path rules that
 * decide which folders those caches cover. The copy, move, delete and save wrappers share one
 * order: read the old size, change the disk, and only after success tell the directory cache, so a
 * failed operation leaves its sums alone. Either cache may be absent, so its pointer is tested
 * before use. The path helpers work on text alone, and the external directories and black-hole
 * folders they consult live in two global sets that exist between CreateFolderSets and
 * FreeFolderSets.
 */
#include "runtime/CommandUnitFiles.h"

#include <sys/stat.h>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "Components/Lib/ServerSettings.h"
#include "platform/PathLayer.h"

namespace gs {

namespace {

constexpr size_t kShortStringMax = 255;
// Must stay lower-case with "/" delimiters, because IsBlackHolePath searches for it in a path
// already converted to that form.
constexpr const char* kWebmailUploadPart = "/~webmail/~upload";

// Both pointers are null outside the span between CreateFolderSets and FreeFolderSets, and no lock
// guards the pointers themselves.
TExternalDirectories* gExternalDirectories = nullptr;
TBlackHoleCache* gBlackHoleCache = nullptr;

std::string Slashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// Folder form: "/" delimiters, runs collapsed, one trailing "/".
std::string FolderPath(const std::string& path) {
  // An empty path comes out as "/", while "a\b//c" becomes "a/b/c/".
  std::string out;
  for (char c : Slashes(path)) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

// The path up to its last delimiter, without it.
std::string FolderOf(const std::string& path) {
  const size_t last = path.find_last_of("/\\");
  return last == std::string::npos ? std::string() : path.substr(0, last);
}

// Turns an exception into -1, so that 0 still means a file that exists and is empty.
int64_t SizeOrMinusOne(const std::string& path, bool utf8) {
  try {
    return FileSizeByName(path, utf8);
  } catch (...) {
    return -1;
  }
}

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return stat(Slashes(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MailPathSet() { return !ServerSettings().MailPath.empty(); }

void DropSmallFilesTree(const std::string& folder) {
  if (ISmallFilesCache* cache = SmallFilesCache()) cache->DropTree(folder);
}

// Recurses to the parent first, so folders are made, and entered in the directory cache, from the
// top down. It stops at a folder that exists or a name of two characters or fewer. Creation
// failures are not reported here; EnsureDirectory looks again afterwards.
void CreateDirectoryTree(std::string folder, bool utf8) {
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  if (folder.size() <= 2 || DirectoryExistsUtf8(folder, utf8)) return;
  const size_t last = folder.find_last_of("/\\");
  if (last != std::string::npos && last + 1 != folder.size()) CreateDirectoryTree(folder.substr(0, last + 1), utf8);
  CreateDirUtf8(folder, utf8);
  if (IDirectoryCache* cache = DirectoryCache()) cache->AddDirectory(folder, 0);
}

// Cuts by bytes, not characters, to at most 255.
std::string ShortString(std::string s) {
  if (s.size() > kShortStringMax) s.resize(kShortStringMax);
  return s;
}

// A colon anywhere in the name makes it absolute, not just one after a drive letter.
bool IsAbsoluteName(const std::string& name) {
  return !name.empty() && (name.front() == '/' || name.front() == '\\' || name.find(':') != std::string::npos);
}

}  // namespace

bool CopyFileCached(const std::string& source, const std::string& destination, bool failIfExists, bool utf8,
                    bool viaTemp, bool notify) {
  int64_t old = -1;
  // The old size must be read before the copy overwrites it. With failIfExists a successful copy
  // means there was no earlier file, so -1 stands.
  if (!failIfExists && IsPathAllowed(FolderOf(destination))) old = SizeOrMinusOne(destination, utf8);
  if (!CopyFileUtf8(source, destination, failIfExists, utf8, viaTemp)) return false;
  if (!MailPathSet()) return true;
  IDirectoryCache* cache = DirectoryCache();
  if (!cache) return true;
  const int64_t now = SizeOrMinusOne(destination, utf8);
  // A new file is entered with its full size, a replaced one with the difference: 100 bytes
  // overwritten by 150 passes 50 and true.
  if (old < 0) {
    cache->AddFile(destination, now, false);
  } else {
    cache->AddFile(destination, now - old, true);
  }
  if (notify) cache->QueueIMAPUpdate(destination, true);
  return true;
}

bool CopyDirectoryCached(const std::string& source, const std::string& destination, const std::string& subPath,
                         bool recurse, bool move, bool skipExisting, std::string* errText, bool notify) {
  if (!CopyDirRec(source, destination, subPath, recurse, move, false, errText, skipExisting)) return false;
  if (!MailPathSet()) return true;
  IDirectoryCache* cache = DirectoryCache();
  // Here source and subPath are joined as they stand, so any delimiter between them must come from
  // the caller.
  if (cache && IsPathAllowed(destination)) cache->CopyDirectory(source + subPath, destination, recurse, move);
  if (move) DropSmallFilesTree(source + subPath);
  if (cache && notify) cache->QueueIMAPUpdateTree(destination, recurse, true);
  return true;
}

bool DeleteDirectoryCached(const std::string& folder, const std::string& mask, bool recurse, bool resetAttributes,
                           TDeleteDirCounters* counters) {
  if (!DeleteDirRec(folder, mask, recurse, false, false, false, resetAttributes, counters)) return false;
  if (!MailPathSet()) return true;
  IDirectoryCache* cache = DirectoryCache();
  // The parent is tested, not the folder: a root such as the mail path itself passes only if its
  // parent lies within some allowed root.
  if (cache && IsPathAllowed(ParentDirectory(folder))) cache->DeleteDirectory(folder);
  DropSmallFilesTree(folder);
  return true;
}

bool DeleteFileCached(const std::string& path, bool utf8, bool notify) {
  // Read before the delete, since afterwards there is nothing to measure. An unreadable size
  // counts as 0, so the cache is never handed a negative one.
  const int64_t size = std::max<int64_t>(SizeOrMinusOne(path, false), 0);
  if (!DeleteFileUtf8(path, utf8)) return false;
  if (!MailPathSet()) return true;
  if (IDirectoryCache* cache = DirectoryCache()) {
    cache->DeleteFile(path, size);
    if (notify) cache->QueueIMAPUpdate(path, true);
  }
  return true;
}

// Names are appended directly to the folder, which must therefore end in a delimiter. One failure
// does not stop the loop: the remaining names are still tried, and the result is false.
bool DeleteFilesCached(const std::string& folder, const std::vector<std::string>& names, bool utf8) {
  std::vector<TDirCacheFileInfo> deleted;
  bool ok = true;
  for (const std::string& name : names) {
    const int64_t size = std::max<int64_t>(SizeOrMinusOne(folder + name, utf8), 0);
    if (DeleteFileUtf8(folder + name, utf8)) {
      deleted.push_back({name, size, false, 0});
    } else {
      ok = false;
    }
  }
  if (ok && MailPathSet()) {
    if (IDirectoryCache* cache = DirectoryCache()) cache->DeleteFiles(folder, deleted);
  }
  return ok;
}

bool MoveFileCached(const std::string& source, const std::string& destination, bool utf8, bool notify) {
  const int64_t old = SizeOrMinusOne(destination, utf8);
  if (!MoveFileUtf8(source, destination, utf8)) return false;
  if (!MailPathSet()) return true;
  IDirectoryCache* cache = DirectoryCache();
  ISmallFilesCache* small = SmallFilesCache();
  // Asked after the move, when the destination shows whether a file or a whole folder was moved. A
  // folder is handed over as a recursive moving copy, and the small-files cache is dropped for
  // both trees.
  if (IsDirectory(destination)) {
    if (cache) cache->CopyDirectory(source, destination, true, true);
    DropSmallFilesTree(source);
    DropSmallFilesTree(destination);
    return true;
  }
  if (cache) {
    // Passes the new size, whether a file was replaced, and that file's size or 0, so the cache
    // can settle both ends in one call.
    cache->MoveFile(source, destination, SizeOrMinusOne(destination, utf8), old >= 0, old >= 0 ? old : 0);
    if (notify) {
      cache->QueueIMAPUpdate(destination, true);
      cache->QueueIMAPUpdate(source, true);
    }
  }
  if (small) {
    // Both names go stale: the destination has new content and the source is gone.
    small->DropFile(destination);
    small->DropFile(source);
  }
  return true;
}

bool SaveStringToFileCached(const std::string& data, const std::string& fileName, bool deleteIfEmpty, bool append,
                            bool utf8, bool safeReplace) {
  const int64_t old = SizeOrMinusOne(fileName, utf8);
  // The parent folder is made first, so that saving into a new folder works; a failure here shows
  // up in the save itself.
  EnsureDirectory(FolderOf(fileName), false);
  if (!SaveStringToFile(data, fileName, deleteIfEmpty, append, utf8, safeReplace)) return false;
  if (IDirectoryCache* cache = DirectoryCache()) {
    const auto length = static_cast<int64_t>(data.size());
    if (old < 0) {
      cache->AddFile(fileName, length, false);
    } else {
      // Over an old file of 100 bytes, 30 bytes of data count as +30 when appended and as -70 when
      // they replace it.
      cache->AddFile(fileName, append ? length : length - old, true);
    }
  }
  return true;
}

// The second existence test supplies the result, because CreateDirectoryTree returns nothing. It
// also gives true if someone else made the folder in the meantime.
bool EnsureDirectory(const std::string& folder, bool utf8) {
  if (DirectoryExistsUtf8(folder, utf8)) return true;
  CreateDirectoryTree(folder, utf8);
  return DirectoryExistsUtf8(folder, utf8);
}

// The return value is true in either case; callers tell a missing file from an empty one by the
// missing flag, as size is 0 for both.
bool FileSizeOrMissing(const std::string& path, int64_t& size, bool& missing) {
  const int64_t found = SizeOrMinusOne(path, false);
  missing = found < 0;
  size = missing ? 0 : found;
  return true;
}

// One trailing delimiter is ignored and the parent keeps its own: "/a/b/" gives "/a/" and "b". A
// name without a delimiter has an empty parent.
void SplitPathLast(const std::string& path, std::string& parent, std::string& name) {
  std::string p = path;
  if (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const size_t last = p.find_last_of("/\\");
  if (last == std::string::npos) {
    parent.clear();
    name = p;
  } else {
    parent = p.substr(0, last + 1);
    name = p.substr(last + 1);
  }
}

std::string ParentDirectory(const std::string& path) {
  std::string parent, name;
  SplitPathLast(path, parent, name);
  return parent;
}

// Resolves "." and ".." in the text without asking the disk, so links are not followed.
// "/a/./b/../c/" becomes "/a/c", without a trailing delimiter. At the root of an absolute path
// ".." is dropped; a relative path that climbs above its start is refused.
bool CanonicalPath(const std::string& path, std::string& out) {
  const std::string p = Slashes(path);
  const bool absolute = !p.empty() && p.front() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string part = p.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (!absolute) {
        return false;
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return true;
}

// Compares canonical forms with case kept. With proper set, the base itself does not count as
// below. An absolute path never matches a relative one, and an empty base matches nothing, so an
// unset root admits no path.
bool PathIsBelow(const std::string& base, const std::string& path, bool proper) {
  if (base.empty() || path.empty()) return false;
  std::string b, p;
  if (!CanonicalPath(base, b) || !CanonicalPath(path, p)) return false;
  if (b.empty() || (b.front() == '/') != (p.front() == '/')) return false;
  if (p == b) return !proper;
  // The closing "/" keeps "/mailbox" from passing as below "/mail". The root "/" already has it.
  const std::string prefix = b.back() == '/' ? b : b + "/";
  return p.compare(0, prefix.size(), prefix) == 0;
}

// Allowed are the mail path, the archive path when archiving is on, and the external directories,
// each including the root folder itself.
bool IsPathAllowed(const std::string& path) {
  if (path.empty()) return false;
  const TServerSettings& settings = ServerSettings();
  if (PathIsBelow(settings.MailPath, path, false)) return true;
  if (settings.ArchiveEnabled && PathIsBelow(ArchivePath(), path, false)) return true;
  TExternalDirectories* external = ExternalDirectories();
  if (!external) return false;
  bool allowed = false;
  const TExternalDirArray& entries = external->GetLockedData();
  for (const TExternalDirEntry& entry : entries) {
    if (PathIsBelow(entry.Path, path, false)) {
      // Leaves the loop instead of returning, so that the reader lock is released below.
      allowed = true;
      break;
    }
  }
  external->UnlockData();
  return allowed;
}

std::string NormalizePathDelimiters(const std::string& path) {
  std::string out = path;
  NormalizePathDelimitersInPlace(out);
  return out;
}

// Path style 0 (the record's default) asks for "\\" delimiters, which on this
// system would become part of a name: both styles write "/" here.
void NormalizePathDelimitersInPlace(std::string& path) {
  // Styles above 1 leave the path untouched.
  if (ServerSettings().PathStyle > 1) return;
  ReplaceEachByte(path, '\\', '/');
}

void NormalizePathDelimitersShort(std::string& path) { NormalizePathDelimitersInPlace(path); }

// An empty name gives an empty result, or the bare base folder with force. An absolute name
// ignores the base. The base is joined without adding a delimiter, so it must bring its own.
std::string ConfigFilePath(const std::string& name, const std::string& base, bool force) {
  if (name.empty() && !force) return std::string();
  const std::string normalised = NormalizePathDelimiters(name);
  if (IsAbsoluteName(normalised)) return ShortString(normalised);
  return ShortString((base.empty() ? ConfigPath() : base) + normalised);
}

// Accepts relative names that have no ".." part and no control characters. Only a whole part
// counts: "a/../b" is refused, "a..b" passes.
bool IsConfinedName(const std::string& name) {
  if (name.empty() || IsAbsoluteName(name)) return false;
  size_t start = 0;
  // Runs one step past the end so that the last part is checked like those before a delimiter.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7F)) return false;
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (name.compare(start, i - start, "..") == 0) return false;
      start = i + 1;
    }
  }
  return true;
}

std::string ConfinedConfigFilePath(const std::string& name) {
  return IsConfinedName(name) ? ConfigFilePath(name, std::string(), false) : std::string();
}

// Resolves the first two ";"-separated names and drops any further ones. The ";" is written even
// when the second name is absent, and the 255-byte limit applies again to the joined text.
std::string ConfigFilePathPair(const std::string& text) {
  const size_t semi = text.find(';');
  const std::string first = text.substr(0, semi);
  std::string second;
  if (semi != std::string::npos) second = text.substr(semi + 1, text.find(';', semi + 1) - semi - 1);
  return ShortString(ConfigFilePath(first, "", false) + ";" + ConfigFilePath(second, "", false));
}

// A relative folder still ends up below the configuration path, since the joined name goes through
// ConfigFilePath. An absolute name is returned with its delimiters unchanged.
std::string ConfigFilePathIn(const std::string& folder, const std::string& name) {
  if (IsAbsoluteName(name)) return ShortString(name);
  return ConfigFilePath(folder + name, "", false);
}

// An empty folder stays empty; adding "/" would turn a relative name joined to it into one at the
// root.
std::string FolderWithDelimiter(const std::string& folder) {
  return folder.empty() || folder.back() == '/' || folder.back() == '\\' ? folder : folder + "/";
}

// Keeps empty parts, so the result has one part more than there are separators: "a;;b" gives
// three, and an empty text gives one empty part.
std::vector<std::string> SplitText(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// ---- external directories ---------------------------------------------------

const TExternalDirArray& TExternalDirectories::GetLockedData() {
  Lock.ReaderEnter();
  return FExternalDirectories;
}

void TExternalDirectories::UnlockData() { Lock.ReaderLeave(); }

// Returns true only when the list was replaced. The reader lock is left before the writer lock is
// taken, and the new list is built between the two so readers are not held up.
bool TExternalDirectories::LoadFromString(const std::string& text) {
  const std::vector<std::string> lines = SplitText(text, '\n');
  bool differs = false;
  Lock.ReaderEnter();
  differs = lines.size() != FExternalDirectories.size();
  for (size_t i = 0; !differs && i < lines.size(); ++i) {
    differs = LowerCaseAscii(lines[i]) != LowerCaseAscii(FExternalDirectories[i].Path);
  }
  Lock.ReaderLeave();
  if (!differs) return false;
  TExternalDirArray rebuilt;
  for (const std::string& line : lines) {
    const std::string trimmed = TrimRight(line);
    if (Trim(trimmed).empty()) continue;
    rebuilt.push_back({FolderPath(trimmed), 0});
  }
  Lock.WriterEnter();
  // After the swap the old entries sit in the local variable and are freed once the lock has been
  // released.
  FExternalDirectories.swap(rebuilt);
  Lock.WriterLeave();
  return true;
}

// The callback runs under the writer lock, so it should be brief and work on the array it is
// given. An exception from it releases the lock and is passed on; changes made before it remain.
void TExternalDirectories::EditEntries(const std::function<void(TExternalDirArray&)>& edit) {
  Lock.WriterEnter();
  try {
    edit(FExternalDirectories);
  } catch (...) {
    Lock.WriterLeave();
    throw;
  }
  Lock.WriterLeave();
}

bool TExternalDirectories::LoadFromStringMindDirCache(const std::string& text) {
  if (!LoadFromString(text)) return false;
  // Which folders IsPathAllowed admits depends on this list, so the cache is initialised again,
  // but only if the list changed.
  if (IDirectoryCache* cache = DirectoryCache()) cache->DBCacheInit(true);
  return true;
}

void TExternalDirectories::Reset() {
  Lock.WriterEnter();
  FExternalDirectories.clear();
  Lock.WriterLeave();
}

// ---- black holes ------------------------------------------------------------

bool TBlackHoleCache::Contains(const std::string& path, bool direct) {
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(CS);
    // With no folders listed, the walk up the parents is skipped altogether.
    if (Hash.empty()) return false;
    found = Hash.count(LowerCaseAscii(path)) > 0;
  }
  // The guard's block has ended by here, which matters because the call below locks the same
  // non-recursive mutex again.
  if (found || direct) return found;
  const std::string mailPath = ServerSettings().MailPath;
  // Ends the climb: each step tries the parent, and the mail path is the last folder looked up, as
  // it is not properly below itself.
  if (!PathIsBelow(mailPath, path, true)) return false;
  return Contains(FolderPath(ParentDirectory(path)), false);
}

bool TBlackHoleCache::LoadFromFile(const std::string& fileName) {
  // The file is read before the lock is taken, so lookups do not wait for the disk.
  const std::string text = LoadFileToString(fileName, false, false, false);
  std::lock_guard<std::mutex> guard(CS);
  Hash.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    const std::string line = DequoteStr(LowerCaseAscii(Trim(text.substr(start, lf - start))));
    // Stored lower-case and in folder form, the same shape in which Contains looks paths up.
    if (!line.empty()) Hash.insert(FolderPath(line));
    start = lf + 1;
  }
  return true;
}

TExternalDirectories* ExternalDirectories() { return gExternalDirectories; }
TBlackHoleCache* BlackHoleCache() { return gBlackHoleCache; }

// Calling it again keeps the sets that already exist.
void CreateFolderSets() {
  if (!gBlackHoleCache) gBlackHoleCache = new TBlackHoleCache;
  if (!gExternalDirectories) gExternalDirectories = new TExternalDirectories;
}

// The pointers are cleared so that IsPathAllowed and IsBlackHolePath find null and go on without
// the sets, and so that a second call does no harm.
void FreeFolderSets() {
  delete gExternalDirectories;
  gExternalDirectories = nullptr;
  delete gBlackHoleCache;
  gBlackHoleCache = nullptr;
}

// A path containing the webmail upload part counts whatever the loaded list says. Otherwise the
// list decides; direct limits the lookup to the folder itself, without its parents.
bool IsBlackHolePath(const std::string& path, bool direct) {
  if (LowerCaseAscii(Slashes(path)).find(kWebmailUploadPart) != std::string::npos) return true;
  TBlackHoleCache* cache = BlackHoleCache();
  return cache && cache->Contains(FolderPath(path), direct);
}

}  // namespace gs
