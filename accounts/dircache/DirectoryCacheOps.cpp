// The disk level of the directory cache and the operations through which the
// rest of the server reports file changes and asks for folder totals.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "accounts/dircache/DirectoryCache.h"
#include "runtime/CommandUnit.h"

namespace gs {

namespace {

constexpr const char* kSizeFile = "size.dat";
constexpr const char* kSubdirsFile = "subdirs.dat";
constexpr const char* kStatsFromDB = "DB: Got directory stats for ";
constexpr const char* kStatsFromDisk = "Disk: Got directory stats for ";

// The file's bytes up to the cap; "" when it cannot be read.
std::string ReadCapped(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff length = in.tellg();
  if (length <= 0) return {};
  in.seekg(0);
  std::string data(std::min(static_cast<size_t>(length), kDiskFileMaxBytes), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// A value of "size.dat": blanks and control characters around it ignored,
// read up to its first character that is no part of a number. A value
// beyond what a counter holds is clamped to -max or max.
int64_t SizeValue(std::string_view field) {
  size_t first = 0, last = field.size();
  while (first < last && static_cast<unsigned char>(field[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(field[last - 1]) <= ' ') --last;
  field = field.substr(first, last - first);
  const bool negative = !field.empty() && field[0] == '-';
  if (!field.empty() && (field[0] == '-' || field[0] == '+')) field.remove_prefix(1);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') break;
    const int64_t digit = c - '0';
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

// A sub-folder name we can follow: a name of its own, not a way up or
// across (which would walk the same folders again, without end).
bool UsableFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The folder part of a full file path (with its delimiter) and the name.
void SplitFilePath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.find_last_of("/\\");
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

struct TDiskWalk {
  size_t Entries = 0;
};

void BuildFromDisk(TDirectoryNode& node, const std::string& folder, int32_t depth, TDiskWalk& walk) {
  std::vector<std::string> names;
  TDirectoryCache::ListSubfolders(folder, names);
  int64_t size = 0, count = 0;
  TDirectoryCache::ReadSizeFile(folder, size, count);
  node.ChildSize = 0;
  node.CHildCount = 0;
  // A folder named twice (also in another letter case: the tree keys
  // names without case) is one child and counts once.
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (!UsableFolderName(name) || depth >= kDiskTreeMaxDepth || walk.Entries >= kDiskTreeMaxEntries) continue;
    if (!seen.insert(LowerCaseAscii(name)).second) continue;
    ++walk.Entries;
    TDirectoryNode& child = node.AddPlain(name);
    BuildFromDisk(child, folder + name + "/", depth + 1, walk);
    node.ChildSize = SaturatedSum(node.ChildSize, SaturatedSum(child.OwnSize, child.ChildSize));
    node.CHildCount = SaturatedSum(node.CHildCount, SaturatedSum(child.OwnCount, child.CHildCount));
  }
  // Not clamped at 0: a stale "size.dat" shows as negative own counters
  // until a wave recounts the folder. Extreme ones stop at the largest
  // counter instead of overflowing.
  node.OwnSize = SaturatedSum(size, -node.ChildSize);
  node.OwnCount = SaturatedSum(count, -node.CHildCount);
  node.DetectWrapper(folder);
}

}  // namespace

// ---- disk level ---------------------------------------------------------------------------------

bool TDirectoryCache::ReadSizeFile(const std::string& folder, int64_t& size, int64_t& count) {
  const std::string data = ReadCapped(NormalizeCachePath(folder) + kSizeFile);
  const size_t lf = data.find('\n');
  size = SizeValue(std::string_view(data).substr(0, lf));
  if (lf == std::string::npos) {
    count = 0;
    return true;
  }
  const size_t lf2 = data.find('\n', lf + 1);
  count = SizeValue(std::string_view(data).substr(lf + 1, lf2 == std::string::npos ? std::string::npos : lf2 - lf - 1));
  return true;
}

bool TDirectoryCache::ReadSubdirsFile(const std::string& folder, std::vector<std::string>& list) {
  list.clear();
  const std::string data = ReadCapped(NormalizeCachePath(folder) + kSubdirsFile);
  size_t start = 0;
  while (start < data.size() && list.size() < kDiskTreeMaxEntries) {
    size_t end = data.find_first_of(std::string("\r\n\0", 3), start);
    if (end == std::string::npos) end = data.size();
    list.push_back(data.substr(start, end - start));
    // CR LF ends one line.
    if (end + 1 < data.size() && data[end] == '\r' && data[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return true;
}

void TDirectoryCache::ListSubfolders(const std::string& folder, std::vector<std::string>& list) {
  const std::string path = NormalizeCachePath(folder);
  std::error_code ec;
  int32_t rootId = kNoRootId;
  size_t rootLength = 0;
  if (FindRoot(path, rootId, rootLength) && std::filesystem::is_regular_file(path + kSubdirsFile, ec)) {
    std::vector<std::string> names;
    ReadSubdirsFile(path, names);
    list.insert(list.end(), names.begin(), names.end());
    return;
  }
  std::filesystem::directory_iterator it(path, ec), end;
  for (; !ec && it != end && list.size() < kDiskTreeMaxEntries; it.increment(ec)) {
    // A link is not followed: it could lead back up the tree.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    list.push_back(it->path().filename().string());
  }
}

bool TDirectoryCache::BuildTreeFromDisk(TDirectoryNode& node, const std::string& folder) {
  TDiskWalk walk;
  BuildFromDisk(node, NormalizeCachePath(folder), 0, walk);
  return true;
}

// ---- operations -------------------------------------------------------------------------------

bool TDirectoryCache::RunOperation(const std::function<bool()>& body) {
  if (!DBCacheInit(false)) return false;
  const bool entered = DBThreadSession(true);
  bool result = false;
  try {
    result = body();
  } catch (const std::exception&) {
    result = false;
  }
  if (entered) DBThreadSession(false);
  return result;
}

bool TDirectoryCache::GetDirectoryStats(const std::string& path, int64_t& storage, int64_t& messages,
                                        bool noSchedule) {
  storage = messages = 0;
  const std::string folder = NormalizeCachePath(path);
  const bool result = RunOperation([&] {
    if (FWriteCache) FWriteCache->FlushWriteCacheInControl();
    TDirectoryNode node(std::string{});
    if (GetDirectoryRow(folder, &node)) {
      storage = SaturatedSum(node.OwnSize, node.ChildSize);
      messages = SaturatedSum(node.OwnCount, node.CHildCount);
      DirectoryCacheLog(kStatsFromDB + folder, 1);
      return true;
    }
    ReadSizeFile(folder, storage, messages);
    DirectoryCacheLog(kStatsFromDisk + folder, 1);
    // The disk's totals hold until a wave has counted the folder.
    if (!noSchedule) ScheduleWave(folder);
    return true;
  });
  if (storage < 0) storage = 0;
  if (messages < 0) messages = 0;
  return result;
}

bool TDirectoryCache::AddFiles(const std::string& destPath, const std::vector<TDirCacheFileInfo>& files) {
  return RunOperation([&] { return DBFilesUpdateOperation(destPath, &files, "", dfoAdd, nullptr, true); });
}

bool TDirectoryCache::DeleteFiles(const std::string& path, const std::vector<TDirCacheFileInfo>& files) {
  return RunOperation([&] { return DBFilesUpdateOperation(path, &files, "", dfoRemove, nullptr, true); });
}

bool TDirectoryCache::AddFile(const std::string& destName, int64_t sizeAdd, bool replace) {
  // A replacement of the same size changes nothing.
  if (sizeAdd == 0 && replace) return true;
  std::string folder, name;
  SplitFilePath(destName, folder, name);
  return AddFiles(folder, {TDirCacheFileInfo{name, sizeAdd, replace, 0}});
}

bool TDirectoryCache::DeleteFile(const std::string& sourcePath, int64_t size) {
  std::string folder, name;
  SplitFilePath(sourcePath, folder, name);
  return DeleteFiles(folder, {TDirCacheFileInfo{name, size, false, 0}});
}

bool TDirectoryCache::MoveFile(const std::string& sourcePath, const std::string& destPath, int64_t size,
                               bool replace, int64_t origSize) {
  if (LowerCaseAscii(sourcePath) == LowerCaseAscii(destPath)) return true;
  std::string sourceFolder, name, destFolder, destName;
  SplitFilePath(sourcePath, sourceFolder, name);
  SplitFilePath(destPath, destFolder, destName);
  const std::vector<TDirCacheFileInfo> files = {{name, size, replace, origSize}};
  return RunOperation(
      [&] { return DBFilesUpdateOperation(sourceFolder, &files, destFolder, dfoMove, nullptr, true); });
}

bool TDirectoryCache::MoveFiles(const std::vector<std::string>& sourceFiles, const std::string& destPath,
                                const std::vector<TDirCacheFileInfo>& files) {
  if (sourceFiles.size() != files.size()) return false;
  const std::string destination = NormalizeCachePath(destPath);
  // One move per source folder; the folders of one key differ in case only.
  std::map<std::string, TActionRec> groups;
  for (size_t i = 0; i < sourceFiles.size(); ++i) {
    std::string folder, name;
    SplitFilePath(sourceFiles[i], folder, name);
    folder = NormalizeCachePath(folder);
    TActionRec& group = groups[LowerCaseAscii(folder)];
    group.Path = folder;
    group.SourceFiles.push_back({name, files[i].Size, false, 0});
  }
  return RunOperation([&] {
    bool result = true;
    for (const auto& [key, group] : groups)
      result = DBFilesUpdateOperation(group.Path, &group.SourceFiles, destination, dfoMove, nullptr, true) && result;
    return result;
  });
}

bool TDirectoryCache::AddFolderDelta(const std::string& path, int64_t size, int64_t count, bool own) {
  TDirectoryNode node(std::string{});
  node.OwnSize = size;
  node.OwnCount = count;
  const std::string folder = NormalizeCachePath(path);
  return RunOperation([&] { return DBFilesUpdateOperation(folder, nullptr, "", dfoFolderDelta, &node, own); });
}

}  // namespace gs
