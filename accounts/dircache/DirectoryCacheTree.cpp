/*
 * Turns folder paths into the forms the cache compares and stores, and holds folder trees that
 * many threads read at once. A tree starts with one reference, is filled row by row through Add,
 * where folders met on the way appear as empty nodes, and is then shared. The first lookup by path
 * freezes it into a hash index, so nodes and flags must be final by then. Paths the index cannot
 * answer are walked node by node. The last reference released deletes the tree with its nodes.
 */
#include "accounts/dircache/DirectoryCacheTree.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/dircache/DirectoryCacheCore.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

constexpr char kRelDelimiter = '\\';
constexpr const char* kLineEnd = "\r\n";

std::atomic<TWrapperFolderTest> gWrapperFolderTest{nullptr};

bool IsDelimiter(char c) { return c == '/' || c == '\\'; }

// ASCII-lower-cased copy of a view.
std::string LowerView(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Trailing blanks of s, counting back from (not including) position end.
size_t TrailingBlanks(std::string_view s, size_t end) {
  size_t n = 0;
  while (end > n && s[end - n - 1] == ' ') ++n;
  return n;
}

}  // namespace

// Maps and collapses delimiters in one pass and resolves lexically only when a dot segment may be
// present. So \\srv\\mail\Box becomes //srv/mail/Box/.
std::string NormalizeCachePath(const std::string& path) {
  if (path.empty()) return path;
  std::string out;
  out.reserve(path.size() + 1);
  bool dots = false;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i] == '\\' ? '/' : path[i];
    // A run of delimiters becomes one, except a leading pair.
    if (c == '/' && !out.empty() && out.back() == '/' && i != 1) continue;
    if (c == '.' && !out.empty() && out.back() == '.') dots = true;
    out.push_back(c);
  }
  // Added before the test for /./ so that a final dot segment is found too: /a/. has become /a/./
  // by then.
  if (out.back() != '/') out.push_back('/');
  const bool leadingPair = out.size() > 1 && out[0] == '/' && out[1] == '/';
  const bool dotSegment = dots || out.find("/./") != std::string::npos;
  if (!dotSegment) return out;
  // "." and ".." resolved lexically, as the full form of the path would;
  // a relative path climbing above its start stays as it is.
  std::string resolved;
  if (!CanonicalPath(leadingPair ? out.substr(1) : out, resolved)) return out;
  if (leadingPair) resolved.insert(0, "/");
  if (resolved.empty() || resolved.back() != '/') resolved.push_back('/');
  return resolved;
}

