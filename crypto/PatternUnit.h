// Membership of a value in a list: a whole list file of entries, or one named
// group of "groups.dat" in the configuration folder. Entries are wildcard
// patterns, IP addresses/wildcards/ranges/masks, group references "[name]"
// and file includes "{file}". List files are cached per process and read
// again when their time stamp changes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

// The entries of one list (a whole file, or every section of one group) that
// a plain wildcard walk would test, filed so that the common address and
// domain forms are looked up instead of walked. Keys are ASCII lower case;
// the index serves case-insensitive matching only.
struct TPatternIndex {
  std::unordered_set<std::string> Exact;        // "user@host": the whole value
  std::unordered_set<std::string> ExactDomain;  // "host.example": the domain part
  std::unordered_set<std::string> AtTail;       // "*@host": the "@host" tail of the value
  std::unordered_set<std::string> DotTail;      // "*.example": the ".example" tail of the domain part
  std::vector<std::string> Others;              // every other entry, in file order
};

struct TPatternIndexes {
  TPatternIndex File;
  std::unordered_map<std::string, TPatternIndex> Groups;  // lower-case header -> its sections
};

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
  // The lookup form of List, built on first use.
  const TPatternIndexes& Indexes();

  std::vector<std::string> List;
  int32_t TimeStamp = -1;
  THashObjectCollection ReverseHash;
  THashObjectCollection Hash;

private:
  void CollectGroups(const std::string& Member, TAnsiStrings& Groups, int depth);
  std::mutex CS;
  int32_t RefCount = 1;
  std::once_flag FIndexOnce;
  std::unique_ptr<TPatternIndexes> FIndexes;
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
