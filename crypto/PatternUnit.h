// Membership of a value in a list: a whole list file of entries, or one named
// group of "groups.dat" in the configuration folder. Entries are wildcard
// patterns, IP addresses/wildcards/ranges/masks, group references "[name]"
// and file includes "{file}". List files are cached per process and read
// again when their time stamp changes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringUnitLists.h"

namespace gs {

extern const char* const kGroupsFileName;  // "groups.dat"
// Nesting of group references and file includes followed before giving up:
// lists that refer to each other stop here instead of recursing without end.
inline constexpr int kMaxPatternDepth = 16;
// Group expansions one member listing makes at most.
inline constexpr int kMaxPatternExpansions = 1000;

// One loaded list file, shared by reference count between the cache and its
// readers; List never changes after loading, so scans need no lock.
class TPatternItem : public TObject {
public:
  TPatternItem();
  ~TPatternItem() override;
  TPatternItem(const TPatternItem&) = delete;
  TPatternItem& operator=(const TPatternItem&) = delete;

  void Retain();
  // True when the last reference is gone: the caller then frees the item.
  bool Release();
  // Adds Member's sections (lower-case headers), also through nested groups.
  void GetItemGroups(const std::string& Member, TAnsiStrings& Groups);
  // Builds the header -> members and member -> headers maps from List.
  void Preproc();

  std::vector<std::string> List;
  int32_t TimeStamp = -1;
  THashObjectCollection ReverseHash;
  THashObjectCollection Hash;

private:
  void CollectGroups(const std::string& Member, TAnsiStrings& Groups, int depth);
  std::mutex CS;
  int32_t RefCount = 1;
};

// Releases the caller's reference, freeing the item when it was the last.
void ReleasePatternItem(TPatternItem* item);

bool IsPatternGroupName(const std::string& S);
TPatternItem* GetPatternItem(const std::string& Path);
bool MatchPatternList(const std::string& Value, const std::string& ListName, const std::string& IPValue, bool IsFile,
                      bool SubstringMode, bool CaseSensitive, bool WholeWord);
std::string GetPatternGroupMembers(const std::string& Name, char Separator);
std::string ExpandPatternGroups(const std::string& List, char Separator);
// A new list the caller owns, or null when "groups.dat" gave no item.
TAnsiStringList* GetPatternMemberGroups(const std::string& Member);

void InitializePatternUnit();
void FinalizePatternUnit();

}  // namespace gs