std::string_view LastPathName(std::string_view path) {
  if (!path.empty() && IsDelimiter(path.back())) path.remove_suffix(1);
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

void AlignTrailingSpaces(const std::string& searchPath, std::string& name) {
  if (searchPath.size() < 2) return;
  // Position size - 1 leaves the final delimiter out: for a search path of docs, two blanks and \,
  // wanted is 2, and a stored docs gets both blanks back.
  const size_t wanted = TrailingBlanks(searchPath, searchPath.size() - 1);
  const size_t present = TrailingBlanks(name, name.size());
  if (wanted > present) {
    name.append(wanted - present, ' ');
  } else if (present > wanted) {
    name.resize(name.size() - (present - wanted));
  }
}

void FillMissingDirName(const std::string& searchPath, std::string& name) {
  if (!name.empty() || searchPath.empty()) return;
  std::string collapsed = CollapseBackslashes(searchPath);
  name = std::string(LastPathName(collapsed));
}

TWrapperFolderTest SetWrapperFolderTest(TWrapperFolderTest test) {
  return ServeSeam(gWrapperFolderTest, test, "SetWrapperFolderTest");
}

// ---- TDirectoryNode -----------------------------------------------------------------

TDirectoryNode::TDirectoryNode(const std::string& dirName) {
  // Only the first 255 characters decide whether this is an absolute path; a relative name is
  // still stored whole.
  if (!IsAbsolutePath(dirName.substr(0, 255))) {
    Name = dirName;
    return;
  }
  std::string basePath;
  int32_t rootId = kNoRootId;
  if (!TDirectoryCache::AnalyzeFolder(dirName, basePath, rootId, Name)) Name = std::string(LastPathName(dirName));
}

std::string TDirectoryNode::ComposePath(const std::string& basePath, const std::string& dirName) {
  std::string out;
  out.reserve(basePath.size() + dirName.size() + 1);
  out = basePath;
  if (!dirName.empty()) {
    out += dirName;
    out += kRelDelimiter;
  }
  for (char& c : out) c = LowerAscii(c);
  return out;
}

void TDirectoryNode::AssignRow(int64_t ownSize, int64_t ownCount, int64_t childSize, int64_t childCount,
                               int32_t folderFlags) {
  Real = true;
  OwnSize = ownSize;
  OwnCount = ownCount;
  ChildSize = childSize;
  CHildCount = childCount;
  FolderFlags = folderFlags;
}

TDirectoryNode* TDirectoryNode::FindChild(std::string_view name) const {
  // Names stored lower-case are looked up without a copy.
  bool lower = true;
  // Keys are ASCII-lower-cased, so A to Z are the only letters that force a copy.
  for (char c : name) lower = lower && !(c >= 'A' && c <= 'Z');
  auto it = lower ? SubDirs.find(name) : SubDirs.find(LowerView(name));
  return it == SubDirs.end() ? nullptr : it->second.get();
}

TDirectoryNode& TDirectoryNode::AddPlain(const std::string& dirName) {
  std::unique_ptr<TDirectoryNode>& slot = SubDirs[LowerCaseAscii(dirName)];
  if (!slot) slot = std::make_unique<TDirectoryNode>(dirName);
  return *slot;
}

bool TDirectoryNode::SplitFirst(std::string_view relPath, std::string_view& first, std::string_view& rest) {
  const size_t cut = relPath.find(kRelDelimiter);
  if (cut == std::string_view::npos) return false;
  first = relPath.substr(0, cut);
  rest = relPath.substr(cut + 1);
  return true;
}

bool TDirectoryNode::Add(const std::string& relPath, const std::string& dirName, int64_t ownSize, int64_t ownCount,
                         int64_t childSize, int64_t childCount, int32_t folderFlags) {
  TDirectoryNode* node = this;
  std::string_view path = relPath, first, rest;
  while (true) {
    // A path without "\" has an empty first name: nothing to reach.
    if (!SplitFirst(path, first, rest)) return false;
    // The last step takes dirName, not the name in relPath, so a new node keeps the letter case of
    // dirName.
    const std::string name(rest.empty() ? std::string_view(dirName) : first);
    std::unique_ptr<TDirectoryNode>& slot = node->SubDirs[LowerCaseAscii(name)];
    const bool made = !slot;
    if (made) slot = std::make_unique<TDirectoryNode>(name);
    if (rest.empty()) {
      if (made) slot->AssignRow(ownSize, ownCount, childSize, childCount, folderFlags);
      return true;
    }
    node = slot.get();
    path = rest;
  }
}

// Makes nothing: the first missing step ends the walk with nullptr. The const_cast hands out
// writable nodes, which may be changed only before the tree is shared.
TDirectoryNode* TDirectoryNode::GetChildNode(const std::string& relPath, const std::string& dirName) const {
  if (relPath == ".\\" && dirName == ".") return const_cast<TDirectoryNode*>(this);
  const TDirectoryNode* node = this;
  std::string_view path = relPath, first, rest;
  while (true) {
    if (!SplitFirst(path, first, rest)) return nullptr;
    node = node->FindChild(rest.empty() ? std::string_view(dirName) : first);
    if (!node || rest.empty()) return const_cast<TDirectoryNode*>(node);
    path = rest;
  }
}

void TDirectoryNode::DetectWrapper(const std::string& fullPath) {
  // Read once, so the pointer tested is the one called even when another thread serves a new test
  // in between.
  const TWrapperFolderTest test = gWrapperFolderTest.load();
  if (!test) return;
  // Assigned, not merged: a wrapper ends with 3, any other folder with 1.
  FolderFlags = test(fullPath) ? kFolderWrapperKnown | kFolderIsWrapper : kFolderWrapperKnown;
}

std::unique_ptr<TDirectoryNode> TDirectoryNode::Duplicate() const {
  auto copy = std::make_unique<TDirectoryNode>(std::string());
  copy->Name = Name;
  copy->Flag = Flag;
  copy->Real = Real;
  copy->FolderFlags = FolderFlags;
  copy->OwnSize = OwnSize;
  copy->OwnCount = OwnCount;
  copy->ChildSize = ChildSize;
  copy->CHildCount = CHildCount;
  return copy;
}

std::string TDirectoryNode::ConvertToString(const std::string& relPath) const {
  const std::string line = ComposePath(relPath, Name);
  std::string out = line + kLineEnd;
  for (const auto& [key, child] : SubDirs) out += child->ConvertToString(line);
  return out;
}

// ---- TDirectoryTree -----------------------------------------------------------------

TDirectoryTree::TDirectoryTree(const std::string& basePath, int32_t rootId, const std::string& dirName)
    : BasePath(basePath), BaseNode(std::make_unique<TDirectoryNode>(dirName)), RootId(rootId) {}

bool TDirectoryTree::Add(const std::string& relativePath, const std::string& dirName, int64_t ownSize,
                         int64_t ownCount, int64_t childSize, int64_t childCount, int32_t folderFlags) {
  // A row for the base folder has no names to walk and would fail in the node's Add, so it is
  // matched by name here.
  if (relativePath.empty() && EqualsNoCase(dirName, BaseNode->Name)) {
    BaseNode->AssignRow(ownSize, ownCount, childSize, childCount, folderFlags);
    return true;
  }
  return BaseNode->Add(relativePath, dirName, ownSize, ownCount, childSize, childCount, folderFlags);
}

TDirectoryNode* TDirectoryTree::GetNode(const std::string& relativePath, const std::string& dirName) const {
  if (relativePath.empty() && EqualsNoCase(dirName, BaseNode->Name)) return BaseNode.get();
  return BaseNode->GetChildNode(relativePath, dirName);
}

std::string TDirectoryTree::ConvertToString() const {
  return std::to_string(RootId) + kLineEnd + BaseNode->ConvertToString(BasePath);
}

namespace {

// A record: node pointer, flags, sub-folder mark, path length, path bytes.
constexpr size_t kRecordHeader = sizeof(void*) + sizeof(int32_t) + 1 + sizeof(uint32_t);

// Whether the index can answer for the path: "/"-ended (or "") without "\".
bool IndexForm(std::string_view path) {
  return path.find('\\') == std::string_view::npos && (path.empty() || path.back() == '/');
}

}  // namespace

// Runs once, under call_once. It collects every node with its path first, so that table and
// records can be sized before they are filled. Flags and the sub-folder mark are copied, so later
// changes to a node do not show in the index.
void TDirectoryTree::BuildIndex() const {
  // Depth first over the nodes, each child under its parent's path and its
  // own lower-case name.
  std::vector<std::pair<std::string, const TDirectoryNode*>> nodes, pending{{std::string(), BaseNode.get()}};
  size_t bytes = 0;
  while (!pending.empty()) {
    auto [path, node] = std::move(pending.back());
    pending.pop_back();
    for (const auto& [name, child] : node->SubDirs) pending.emplace_back(path + name + "/", child.get());
    bytes += kRecordHeader + path.size();
    nodes.emplace_back(std::move(path), node);
  }
  // Offsets are 32-bit: a tree beyond that is walked instead.
  if (bytes >= UINT32_MAX) return;
  // At least twice as many slots as nodes keeps probing short and leaves free slots to end it: 8
  // nodes take 16 slots, 9 take 32.
  size_t size = 16;
  while (size < nodes.size() * 2) size *= 2;
  FIndexSlots.assign(size, 0);
  FIndexRecords.reserve(bytes);
  for (const auto& [path, node] : nodes) {
    const uint64_t hash = dircachebytes::PathHash(path);
    size_t i = hash & (size - 1);
    while (FIndexSlots[i] != 0) i = (i + 1) & (size - 1);
    // The + 1 keeps the record at offset 0 apart from a free slot; the size limit above makes the
    // sum fit in 32 bits.
    FIndexSlots[i] = (hash & 0xFFFFFFFF00000000u) | (FIndexRecords.size() + 1);
    char header[kRecordHeader];
    const int32_t flags = node->FolderFlags;
    const auto length = static_cast<uint32_t>(path.size());
    // Records are packed without padding and may lie unaligned, so fields are copied with memcpy
    // here and in IndexLookup.
    std::memcpy(header, &node, sizeof(void*));
    std::memcpy(header + sizeof(void*), &flags, sizeof(flags));
    header[sizeof(void*) + sizeof(flags)] = node->HasSubdirs() ? 1 : 0;
    std::memcpy(header + sizeof(void*) + sizeof(flags) + 1, &length, sizeof(length));
    FIndexRecords.append(header, kRecordHeader);
    FIndexRecords += path;
  }
}

// Starts at the slot given by the low hash bits, sifts by the high ones and lets the stored path
// decide, as two paths can share a hash. The record's Path points into the index and lives as long
// as the tree.
bool TDirectoryTree::IndexLookup(std::string_view path, TIndexRecord& record) const {
  // Once built, the index is only read: a flag spares the once-call its
  // bookkeeping on every lookup.
  if (!FIndexReady.load(std::memory_order_acquire)) {
    std::call_once(FIndexed, [this] { BuildIndex(); });
    // Release, paired with the acquire above: a thread that sees the flag set also sees the
    // finished index.
    FIndexReady.store(true, std::memory_order_release);
  }
  // Empty only after BuildIndex gave up on size, since even a tree of one node gets 16 slots.
  if (FIndexSlots.empty()) return false;
  const uint64_t hash = dircachebytes::PathHash(path);
  const size_t mask = FIndexSlots.size() - 1;
  for (size_t i = hash & mask; FIndexSlots[i] != 0; i = (i + 1) & mask) {
    const uint64_t slot = FIndexSlots[i];
    if ((slot ^ hash) >> 32 != 0) continue;
    const char* at = FIndexRecords.data() + (slot & 0xFFFFFFFFu) - 1;
    uint32_t length = 0;
    std::memcpy(&length, at + sizeof(void*) + sizeof(int32_t) + 1, sizeof(length));
    if (length != path.size() || std::memcmp(at + kRecordHeader, path.data(), length) != 0) continue;
    std::memcpy(&record.Node, at, sizeof(void*));
    std::memcpy(&record.FolderFlags, at + sizeof(void*), sizeof(int32_t));
    record.HasSubdirs = at[sizeof(void*) + sizeof(int32_t)] != 0;
    record.Path = std::string_view(at + kRecordHeader, length);
    return true;
  }
  return false;
}

bool TDirectoryTree::FolderInfo(std::string_view lowerRelPath, int32_t& folderFlags, bool& hasSubfolders) const {
  TIndexRecord record{};
  if (IndexForm(lowerRelPath) && IndexLookup(lowerRelPath, record)) {
    folderFlags = record.FolderFlags;
    hasSubfolders = record.HasSubdirs;
    return true;
  }
  // Not in the index: a path of another form, or a tree without an index.
  if (IndexForm(lowerRelPath) && !FIndexSlots.empty()) return false;
  const TDirectoryNode* node = FindLowerPath(lowerRelPath);
  if (!node) return false;
  folderFlags = node->FolderFlags;
  hasSubfolders = node->HasSubdirs();
  return true;
}

const TDirectoryNode* TDirectoryTree::FindLowerPath(std::string_view lowerRelPath) const {
  if (IndexForm(lowerRelPath)) {
    TIndexRecord record{};
    if (IndexLookup(lowerRelPath, record)) return record.Node;
    // IndexLookup has built the index by now, so a table with slots proves the path is missing;
    // only a tree without one goes on to the walk.
    if (!FIndexSlots.empty()) return nullptr;
  }
  const TDirectoryNode* node = BaseNode.get();
  size_t start = 0;
  while (node && start < lowerRelPath.size()) {
    size_t end = lowerRelPath.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = lowerRelPath.size();
    node = node->FindChild(lowerRelPath.substr(start, end - start));
    start = end + 1;
  }
  return node;
}

// ---- references -----------------------------------------------------------------------

TDirectoryTreeRef& TDirectoryTreeRef::operator=(TDirectoryTreeRef&& other) noexcept {
  // Without this test, assigning a reference to itself would give up its tree.
  if (this != &other) {
    Reset();
    FTree = std::exchange(other.FTree, nullptr);
  }
  return *this;
}

void TDirectoryTreeRef::Reset() { TDirectoryCache::ReleaseDirectoryTree(FTree); }

void TDirectoryCache::RetainDirectoryTree(TDirectoryTree* dirTree) {
  // Relaxed is enough: the caller must already hold a reference, so the tree cannot go meanwhile.
  if (dirTree) dirTree->RefCount.fetch_add(1, std::memory_order_relaxed);
}

void TDirectoryCache::ReleaseDirectoryTree(TDirectoryTree*& dirTree) {
  TDirectoryTree* tree = std::exchange(dirTree, nullptr);
  // fetch_sub returns the count before the decrement, so 1 marks the last holder. Acquire and
  // release order the other holders' use of the tree before the delete.
  if (tree && tree->RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete tree;
}

}  // namespace gs
