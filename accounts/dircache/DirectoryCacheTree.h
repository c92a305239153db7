// The shapes every level of the mailbox directory cache exchanges: a folder
// node with its counters, a reference-counted tree of nodes and the path
// rules between full folder paths and the relative forms the rows store.
//
// Path forms. A full folder path is absolute, written with "/" ("\" in input
// reads as "/") and ends with "/". Below a root a folder is named by its root
// id, its BasePath (the parent's path relative to the root) and its DirName.
// The relative forms - BasePath, search paths and the RelPath of the tree
// walks - are written with "\" and end with "\" (an empty BasePath or search
// path stands for the root folder): they are what the database rows and the
// write-cache keys hold, so databases stay readable by every process and "]",
// the byte after "\", closes the range of a subtree.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gs {

// Root ids: 0 lies under no root (never stored), 1 the mail root, 2 the
// archive root, external directories 11 and above.
inline constexpr int32_t kNoRootId = 0;
inline constexpr int32_t kMailRootId = 1;
inline constexpr int32_t kArchiveRootId = 2;
// New external directories are numbered on from the highest id in use,
// counting from at least this one.
inline constexpr int32_t kLastReservedRootId = 10;
inline constexpr const char* kMailRootLabel = "Mail Dir";
inline constexpr const char* kArchiveRootLabel = "Archive Dir";

// TDirectoryNode::FolderFlags bits; callers of AddDirectory may store more.
inline constexpr int32_t kFolderWrapperKnown = 1;
inline constexpr int32_t kFolderIsWrapper = 2;

// The full folder path with "\" read as "/", a trailing "/" and runs of "/"
// collapsed (a leading pair is kept); "." and ".." segments are resolved
// lexically. An empty path stays empty.
std::string NormalizeCachePath(const std::string& path);
// A stored folder name with as many trailing blanks as the search path has
// before its final "\" (databases may drop them from the name column).
void AlignTrailingSpaces(const std::string& searchPath, std::string& name);
// An empty stored folder name becomes the last name of the search path.
void FillMissingDirName(const std::string& searchPath, std::string& name);
// The last name of a relative or full path, with or without its trailing
// delimiter ("" for "" and for a root).
std::string_view LastPathName(std::string_view path);

// Whether the folder holds the IMAP store's wrapper marker. Served by the
// IMAP store at its start-up; unserved, wrapper states stay unknown.
using TWrapperFolderTest = bool (*)(const std::string& fullPath);
TWrapperFolderTest SetWrapperFolderTest(TWrapperFolderTest test);

// One folder of a tree: its own counters (the files directly in it), its
// children's counters (every folder below it) and its sub-folders, keyed by
// their ASCII-lower-cased names. A node owns its children.
class TDirectoryNode {
public:
  // Looked up by string_view too, so a walk along a path copies no names.
  // Not noexcept: so the tables keep each key's hash instead of hashing the
  // keys again while they walk a bucket.
  struct TNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TSubDirs = std::unordered_map<std::string, std::unique_ptr<TDirectoryNode>, TNameHash, std::equal_to<>>;

  // A relative name is taken as it is; an absolute path gives the name of
  // its folder (empty for a root folder).
  explicit TDirectoryNode(const std::string& dirName);
  TDirectoryNode(const TDirectoryNode&) = delete;
  TDirectoryNode& operator=(const TDirectoryNode&) = delete;

  // The search path of a folder: lower-cased BasePath + DirName + "\", or
  // lower-cased BasePath alone when DirName is empty.
  static std::string ComposePath(const std::string& basePath, const std::string& dirName);

  // The counters and flags of a stored row; the node becomes Real.
  void AssignRow(int64_t ownSize, int64_t ownCount, int64_t childSize, int64_t childCount, int32_t folderFlags);
  // The child of that name (any letter case), or nullptr.
  TDirectoryNode* FindChild(std::string_view name) const;
  bool NodeExist(const std::string& dirName) const { return FindChild(dirName) != nullptr; }
  // The child of that name, made with zero counters when missing.
  TDirectoryNode& AddPlain(const std::string& dirName);
  // Walks RelPath (the names down to the target, each followed by "\"; the
  // last step looks the target up by dirName), making missing folders on
  // the way. A target made here gets Real, the counters and the flags; one
  // that existed keeps its values. False when RelPath holds no "\".
  bool Add(const std::string& relPath, const std::string& dirName, int64_t ownSize, int64_t ownCount,
           int64_t childSize, int64_t childCount, int32_t folderFlags);
  // The node at RelPath (last step by dirName); ".\" with "." is the node
  // itself. nullptr when a step is missing or RelPath holds no "\".
  TDirectoryNode* GetChildNode(const std::string& relPath, const std::string& dirName) const;
  bool HasSubdirs() const { return !SubDirs.empty(); }
  // Marks the wrapper state as known, and the folder as a wrapper when the
  // IMAP store says so; nothing without that service.
  void DetectWrapper(const std::string& fullPath);
  // A copy of the name, marks and counters, without children.
  std::unique_ptr<TDirectoryNode> Duplicate() const;
  // The search path of this node below relPath and, after CR LF, those of
  // its children, depth first (children in no fixed order).
  std::string ConvertToString(const std::string& relPath) const;

