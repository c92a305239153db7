/*
 * Holds the folder rules that the IMAP code shares: turning client names into stored ones,
 * splitting shared names, joining and splitting paths, and telling wrapper folders from mailboxes.
 * A wrapper is a directory marked by a file named kWrapperFile; the answer comes from the
 * directory cache's flags where they are known, else from the small-files cache, else from disk.
 * ForceWrapperFolders creates such directories and keeps those caches in step.
 * InitializeIMAPShared lends the marker test to the directory cache, and FinalizeIMAPShared takes
 * it back.
 */
#include "imap/IMAPShared.h"

#include <algorithm>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/dircache/DirectoryCache.h"
#include "accounts/dircache/DirectoryCacheTree.h"
#include "imap/IMAPFolderSettings.h"
#include "imap/IMAPUnit.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

bool EndsWithDelimiter(const std::string& s) { return !s.empty() && IsPathDelimiter(s.back()); }

void DropTrailingDelimiter(std::string& s) {
  if (EndsWithDelimiter(s)) s.pop_back();
}

// A file of the folder through the small-files cache when the process keeps
// one (it may hold a file not yet written), else on disk.
bool FolderFileExists(const std::string& folder, const char* name) {
  const std::string path = FolderWithDelimiter(folder) + name;
  if (ISmallFilesCache* cache = SmallFilesCache()) {
    std::string data;
    // A hit proves that the file exists, but a miss proves nothing, so the disk is still asked.
    if (cache->GetFile(path, data)) return true;
  }
  return FileExistsUtf8(path, true);
}

// The directory cache's question when it builds a node from the disk.
bool WrapperMarkerPresent(const std::string& fullPath) { return FolderFileExists(fullPath, kWrapperFile); }

// Pairs each search key with the kind of argument that follows it; None means that the key stands
// alone.
constexpr TSearchKey kSearchKeys[] = {
    {"ALL", TSearchKeyKind::None},        {"DRAFT", TSearchKeyKind::None},
    {"ANSWERED", TSearchKeyKind::None},   {"UNDRAFT", TSearchKeyKind::None},
    {"UNSEEN", TSearchKeyKind::None},     {"NEW", TSearchKeyKind::None},
    {"OLD", TSearchKeyKind::None},        {"DELETED", TSearchKeyKind::None},
    {"FLAGGED", TSearchKeyKind::None},    {"RECENT", TSearchKeyKind::None},
    {"SEEN", TSearchKeyKind::None},       {"UNANSWERED", TSearchKeyKind::None},
    {"UNDELETED", TSearchKeyKind::None},  {"UNFLAGGED", TSearchKeyKind::None},
    {"BCC", TSearchKeyKind::String},      {"CC", TSearchKeyKind::String},
    {"FROM", TSearchKeyKind::String},     {"SUBJECT", TSearchKeyKind::String},
    {"TEXT", TSearchKeyKind::String},     {"TO", TSearchKeyKind::String},
    {"BODY", TSearchKeyKind::String},     {"BEFORE", TSearchKeyKind::Date},
    {"ON", TSearchKeyKind::Date},         {"SINCE", TSearchKeyKind::Date},
    {"SENTBEFORE", TSearchKeyKind::Date}, {"SENTON", TSearchKeyKind::Date},
    {"SENTSINCE", TSearchKeyKind::Date},  {"KEYWORD", TSearchKeyKind::Keyword},
    {"UNKEYWORD", TSearchKeyKind::Keyword}, {"LARGER", TSearchKeyKind::Size},
    {"SMALLER", TSearchKeyKind::Size},
};

}  // namespace

std::string NormalizeIMAPFolderName(const std::string& Name, char Separator, bool MapSpam) {
  std::string name = Name;
  NormalizeInboxName(name, false, Separator, true);
  // The whole name is compared, so only the spam folder itself is renamed, not a folder below it.
  // This runs before the separators are changed, so those in the configured name are converted as
  // well.
  if (MapSpam && name == kSpamFolderDir) name = IMAPFolderSettings().SpamFolderName;
  if (Separator != '/') ReplaceEachByte(name, Separator, '/');
  return name;
}

bool IsVisibleFolderName(const std::string& LastComponent, bool SpamEnabled, bool& IsSpam) {
  IsSpam = false;
  // A leading '~' hides a folder, with the spam folder as the one exception, and only while spam
  // is enabled. An empty name counts as visible.
  if (LastComponent.empty() || LastComponent.front() != '~') return true;
  if (!SpamEnabled || LowerCaseAscii(LastComponent) != kSpamFolderDir) return false;
  IsSpam = true;
  return true;
}

