// Part of unit DomainUnit; include DomainUnit.h.
// The reverse of the domains' one-way pointers: an alias domain names its
// target in DomainTo, a line of subdomains.dat maps a source onto a target.
// The cache answers which domains lead to a target, directly or through
// others, and its class-level calls give every address an account can be
// reached under.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/StructureUnit.h"

namespace gs {

// The control service's command that answers the domains leading to its
// argument, one per line (GetSourceDomains of the control process's cache).
inline constexpr const char* kDomainAliasRelationCommand = "domainaliasrelation";

class TDomainAliasRelationCache {
public:
  TDomainAliasRelationCache() = default;
  TDomainAliasRelationCache(const TDomainAliasRelationCache&) = delete;
  TDomainAliasRelationCache& operator=(const TDomainAliasRelationCache&) = delete;

  // Every domain that leads to target, each once, separated by CR LF; the
  // target itself only when a chain leads back to it. Loads the relations on
  // first use (the alias domains' records, or their rows in the accounts
  // database, and the plain lines of subdomains.dat).
  std::string GetSourceDomains(const std::string& target);
  // Drops the relations; the next question loads them again.
  void Invalidate();

  // The alias domains the control service reports for the domain, then the
  // domain itself, last. Without an answer: the domain alone.
  static void GetAllDomainAliases(const std::string& domain, std::vector<std::string>& list);
  // The same joined with ";".
  static std::string GetAllDomainAliases(const std::string& domain);
  // alias@domain for every alias of the ";"-list (groups in brackets expanded
  // to their members) and every domain of GetAllDomainAliases, the domain
  // itself first, ";"-separated; "" without aliases.
  static std::string GetAllAccountAliases(const std::string& aliases, const std::string& domain);
  // The same for an account: its whole alias list at the domain of its
  // TrueDomainIndex.
  static std::string GetAllAccountAliases(const TUserSetting& user);

  // The sources that plain lines of subdomains.dat map onto the domain
  // (exact names), each followed by ";". False when the file exists and
  // cannot be read.
  static bool GetSubdomainsDat(const std::string& domain, std::string& domainAliases);
  // Replaces those lines by one line per item of the ";"-list (other than
  // the domain itself); every other line stays as it was. False, and nothing
  // written, when the file exists and cannot be read.
  static bool SetSubdomainsDat(const std::string& domain, const std::string& domainAliases);

private:
  void AddRelation(const std::string& source, const std::string& target);
  // Fills the relations; the caller holds CS.
  void Load();

  std::mutex CS;
  bool Initialized = false;
  // Target (lower-cased) -> its sources in the order found.
  std::unordered_map<std::string, std::vector<std::string>> FSources;
};

// The process's cache (null outside the unit's lifetime).
TDomainAliasRelationCache* DomainAliasRelationCache();

}  // namespace gs
