// The memory level of the mailbox directory cache: trees of recently asked
// folders, kept for one minute and shared with their callers through the
// trees' reference counts (never copied).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts/dircache/DirectoryCacheTree.h"

namespace gs {

// How long a stored tree answers.
inline constexpr int64_t kMemoryCacheLifetimeMs = 60 * 1000;

// The directory cache's clock: monotonic milliseconds. A coarse clock does:
// what it times is counted in minutes.
using TDirCacheClock = int64_t (*)();
int64_t DirCacheNowMs();
// Replaces the clock (nullptr: the system's); gives the one before.
TDirCacheClock SetDirCacheClock(TDirCacheClock clock);

struct TMemoryCacheItem {
  TDirectoryTree* DirTree = nullptr;  // one reference held by the item
  int64_t TimeStamp = 0;              // DirCacheNowMs() when stored

  // Younger than the lifetime (an item exactly one lifetime old is expired).
  bool IsValid(int64_t now) const { return TimeStamp > now - kMemoryCacheLifetimeMs; }
};

class TMemoryCache {
public:
  TMemoryCache();
  // Gives back every stored tree.
  ~TMemoryCache();
  TMemoryCache(const TMemoryCache&) = delete;
  TMemoryCache& operator=(const TMemoryCache&) = delete;

  // The key of a folder: its normalised full path, ASCII-lower-cased.
  static std::string Key(const std::string& fullPath);

  // The stored tree of exactly that folder, with a reference for the
  // caller; empty when none or expired (an expired one is dropped). Drops
  // every expired entry first when the last purge is a lifetime ago.
  TDirectoryTreeRef GetItem(const std::string& fullPath);
  // Stores the tree under the folder (replacing what was there); the cache
  // takes a reference of its own.
  void SetItem(const std::string& fullPath, TDirectoryTree* dirTree);
  // Drops the entries of the folder and of every ancestor up to "/"; those
  // of folders below it stay.
  void Invalidate(const std::string& fullPath);
  // Answers from the tree of the folder or of its nearest stored ancestor
  // below its root: whether the folder is in that tree, its flags and
  // whether it has sub-folders (0 and false when not in the tree). False,
  // outputs untouched, when no stored tree answers or the folder lies under
  // no root.
  bool GetFolderInfo(const std::string& fullPath, bool& folderExists, int32_t& folderFlags, bool& hasSubfolders);
  // Drops the expired entries, or every entry when all is set.
  void PurgeItems(bool all);
  size_t Count();

private:
  // Keys are looked up by string_view, with the cache's own path hash.
  struct TKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
  };
  using THash = std::unordered_map<std::string, TMemoryCacheItem, TKeyHash, std::equal_to<>>;
  // Under CS: the purge of GetItem, at most once a lifetime.
  void PurgeIfDue(int64_t now, std::vector<TDirectoryTree*>& released);
  void PurgeLocked(bool all, int64_t now, std::vector<TDirectoryTree*>& released);
  // Trees are given back outside CS: freeing a large one takes a while.
  static void ReleaseAll(std::vector<TDirectoryTree*>& trees);
  // Under CS: an entry removed from Hash (its tree goes to released).
  THash::iterator Drop(THash::iterator it, std::vector<TDirectoryTree*>& released);
  bool HasKeyOfLength(size_t length) const { return length < KeyLengths.size() && KeyLengths[length] > 0; }

  std::mutex CS;
  THash Hash;
  // How many keys of each length Hash holds: the walk up from a folder
  // looks up only the ancestors that some entry could be.
  std::vector<uint32_t> KeyLengths;
  int64_t LastManagementTime;
};

}  // namespace gs