  std::string Name;         // letter case as on disk
  bool Flag = false;        // a mark for code that walks a tree
  bool Real = false;        // the counters come from a stored row
  int32_t FolderFlags = 0;  // kFolderWrapperKnown, kFolderIsWrapper, ...
  int64_t OwnSize = 0, OwnCount = 0;
  int64_t ChildSize = 0, CHildCount = 0;
  TSubDirs SubDirs;

private:
  // The first name of relPath and the rest after its "\"; False without one.
  static bool SplitFirst(std::string_view relPath, std::string_view& first, std::string_view& rest);
};

// The picture of one folder and everything below it, shared by every holder
// through its reference count. Built completely by the level that loads it,
// then only read (by any number of threads, without a lock).
class TDirectoryTree {
public:
  // RefCount 1; the base node is made from dirName as TDirectoryNode does.
  TDirectoryTree(const std::string& basePath, int32_t rootId, const std::string& dirName);
  TDirectoryTree(const TDirectoryTree&) = delete;
  TDirectoryTree& operator=(const TDirectoryTree&) = delete;

  // With an empty relativePath and dirName naming the base node (ASCII case
  // ignored), the base node takes Real, the counters and the flags (also
  // when it had them); otherwise the base node's Add.
  bool Add(const std::string& relativePath, const std::string& dirName, int64_t ownSize, int64_t ownCount,
           int64_t childSize, int64_t childCount, int32_t folderFlags);
  TDirectoryNode* GetNode(const std::string& relativePath, const std::string& dirName) const;
  // The decimal RootId, CR LF, then the nodes below BasePath.
  std::string ConvertToString() const;
  // The node at a lower-case path below the base node, its names separated
  // by "/" or "\" (a trailing delimiter allowed; "" is the base node). For
  // complete trees only: the first call indexes every node by its path
  // (thread-safe), so that a lookup costs one probe however deep it goes.
  const TDirectoryNode* FindLowerPath(std::string_view lowerRelPath) const;
  // The same for a "/"-ended path (or ""): whether the folder is in the tree,
  // with its flags and whether it has sub-folders, from the index alone.
  bool FolderInfo(std::string_view lowerRelPath, int32_t& folderFlags, bool& hasSubfolders) const;

  std::string BasePath;  // of the base folder; its full path when outside every root
  std::unique_ptr<TDirectoryNode> BaseNode;
  int32_t RootId;
  std::atomic<int32_t> RefCount{1};

private:
  // The index: open addressing over 64-bit slots (the upper half of the
  // path's hash, the lower half its record's offset + 1; 0 is free), the
  // records lying together in FIndexRecords: the node, its flags, whether
  // it has sub-folders, the path's length and the path "a/b/" (lower case,
  // "/"-ended; "" is the base node). The slots stay small enough to be
  // cached, so a lookup reads one record from memory.
  struct TIndexRecord {
    const TDirectoryNode* Node;
    int32_t FolderFlags;
    bool HasSubdirs;
    std::string_view Path;
  };
  void BuildIndex() const;
  // The record of a path; False when the path is not in the tree or the
  // tree has no index (too large for 32-bit offsets).
  bool IndexLookup(std::string_view path, TIndexRecord& record) const;

  mutable std::once_flag FIndexed;
  mutable std::atomic<bool> FIndexReady{false};
  mutable std::vector<uint64_t> FIndexSlots;  // a power of two, at most half used; empty: no index
  mutable std::string FIndexRecords;
};

// One reference to a tree, given back when the holder goes.
class TDirectoryTreeRef {
public:
  TDirectoryTreeRef() = default;
  // Takes over a reference the caller holds (a new tree's, or a retained one).
  explicit TDirectoryTreeRef(TDirectoryTree* adopted) : FTree(adopted) {}
  TDirectoryTreeRef(TDirectoryTreeRef&& other) noexcept : FTree(std::exchange(other.FTree, nullptr)) {}
  TDirectoryTreeRef& operator=(TDirectoryTreeRef&& other) noexcept;
  TDirectoryTreeRef(const TDirectoryTreeRef&) = delete;
  TDirectoryTreeRef& operator=(const TDirectoryTreeRef&) = delete;
  ~TDirectoryTreeRef() { Reset(); }

  TDirectoryTree* Get() const { return FTree; }
  TDirectoryTree* operator->() const { return FTree; }
  explicit operator bool() const { return FTree != nullptr; }
  // Hands the reference to the caller.
  TDirectoryTree* Release() { return std::exchange(FTree, nullptr); }
  void Reset();

private:
  TDirectoryTree* FTree = nullptr;
};

}  // namespace gs