bool ParseSharedPrefix(const std::string& Name, const std::string& Prefix, std::string* Owner, std::string* Rest,
                       char Separator) {
  if (Name.empty() || Name.size() < Prefix.size() || Name.compare(0, Prefix.size(), Prefix) != 0) return false;
  const size_t start = Prefix.size();
  const size_t at = Name.find('@', start);
  if (at == std::string::npos) return false;
  const size_t separator = Name.find(Separator, start);
  if (separator != std::string::npos && separator < at) return false;
  if (Owner) *Owner = Name.substr(start, separator == std::string::npos ? std::string::npos : separator - start);
  if (Rest) *Rest = separator == std::string::npos ? std::string() : Name.substr(separator + 1);
  return true;
}

// Only a backslash ends the owner here, so a name that uses another separator has to be converted
// first.
bool SplitSharedFolderName(const std::string& Name, std::string* Owner, std::string* Rest) {
  return ParseSharedPrefix(Name, kSharedFolderPrefix, Owner, Rest, '\\');
}

// Returns the parent and puts the final level in Last. "C:\mail\joe\" gives "C:\mail" and "joe"
// with StripTrailing, but "C:\mail\joe" and an empty Last without it. A bare "joe" has the parent
// ".", and "." has an empty parent, so a walk upwards comes to an end.
std::string ParentFolder(const std::string& Path, bool StripTrailing, std::string* Last) {
  std::string path = Path;
  if (StripTrailing) DropTrailingDelimiter(path);
  std::string last, parent;
  if (path == ".") {
    last = ".";
  } else if (const size_t slash = path.find_last_of("\\/"); slash != std::string::npos) {
    parent = TrimSpaces(path.substr(0, slash));
    last = TrimSpaces(path.substr(slash + 1));
  } else {
    parent = ".";
    last = path;
  }
  if (Last) *Last = last;
  return parent;
}

// Appends Folder to Root level by level, taking both slashes as delimiters and writing
// backslashes. Empty, "." and ".." levels are dropped, not resolved: "C:\mail" with
// "/Work/../Old//" gives "C:\mail\Work\Old". An empty Folder gives Root without its trailing
// delimiter.
std::string JoinFolderPath(const std::string& Root, const std::string& Folder) {
  std::string folder;
  folder.reserve(Folder.size());
  size_t start = 0;
  while (start <= Folder.size()) {
    size_t end = Folder.find_first_of("\\/", start);
    if (end == std::string::npos) end = Folder.size();
    std::string level = Folder.substr(start, end - start);
    // Zero bytes go before the comparison, otherwise a ".." with one inside would pass as an
    // ordinary level.
    std::erase(level, '\0');
    if (!level.empty() && level != "." && level != "..") {
      if (!folder.empty()) folder.push_back('\\');
      folder += level;
    }
    start = end + 1;
  }
  std::string path = Root;
  if (!path.empty() && !EndsWithDelimiter(path) && !folder.empty()) path.push_back('\\');
  path += folder;
  DropTrailingDelimiter(path);
  // Only the first six characters decide the "inbox" form; the rest is not
  // cut, so no level is left half.
  std::string head = path.substr(0, 6);
  NormalizeInboxName(head, false, '\\', false);
  // The normalised head may differ in length, so it is spliced in, not written over. The head is
  // taken from the joined path, so a Root of six or more characters is all that gets looked at.
  path.replace(0, std::min<size_t>(path.size(), 6), head);
  return path;
}

bool IsMailboxFolder(const std::string& Directory) {
  // These tests still find a folder whose files are so far only in the small-files cache.
  return DirectoryExistsUtf8(Directory, true) || FolderFileExists(Directory, kIMAPIndexFile) ||
         FolderFileExists(Directory, kACLFile);
}

// The flags come by value, so an answer found through the marker file is not remembered;
// IsWrapperFolder does that when given a node.
bool IsWrapperFolderCached(const std::string& Directory, int32_t FolderFlags) {
  if (FolderFlags & kFolderWrapperKnown) return (FolderFlags & kFolderIsWrapper) != 0;
  return FolderFileExists(Directory, kWrapperFile);
}

bool IsWrapperFolder(const std::string& Directory, TDirectoryNode* Node) {
  if (Node && (Node->FolderFlags & kFolderWrapperKnown)) return (Node->FolderFlags & kFolderIsWrapper) != 0;
  const bool wrapper = FolderFileExists(Directory, kWrapperFile);
  if (Node) {
    if (TDirectoryCache* cache = TDirectoryCache::Instance()) cache->SetDirectoryWrapper(Directory, wrapper, false);
    // The known bit is set for a negative answer too, so that an ordinary folder is not looked up
    // again each time.
    Node->FolderFlags |= wrapper ? (kFolderWrapperKnown | kFolderIsWrapper) : kFolderWrapperKnown;
  }
  return wrapper;
}

