#include "accounts/dircache/DirectoryCacheMemory.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Components/Lib/StringUnitText.h"
#include "accounts/dircache/DirectoryCacheCore.h"

namespace gs {

namespace {

std::atomic<TDirCacheClock> gClock{nullptr};

int64_t SystemNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The key of a path that is normalised already (only "/", "/"-ended, no
// "//", "." or ".." segments), lower-cased into buf; False for any other
// path (or one longer than buf), which takes the full normalisation. Eight
// bytes a step: a byte is refused when it is "\", a "/" after a "/", or a
// "." after a "/" or a ".".
bool FastKey(std::string_view path, char* buf, size_t capacity, size_t& length) {
  using dircachebytes::BytesEqualTo, dircachebytes::LoadWord;
  if (path.empty() || path.size() > capacity || path.back() != '/') return false;
  uint64_t refused = 0, slashBefore = 0, dotBefore = 0;
  for (size_t i = 0; i < path.size(); i += 8) {
    const size_t n = std::min<size_t>(8, path.size() - i);
    uint64_t w = LoadWord(path.data() + i, n, i);  // bytes past the end are 0, which nothing matches
    const uint64_t slash = BytesEqualTo(w, '/'), dot = BytesEqualTo(w, '.');
    const uint64_t slashPrev = (slash << 8) | slashBefore, dotPrev = (dot << 8) | dotBefore;
    refused |= BytesEqualTo(w, '\\') | (slash & slashPrev) | (dot & (slashPrev | dotPrev));
    slashBefore = slash >> 56;
    dotBefore = dot >> 56;
    w = LowerAsciiWord(w);
    std::memcpy(buf + i, &w, i + 8 <= capacity ? 8 : n);
  }
  if (refused) return false;
  length = path.size();
  return true;
}

// The parent folder of a "/"-ended path, with its "/"; "" above "/".
std::string_view ParentOf(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut + 1);
}

}  // namespace

int64_t DirCacheNowMs() {
  const TDirCacheClock clock = gClock.load(std::memory_order_relaxed);
  return clock ? clock() : SystemNowMs();
}

TDirCacheClock SetDirCacheClock(TDirCacheClock clock) { return gClock.exchange(clock); }

size_t TMemoryCache::TKeyHash::operator()(std::string_view s) const {
  return static_cast<size_t>(dircachebytes::PathHash(s));
}

TMemoryCache::TMemoryCache() : LastManagementTime(DirCacheNowMs()) {}

TMemoryCache::~TMemoryCache() { PurgeItems(true); }

std::string TMemoryCache::Key(const std::string& fullPath) {
  std::string key = NormalizeCachePath(fullPath);
  for (char& c : key) c = LowerAscii(c);
  return key;
}

void TMemoryCache::ReleaseAll(std::vector<TDirectoryTree*>& trees) {
  for (TDirectoryTree*& tree : trees) TDirectoryCache::ReleaseDirectoryTree(tree);
  trees.clear();
}

TMemoryCache::THash::iterator TMemoryCache::Drop(THash::iterator it, std::vector<TDirectoryTree*>& released) {
  --KeyLengths[it->first.size()];
  released.push_back(it->second.DirTree);
  return Hash.erase(it);
}

void TMemoryCache::PurgeLocked(bool all, int64_t now, std::vector<TDirectoryTree*>& released) {
  for (auto it = Hash.begin(); it != Hash.end();) {
    if (all || !it->second.IsValid(now)) {
      it = Drop(it, released);
    } else {
      ++it;
    }
  }
  LastManagementTime = now;
}

void TMemoryCache::PurgeIfDue(int64_t now, std::vector<TDirectoryTree*>& released) {
  if (now - LastManagementTime > kMemoryCacheLifetimeMs) PurgeLocked(false, now, released);
}

TDirectoryTreeRef TMemoryCache::GetItem(const std::string& fullPath) {
  const std::string key = Key(fullPath);
  const int64_t now = DirCacheNowMs();
  std::vector<TDirectoryTree*> released;
  TDirectoryTree* found = nullptr;
  try {
    std::lock_guard<std::mutex> guard(CS);
    PurgeIfDue(now, released);
    auto it = Hash.find(key);
    if (it != Hash.end()) {
      if (it->second.IsValid(now)) {
        found = it->second.DirTree;
        TDirectoryCache::RetainDirectoryTree(found);
      } else {
        Drop(it, released);
      }
    }
  } catch (const std::exception&) {
    // Out of memory while purging: the lookup answers nothing.
  }
  ReleaseAll(released);
  return TDirectoryTreeRef(found);
}

void TMemoryCache::SetItem(const std::string& fullPath, TDirectoryTree* dirTree) {
  if (!dirTree) return;
  std::string key = Key(fullPath);
  TDirectoryCache::RetainDirectoryTree(dirTree);
  TDirectoryTree* old = nullptr;
  try {
    std::lock_guard<std::mutex> guard(CS);
    const size_t length = key.size();
    if (KeyLengths.size() <= length) KeyLengths.resize(length + 1);
    auto [it, added] = Hash.try_emplace(std::move(key));
    if (added) ++KeyLengths[length];
    TMemoryCacheItem& item = it->second;
    old = item.DirTree;
    item.DirTree = dirTree;
    item.TimeStamp = DirCacheNowMs();
  } catch (const std::exception&) {
    // Not stored: the reference taken for it goes back.
    old = dirTree;
  }
  TDirectoryCache::ReleaseDirectoryTree(old);
}

void TMemoryCache::Invalidate(const std::string& fullPath) {
  const std::string key = Key(fullPath);
  std::vector<TDirectoryTree*> released;
  {
    std::lock_guard<std::mutex> guard(CS);
    for (std::string_view p = key; !p.empty(); p = ParentOf(p)) {
      auto it = Hash.find(p);
      if (it != Hash.end()) Drop(it, released);
    }
  }
  ReleaseAll(released);
}

bool TMemoryCache::GetFolderInfo(const std::string& fullPath, bool& folderExists, int32_t& folderFlags,
                                 bool& hasSubfolders) {
  // A normalised path is only lower-cased, on the stack.
  char buffer[512];
  size_t length = 0;
  std::string slow;
  std::string_view key;
  if (FastKey(fullPath, buffer, sizeof(buffer), length)) {
    key = std::string_view(buffer, length);
  } else {
    slow = Key(fullPath);
    key = slow;
  }
  int32_t rootId = kNoRootId;
  size_t rootLength = 0;
  if (!TDirectoryCache::FindRoot(key, rootId, rootLength)) return false;
  const int64_t now = DirCacheNowMs();
  std::vector<TDirectoryTree*> released;
  bool answered = false;
  try {
    std::lock_guard<std::mutex> guard(CS);
    PurgeIfDue(now, released);
    // From the folder up to its root: the nearest stored tree answers. The
    // entries' references keep the trees alive while CS is held. The
    // ancestors are the key's "/"-ended prefixes, and only lengths that some
    // entry has are looked up, so the walk starts at the longest one.
    const size_t longest = std::min(key.size(), KeyLengths.empty() ? 0 : KeyLengths.size() - 1);
    for (size_t length = longest; length > 0 && length >= rootLength; --length) {
      if (!HasKeyOfLength(length) || (length < key.size() && key[length - 1] != '/')) continue;
      const std::string_view p = key.substr(0, length);
      auto it = Hash.find(p);
      if (it == Hash.end()) continue;
      if (!it->second.IsValid(now)) {
        Drop(it, released);
        continue;
      }
      const TDirectoryTree& tree = *it->second.DirTree;
      const std::string_view rel = key.substr(p.size());
      // The tree's own folder answers only under its own name.
      const std::string_view dirName = rel.empty() && key.size() > rootLength ? LastPathName(key) : std::string_view();
      bool inTree = rel.empty() ? dirName.size() == tree.BaseNode->Name.size() : true;
      for (size_t i = 0; rel.empty() && inTree && i < dirName.size(); ++i)
        inTree = dirName[i] == LowerAscii(tree.BaseNode->Name[i]);
      int32_t flags = 0;
      bool subfolders = false;
      folderExists = inTree && tree.FolderInfo(rel, flags, subfolders);
      folderFlags = folderExists ? flags : 0;
      hasSubfolders = folderExists && subfolders;
      answered = true;
      break;
    }
  } catch (const std::exception&) {
    answered = false;
  }
  ReleaseAll(released);
  return answered;
}

void TMemoryCache::PurgeItems(bool all) {
  std::vector<TDirectoryTree*> released;
  {
    std::lock_guard<std::mutex> guard(CS);
    PurgeLocked(all, DirCacheNowMs(), released);
  }
  ReleaseAll(released);
}

size_t TMemoryCache::Count() {
  std::lock_guard<std::mutex> guard(CS);
  return Hash.size();
}

}  // namespace gs
