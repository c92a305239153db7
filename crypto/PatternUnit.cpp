#include "crypto/PatternUnit.h"

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>
#include <tuple>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "crypto/IPPatterns.h"

namespace gs {

const char* const kGroupsFileName = "groups.dat";

namespace {

constexpr uint8_t kPatternCacheLock = 3;
constexpr const char* kPatternCacheOwner = "PatternUnit_297";

// Path -> item. Paths are case-sensitive file names here, so the key is too.
std::unordered_map<std::string, TPatternItem*>* gCache = nullptr;

std::string Short(const std::string& s) { return s.size() > 255 ? s.substr(0, 255) : s; }

// An address entry read as the access lists read theirs: ";"-separated
// patterns up to the first empty one.
bool MatchIPEntries(const std::string& address, const std::string& entry) {
  size_t start = 0;
  while (start < entry.size()) {
    const size_t end = std::min(entry.find(';', start), entry.size());
    if (end == start) return false;
    if (MatchIPPattern(address, entry.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::string GroupsPath() { return ServerSettings().ConfigPath + kGroupsFileName; }

// Lines of a list file: trimmed and stripped of comments.
std::string CleanLine(const std::string& line) { return Trim(StripComments(Trim(line), 0)); }

bool IsFileInclude(const std::string& entry) {
  return !entry.empty() && entry[0] == '{' && entry.find('}', 1) != std::string::npos;
}

TAnsiStringList* ListFor(THashObjectCollection& hash, const std::string& key) {
  auto* list = static_cast<TAnsiStringList*>(hash.Get(key));
  if (!list) {
    list = new TAnsiStringList;
    hash.Add(key, list);
  }
  return list;
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Files an entry the way MatchEntry would test it: IP entries, group
// references and includes come first and stay in order; of the wildcard
// patterns, the plain forms go to lookup sets.
void FileEntry(TPatternIndex& index, const std::string& entry) {
  if (IsIPAddressOrMask(entry) || IsPatternGroupName(entry) || IsFileInclude(entry) ||
      !IsAscii(entry)) {
    index.Others.push_back(entry);
    return;
  }
  const bool hasAt = entry.find('@') != std::string::npos;
  const std::string lower = LowerCaseAscii(entry);
  if (!HasWildcards(entry)) {
    (hasAt ? index.Exact : index.ExactDomain).insert(lower);
    return;
  }
  const std::string tail = lower.substr(1);
  if (lower[0] == '*' && !tail.empty() && !HasWildcards(tail)) {
    if (hasAt && tail[0] == '@') return void(index.AtTail.insert(tail));
    if (!hasAt && tail[0] == '.') return void(index.DotTail.insert(tail));
  }
  index.Others.push_back(entry);
}

// Any tail of subject that starts with `mark` and is in the set.
bool HasTail(const std::unordered_set<std::string>& tails, const std::string& subject, char mark) {
  if (tails.empty()) return false;
  for (size_t p = subject.find(mark); p != std::string::npos; p = subject.find(mark, p + 1))
    if (tails.count(subject.substr(p))) return true;
  return false;
}

// One top-level call's walk through nested groups and includes. A group or
// file already walked did not match (a match ends the walk), so walking it
// again could only repeat that answer: skipping it stops cycles and keeps
// lists that refer to one group many times from blowing up.
struct TMatchWalk {
  std::set<std::tuple<bool, bool, std::string>> Visited;
};

bool MatchList(const std::string& value, const std::string& listName, const std::string& ipValue, bool isFile,
               bool substringMode, bool caseSensitive, bool wholeWord, int depth, TMatchWalk& walk);

bool MatchEntry(const std::string& entry, const std::string& value, const std::string& ipValue,
                const std::string& name, bool substringMode, bool caseSensitive, bool wholeWord, int depth,
                TMatchWalk& walk) {
  if (substringMode) return FindStr(entry, value, 1, 0, wholeWord, !caseSensitive) > 0;
  if (IsIPAddressOrMask(entry)) {
    const std::string address = ipValue.empty() ? Short(value) : ipValue;
    return IsIPAddressOrMask(address) && MatchIPEntries(address, entry);
  }
  if (IsPatternGroupName(entry)) {
    if (LowerCaseAscii(entry) == name) return false;  // a group listing itself
    return MatchList(value, entry, ipValue, false, false, false, false, depth + 1, walk);
  }
  if (IsFileInclude(entry)) {
    const size_t open = entry.find('{'), close = entry.find('}');
    std::string file = entry.substr(open + 1, close - open - 1);
    if (file.empty()) return false;
    if (!IsAbsolutePath(file)) file = ServerSettings().ConfigPath + file;
    return FileExistsUtf8(file, true) && MatchList(value, file, ipValue, true, false, false, false, depth + 1, walk);
  }
  std::string subject = Short(value);
  if (entry.find('@') == std::string::npos) {
    const size_t at = subject.find('@');
    if (at != std::string::npos) subject.erase(0, at + 1);
  }
  return WildcardMatch(subject, entry, caseSensitive);
}

// The case-insensitive walk through the item's lookup form: the same answer
// as testing every entry in turn, since any one match decides.
bool MatchIndexed(TPatternItem& item, bool isFile, const std::string& name, const std::string& value,
                  const std::string& ipValue, bool wholeWord, int depth, TMatchWalk& walk) {
  const TPatternIndexes& indexes = item.Indexes();
  const TPatternIndex* index = &indexes.File;
  if (!isFile) {
    const auto found = indexes.Groups.find(name);
    if (found == indexes.Groups.end()) return false;
    index = &found->second;
  }
  const std::string whole = LowerCaseAscii(Short(value));
  const size_t at = whole.find('@');
  const std::string domain = at == std::string::npos ? whole : whole.substr(at + 1);
  if (index->Exact.count(whole) || index->ExactDomain.count(domain) || HasTail(index->AtTail, whole, '@') ||
      HasTail(index->DotTail, domain, '.'))
    return true;
  for (const std::string& entry : index->Others)
    if (MatchEntry(entry, value, ipValue, name, false, false, wholeWord, depth, walk)) return true;
  return false;
}

bool MatchList(const std::string& value, const std::string& listNameIn, const std::string& ipValueIn, bool isFile,
               bool substringMode, bool caseSensitive, bool wholeWord, int depth, TMatchWalk& walk) {
  const std::string listName = Short(listNameIn), ipValue = Short(ipValueIn);
  if (listName.empty() || (value.empty() && ipValue.empty()) || depth > kMaxPatternDepth) return false;
  if (!walk.Visited.emplace(isFile, caseSensitive, isFile ? listName : LowerCaseAscii(listName)).second) return false;
  bool match = false;
  TPatternItem* item = nullptr;
  try {
    const std::string path = isFile ? listName : GroupsPath();
    const std::string name = isFile ? std::string() : LowerCaseAscii(listName);
    bool atStart = true, inGroup = isFile;
    item = GetPatternItem(path);
    if (!item) return false;
    // Patterns compare without letter case unless the caller asks for it:
    // domains are case-blind, and a list entry written "*.Sub.test" must
    // still stop mail for "x@a.sub.test".
    if (!substringMode && !caseSensitive) {
      match = MatchIndexed(*item, isFile, name, value, ipValue, wholeWord, depth, walk);
      ReleasePatternItem(item);
      return match;
    }
    for (const std::string& line : item->List) {
      if (line.empty()) {
        if (!isFile) {
          atStart = true;
          inGroup = false;
        }
        continue;
      }
      if (!isFile && atStart) {
        atStart = false;
        inGroup = LowerCaseAscii(line) == name;
        continue;
      }
      if (inGroup &&
          MatchEntry(line, value, ipValue, name, substringMode, caseSensitive, wholeWord, depth, walk)) {
        match = true;
        break;
      }
    }
  } catch (...) {
  }
  ReleasePatternItem(item);
  return match;
}

// Member listing repeats a group each time it is referred to, so it cannot
// skip groups seen before; it skips groups on its own path (cycles) and stops
// after a number of expansions per call.
struct TMembersWalk {
  std::vector<std::string> Path;
  int Expansions = 0;
};

std::string GroupMembers(const std::string& groupName, char separator, int depth, TMembersWalk& walk) {
  std::string result;
  const std::string lower = LowerCaseAscii(groupName);
  if (depth > kMaxPatternDepth || ++walk.Expansions > kMaxPatternExpansions ||
      std::find(walk.Path.begin(), walk.Path.end(), lower) != walk.Path.end())
    return result;
  walk.Path.push_back(lower);
  TPatternItem* item = nullptr;
  try {
    const std::string& name = lower;
    item = GetPatternItem(GroupsPath());
    static const std::vector<std::string> kNoLines;
    bool atStart = true, inGroup = false;
    for (const std::string& line : item ? item->List : kNoLines) {
      if (line.empty()) {
        atStart = true;
        inGroup = false;
        continue;
      }
      if (atStart && LowerCaseAscii(line) == name) {
        atStart = false;
        inGroup = true;
        continue;
      }
      atStart = false;
      if (inGroup) {
        if (IsPatternGroupName(line)) {
          if (LowerCaseAscii(line) != name) result += GroupMembers(line, separator, depth + 1, walk);
        } else {
          result += line;
          result += separator;
        }
      }
      if (!result.empty() && !inGroup) break;
    }
  } catch (...) {
  }
  ReleasePatternItem(item);
  walk.Path.pop_back();
  return result;
}

}  // namespace

TPatternItem::TPatternItem() = default;

TPatternItem::~TPatternItem() {
  ReverseHash.ClearAndFree();
  Hash.ClearAndFree();
}

void TPatternItem::Retain() {
  std::lock_guard<std::mutex> guard(CS);
  ++RefCount;
}

bool TPatternItem::Release() {
  std::lock_guard<std::mutex> guard(CS);
  return --RefCount <= 0;
}

void TPatternItem::Preproc() {
  if (List.empty()) return;
  std::lock_guard<std::mutex> guard(CS);
  try {
    ReverseHash.ClearAndFree();
    Hash.ClearAndFree();
    bool newSection = true;
    std::string header;
    for (const std::string& raw : List) {
      const std::string trimmed = Trim(raw);
      if (trimmed.empty()) {
        newSection = true;
        continue;
      }
      // A comment-only line is skipped here without ending the section.
      const std::string text = LowerCaseAscii(Trim(StripComments(trimmed, 0)));
      if (text.empty()) continue;
      if (newSection) {
        header = text;
        newSection = false;
        ListFor(Hash, header);
        continue;
      }
      ListFor(Hash, header)->Add(text);
      ListFor(ReverseHash, text)->Add(header);
    }
  } catch (...) {
  }
}

const TPatternIndexes& TPatternItem::Indexes() {
  // List never changes after loading, so the index is built once.
  std::call_once(FIndexOnce, [this] {
    auto indexes = std::make_unique<TPatternIndexes>();
    bool atStart = true;
    TPatternIndex* section = nullptr;
    for (const std::string& line : List) {
      if (line.empty()) {
        atStart = true;
        continue;
      }
      FileEntry(indexes->File, line);
      if (atStart) {
        atStart = false;
        section = &indexes->Groups[LowerCaseAscii(line)];
      } else if (section) {
        FileEntry(*section, line);
      }
    }
    FIndexes = std::move(indexes);
  });
  return *FIndexes;
}

void TPatternItem::CollectGroups(const std::string& Member, TAnsiStrings& Groups, int depth) {
  auto* headers = static_cast<TAnsiStringList*>(ReverseHash.Get(Member));
  if (!headers) return;
  for (int32_t i = 0; i < headers->Count(); ++i) {
    const std::string header = headers->Strings(i);
    if (Groups.IndexOf(header) >= 0) continue;
    Groups.Add(header);
    // Groups already listed stop cycles; the depth bounds the recursion itself.
    if (depth < kMaxPatternDepth) CollectGroups(header, Groups, depth + 1);
  }
}

void TPatternItem::GetItemGroups(const std::string& Member, TAnsiStrings& Groups) {
  std::lock_guard<std::mutex> guard(CS);
  try {
    CollectGroups(Member, Groups, 0);
  } catch (...) {
  }
}

void ReleasePatternItem(TPatternItem* item) {
  if (item && item->Release()) delete item;
}

bool IsPatternGroupName(const std::string& S) {
  const std::string s = Short(S);
  return s.size() >= 3 && s.front() == '[' && s.back() == ']' &&
         ((s[1] >= 'A' && s[1] <= 'Z') || (s[1] >= 'a' && s[1] <= 'z'));
}

TPatternItem* GetPatternItem(const std::string& PathIn) {
  const std::string path = Short(PathIn);
  TPatternItem* result = nullptr;
  TThreadLockGuard lock(kPatternCacheLock, kPatternCacheOwner);
  try {
    if (!gCache) gCache = new std::unordered_map<std::string, TPatternItem*>;
    const int32_t stamp = FileDateByName(path, true);
    auto found = gCache->find(path);
    if (found != gCache->end() && found->second->TimeStamp != stamp) {
      ReleasePatternItem(found->second);
      gCache->erase(found);
      found = gCache->end();
    }
    if (found == gCache->end()) {
      auto item = std::make_unique<TPatternItem>();
      item->TimeStamp = stamp;
      SplitToArray(LoadFileToString(path, false, true, false), '\n', item->List, false);
      item->Preproc();
      for (std::string& line : item->List) line = CleanLine(line);
      found = gCache->emplace(path, item.release()).first;
    }
    result = found->second;
    result->Retain();
  } catch (...) {
  }
  return result;
}

bool MatchPatternList(const std::string& Value, const std::string& ListName, const std::string& IPValue, bool IsFile,
                      bool SubstringMode, bool CaseSensitive, bool WholeWord) {
  TMatchWalk walk;
  return MatchList(Value, ListName, IPValue, IsFile, SubstringMode, CaseSensitive, WholeWord, 0, walk);
}

std::string GetPatternGroupMembers(const std::string& Name, char Separator) {
  TMembersWalk walk;
  return GroupMembers(Name, Separator, 0, walk);
}

std::string ExpandPatternGroups(const std::string& List, char Separator) {
  if (List.find('[') == std::string::npos) return List;
  std::string result;
  try {
    TAnsiStringArray items;
    SplitToArray(List, Separator, items, true);
    for (const std::string& item : items) {
      const std::string head = Trim(GetToken(item, 0, ';'));
      if (IsPatternGroupName(head)) {
        result += GetPatternGroupMembers(head, Separator);
      } else {
        result += item;
        result += Separator;
      }
    }
  } catch (...) {
  }
  if (!result.empty() && result.back() == Separator) result.pop_back();
  return result;
}

TAnsiStringList* GetPatternMemberGroups(const std::string& Member) {
  TPatternItem* item = nullptr;
  std::unique_ptr<TAnsiStringList> groups;
  try {
    item = GetPatternItem(GroupsPath());
    if (item) {
      groups = std::make_unique<TAnsiStringList>();
      item->GetItemGroups(Member, *groups);
    }
  } catch (...) {
    groups.reset();
  }
  ReleasePatternItem(item);
  return groups.release();
}

void InitializePatternUnit() {}

void FinalizePatternUnit() {
  // Items still held by callers keep their own reference.
  if (!gCache) return;
  for (auto& entry : *gCache) ReleasePatternItem(entry.second);
  delete gCache;
  gCache = nullptr;
}

}  // namespace gs