// Climbs to the nearest existing ancestor and creates directories on the way back down, parents
// first. With "C:\mail" present, Path "C:\mail\a\b\x" and StopPath "C:\mail\a\b", it makes "a" and
// "a\b" but not "x". Paths of two characters or fewer, such as "C:", end the climb.
void CreateWrapperChain(const std::string& Path, const std::string& StopPath, bool UTF8) {
  std::string path = Path;
  DropTrailingDelimiter(path);
  if (path.size() <= 2 || DirectoryExistsUtf8(path, UTF8)) return;
  const size_t slash = path.find_last_of("\\/");
  const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (slash != std::string::npos && !parent.empty()) CreateWrapperChain(parent, StopPath, UTF8);
  // Only StopPath and its ancestors, level by level: never the caller's
  // dummy leaf, nor a neighbour whose name merely begins like StopPath.
  if (!PathIsBelow(path, StopPath, false)) return;
  // Directories that already existed returned earlier, so a marker goes only into one made here
  // and an existing mailbox does not become a wrapper.
  if (!CreateDirUtf8(path, UTF8)) return;
  const std::string marker = FolderWithDelimiter(path) + kWrapperFile;
  WriteStringToFileRaw(std::string(), marker, false, UTF8);
  // The marker was written straight to disk, so what the small-files cache holds under that name
  // is out of date.
  if (ISmallFilesCache* cache = SmallFilesCache()) cache->DropFile(marker);
  const std::string& root = IMAPFolderSettings().MailRoot;
  // The parent is tested, not the path itself, so the mail root and the directories above it are
  // not added.
  if (IDirectoryCache* directories = DirectoryCache(); directories && !root.empty() && PathIsBelow(root, parent, false))
    directories->AddDirectory(ConvertPathDelimiters(path, false), kFolderWrapperKnown | kFolderIsWrapper);
}

// The result speaks of LeafPath alone: when the leaf lies below StopPath it is not created, and
// the answer is false even if the wrappers were made.
bool ForceWrapperFolders(const std::string& LeafPath, const std::string& StopPath, bool UTF8) {
  if (DirectoryExistsUtf8(LeafPath, UTF8)) return true;
  std::string stop;
  stop.reserve(StopPath.size());
  // Runs of delimiters shrink to their first character, so "C:\mail\\a" becomes "C:\mail\a" before
  // paths are compared with it.
  for (char c : StopPath)
    if (!(IsPathDelimiter(c) && !stop.empty() && IsPathDelimiter(stop.back()))) stop.push_back(c);
  DropTrailingDelimiter(stop);
  CreateWrapperChain(LeafPath, stop, UTF8);
  return DirectoryExistsUtf8(LeafPath, UTF8);
}

// The values are allocated by AddElement and held as plain pointers, so they have to be freed
// here.
TIMAPFolderList::~TIMAPFolderList() { ClearAndFree(); }

void TIMAPFolderList::AddElement(const std::string& Key, const std::string& Val) {
  Add(Key, new TAnsiStringObject(Val), true);
}

const std::string* TIMAPFolderList::Attributes(const std::string& Key) {
  // The cast relies on values being put in through AddElement. The pointer returned leads into the
  // list's own object and must not outlive that entry.
  auto* value = static_cast<TAnsiStringObject*>(Get(Key));
  return value ? &value->Val : nullptr;
}

std::unique_ptr<TAnsiStringList> TIMAPFolderList::ExportList() {
  auto list = std::make_unique<TAnsiStringList>();
  for (auto it = GetHashIterator(); it->validEntry(); it->next()) list->Add(it->getKey());
  return list;
}

// Gives the keys without their values, in the hash iterator's order, each ended by CRLF, the last
// one included.
std::string TIMAPFolderList::ExportString() {
  std::string text;
  for (auto it = GetHashIterator(); it->validEntry(); it->next()) text += it->getKey() + "\r\n";
  return text;
}

std::span<const TSearchKey> IMAPSearchKeys() { return kSearchKeys; }

bool GWMode() { return IMAPFolderSettings().GWMode; }

void InitializeIMAPShared() { SetWrapperFolderTest(WrapperMarkerPresent); }

void FinalizeIMAPShared() {
  // Only this unit's own serving is undone (a test may serve another).
  const TWrapperFolderTest served = SetWrapperFolderTest(nullptr);
  // The setter hands back the test served until now, which is how it is learned; another unit's
  // test is then put back.
  if (served != WrapperMarkerPresent) SetWrapperFolderTest(served);
}

}  // namespace gs
