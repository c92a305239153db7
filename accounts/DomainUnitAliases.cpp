/*
 * Answers which domains stand in for a given domain, directly or through other aliases, and edits
 * the subdomains file that supplies part of those relations. The relations come from the database
 * or from the domains' settings records, then from that file, and are loaded at the first query
 * and kept until invalidated. The account functions build on the domain list: they ask for it
 * through a control command instead of reading the relation map, and pair each mailbox name with
 * each domain.
 */
#include <unordered_set>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/DomainUnitAliases.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "accounts/DomainUnitFiles.h"
#include "accounts/DomainUnitStore.h"
#include "crypto/PatternUnit.h"
#include "db/DBMainUnitDomains.h"
#include "mime/MimeUnitAddress.h"

namespace gs {

namespace {

constexpr const char* kLineBreak = "\r\n";

bool HasWildcard(const std::string& text) { return text.find('*') != std::string::npos; }

// The items of a ";"-list (or of lines), trimmed, empty ones dropped.
std::vector<std::string> ListItems(const std::string& text, char separator) {
  TAnsiStringArray items;
  SplitToArray(text, separator, items, true);
  return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace

// The key is the lower-cased target, while the source keeps its case for output. Repeated
// relations are stored as they come; GetSourceDomains drops them.
void TDomainAliasRelationCache::AddRelation(const std::string& source, const std::string& target) {
  FSources[LowerCaseAscii(target)].push_back(source);
}

// The caller holds CS. Relations are only added here, so FSources must be empty beforehand, which
// Invalidate sees to.
void TDomainAliasRelationCache::Load() {
  try {
    if (DomainsInDatabase()) {
      std::vector<TAliasDomainRow> rows;
      DBAliasDomains(rows);
      for (const TAliasDomainRow& row : rows) AddRelation(row.Domain, row.DomainTo);
    } else {
      const int32_t count = GetDomainCount();
      TDomainConfig config;
      for (int32_t i = 0; i < count; ++i) {
        const std::string name = DomainByIndex(i);
        if (LoadDomainConfig(name, config, nullptr, false) && config.Get(TDomainConfig::DomainType) == dtAlias)
          AddRelation(name, DomainConfigDomainTo(config));
      }
    }
    std::vector<TSubdomainsEntry> entries;
    ReadSubdomainsDat(entries);
    for (const TSubdomainsEntry& entry : entries) {
      if (!HasWildcard(entry.DomainStr) && !HasWildcard(entry.DomainTo)) AddRelation(entry.DomainStr, entry.DomainTo);
    }
  } catch (const std::exception&) {
    // What was read counts.
  }
  // Set after a failed read too, so partial relations are served until Invalidate instead of being
  // read again at each query.
  Initialized = true;
}

// With b and d as aliases of a, and c as an alias of b, the target a gives b, c, d, one per line;
// a target without sources gives an empty text.
std::string TDomainAliasRelationCache::GetSourceDomains(const std::string& target) {
  std::string result;
  std::lock_guard<std::mutex> lock(CS);
  try {
    if (!Initialized) Load();
    // Depth first in the order the relations were found; the set (names
    // without case) ends every cycle. An explicit stack: chains may be long.
    std::unordered_set<std::string> seen;
    // Sources points into FSources, which stays unchanged during the walk because CS is held.
    struct TStep {
      const std::vector<std::string>* Sources;
      size_t Next;
    };
    std::vector<TStep> stack;
    const auto push = [&](const std::string& domain) {
      const auto found = FSources.find(LowerCaseAscii(domain));
      if (found != FSources.end()) stack.push_back({&found->second, 0});
    };
    push(target);
    while (!stack.empty()) {
      TStep& step = stack.back();
      if (step.Next == step.Sources->size()) {
        stack.pop_back();
        continue;
      }
      // Next moves on before push, which may reallocate the stack and leave step dangling; source
      // lies in the map and survives that.
      const std::string& source = (*step.Sources)[step.Next++];
      if (!seen.insert(LowerCaseAscii(source)).second) continue;
      result += kLineBreak + source;
      push(source);
    }
  } catch (const std::exception&) {
  }
  return Trim(result);
}

// The next GetSourceDomains loads everything anew.
void TDomainAliasRelationCache::Invalidate() {
  std::lock_guard<std::mutex> lock(CS);
  Initialized = false;
  FSources.clear();
}

// The domain itself always comes last, and alone when the command fails; GetAllAccountAliases
// relies on that order.
void TDomainAliasRelationCache::GetAllDomainAliases(const std::string& domain, std::vector<std::string>& list) {
  list.clear();
  std::string reply;
  if (DomainCalls().CallControlCommand(kDomainAliasRelationCommand, domain, reply)) list = ListItems(reply, '\n');
  list.push_back(domain);
}

std::string TDomainAliasRelationCache::GetAllDomainAliases(const std::string& domain) {
  std::vector<std::string> list;
  GetAllDomainAliases(domain, list);
  std::string text;
  for (const std::string& item : list) text += (text.empty() ? "" : ";") + item;
  return text;
}

std::string TDomainAliasRelationCache::GetAllAccountAliases(const std::string& aliases, const std::string& domain) {
  std::vector<std::string> domains;
  GetAllDomainAliases(domain, domains);
  const std::vector<std::string> names = ListItems(ExpandPatternGroups(aliases, ';'), ';');
  std::string result;
  // The account's own domain (last of the list) first, then the others from
  // the last reported to the first.
  for (auto it = domains.rbegin(); it != domains.rend(); ++it) {
    for (const std::string& name : names) result += name + "@" + *it + ";";
  }
  if (!result.empty()) result.pop_back();
  return result;
}

std::string TDomainAliasRelationCache::GetAllAccountAliases(const TUserSetting& user) {
  // TrueDomainIndex counts from 1, so 0 becomes index -1, for which DomainByIndex gives an empty
  // name.
  const std::string address =
      CutAtSemicolon(user.Get(TUserSetting::Alias)) + "@" + DomainByIndex(user.Get(TUserSetting::TrueDomainIndex) - 1);
  return GetAllAccountAliases(user.Get(TUserSetting::Alias), GetAddressDomain(address));
}

bool TDomainAliasRelationCache::GetSubdomainsDat(const std::string& domain, std::string& domainAliases) {
  domainAliases.clear();
  std::vector<TSubdomainsEntry> entries;
  const bool result = ReadSubdomainsDat(entries);
  for (const TSubdomainsEntry& entry : entries) {
    if (!HasWildcard(entry.DomainStr) && !HasWildcard(entry.DomainTo) && entry.DomainTo == domain)
      domainAliases += entry.DomainStr + ";";
  }
  return result;
}

// Replaces the domain's wildcard-free entries and keeps all others; an empty list just removes
// them.
bool TDomainAliasRelationCache::SetSubdomainsDat(const std::string& domain, const std::string& domainAliases) {
  std::vector<TSubdomainsEntry> entries;
  // Rewriting a file that could not be read would lose its other lines.
  if (!ReadSubdomainsDat(entries)) return false;
  std::erase_if(entries, [&](const TSubdomainsEntry& entry) {
    return !HasWildcard(entry.DomainStr) && !HasWildcard(entry.DomainTo) && entry.DomainTo == domain;
  });
  for (const std::string& alias : ListItems(domainAliases, ';')) {
    if (alias != domain) entries.push_back({alias, domain});
  }
  return WriteSubdomainsDat(entries);
}

}  // namespace gs
