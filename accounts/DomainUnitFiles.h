// Part of unit DomainUnit; include DomainUnit.h.
// The domains' side files under the configuration folder:
//   subdomains.dat  (configuration folder) rules "pattern=target" mapping
//                   other names, or wildcard patterns, onto served domains
//   diskquot.dat    (configuration folder) "domain=quota in KB" lines and a
//                   default line "*=quota"
//   bind.dat        (domain folder) the first line: the ";"-list of
//                   addresses a domain with the has-IP flag is bound to
//   roster.dat      (domain folder) the domain's shared roster; only its
//                   line "[domain]" is kept here
// Lines are written with CR LF and read split at line feeds, trimmed. The
// lookups' two fallbacks (address literals and subdomain rules), the disk
// quota check, the set-up of a new primary domain and the rebasing of an
// account's domain-relative file paths live here as well.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "accounts/DomainUnitConfig.h"
#include "db/AccountRecords.h"

namespace gs {

inline constexpr const char* kSubdomainsFile = "subdomains.dat";
inline constexpr const char* kBindFile = "bind.dat";
inline constexpr const char* kDiskQuotaFile = "diskquot.dat";
inline constexpr const char* kRosterFile = "roster.dat";
inline constexpr const char* kPublicFoldersAlias = "public-folders";
inline constexpr const char* kPublicFoldersFileExtension = ".txt";
inline constexpr const char* kPublicFoldersDefinition = "DEFAULT_PUBLIC_FOLDERS";
inline constexpr uint8_t kPublicFoldersGroupwareFlags = 7;
inline constexpr const char* kDomainChangeAuthor = "System/DomainChange";
// Lines of the keyed list files and bind.dat are read up to this length.
inline constexpr size_t kSideFileLineMax = 255;

// One line of subdomains.dat as written back: the texts before and after its
// first "=" (trimmed, as they are otherwise).
struct TSubdomainsEntry {
  std::string DomainStr;
  std::string DomainTo;
};

// ---- text forms (no file access) -----------------------------------------------------

// Every line of the text (split at line feeds; no line after a final one).
std::vector<TSubdomainsEntry> ParseSubdomainsDat(const std::string& text);
// The target of the first rule whose pattern matches name (case-sensitive;
// lines are lower-cased, comments removed, lines without "=" skipped);
// False when no rule matches.
bool FindSubdomainRule(const std::string& text, const std::string& name, std::string& target);
// The value of the first line (comments removed, lower-cased, cut to 255
// bytes) that starts with key + "=" (key without case) or with "*="; "" when
// none does.
std::string KeyedValueOf(const std::string& text, const std::string& key);
// The addresses of bind.dat's text: its first line, cut to 255 bytes, trimmed.
std::string BindAddressesOf(const std::string& text);
// The roster text with the domain's line "[domain]" removed (with the line
// break after it) and, with add, appended once.
std::string RosterWithDomainEntry(const std::string& roster, const std::string& domain, bool add);

// ---- lookup fallbacks ----------------------------------------------------------------

// The index of the domain an address literal stands for, -1 when none. A
// name in square brackets loses them (also when nothing is found). With the
// primary domain bound to addresses, the domain bound to the address is
// found; otherwise one of the machine's own addresses stands for the primary
// domain. On success the name becomes the domain's.
int32_t ResolveAddressLiteralDomain(std::string& name);
// The index of the served domain that the first matching rule of
// subdomains.dat maps the name to, -1 when none (or when the rule maps the
// name to itself). On success the name becomes the target.
int32_t ResolveSubdomain(std::string& name);

// ---- bind.dat ------------------------------------------------------------------------

// The ";"-list of addresses of a domain with the has-IP flag; "" otherwise
// and when its bind.dat cannot be read.
std::string DomainBindAddresses(int32_t index);
// The first domain whose bind addresses meet the address (items whole,
// without case).
bool FindDomainByBindAddress(const std::string& address, int32_t& index);

// ---- keyed list files and disk quotas --------------------------------------------------

// KeyedValueOf the file's text; "" when the file cannot be read.
std::string ReadKeyedValue(const std::string& fileName, const std::string& key);
// The value as an integer (0 for an empty or bad value).
int32_t ReadKeyedInteger(const std::string& fileName, const std::string& key);
// Whether the domain's mail folder is below its quota in KB: the record's
// DiskQuota (the domain's own record when none is given, the primary
// domain's for an unknown name), else diskquot.dat's; no quota is no limit.
// size (optional) gets the low 32 bits of the folder's bytes. An empty
// domain passes; a name that may not be a folder name fails.
bool CheckDomainDiskQuota(const std::string& domain, const TDomainConfig* config, uint32_t* size = nullptr);

// ---- subdomains.dat ------------------------------------------------------------------

// Appends the file's lines. A missing file holds no lines; False when the
// file exists and cannot be read.
bool ReadSubdomainsDat(std::vector<TSubdomainsEntry>& list);
// Writes the lines (the file goes when there are none), through a temporary
// file, and tells the other cluster nodes.
bool WriteSubdomainsDat(const std::vector<TSubdomainsEntry>& list);

// ---- roster.dat and the first domain ------------------------------------------------------

// Removes the domain's line from its roster.dat (or from text, when given)
// and with add appends it again. False when the name is refused or the file
// cannot be written.
bool UpdateRosterDomainEntry(const std::string& domain, bool add, std::string* text = nullptr);
// The group account "public-folders" of the domain, whose member file (in
// the domain's configuration folder) holds the whole domain.
bool CreatePublicFoldersGroup(const std::string& domain);

// ---- accounts that change domain ----------------------------------------------------------

// Rewrites the account's file paths that lie under the old domain's
// configuration folder (its kind's path fields, "old/..." or "old\...") to
// the new domain's, with moveFiles moving the files too, and saves the
// account under its first alias at the new domain. False when nothing
// changed or either name may not be a folder name.
bool RebaseAccountPaths(TUserSetting& user, const std::string& oldDomain, const std::string& newDomain,
                        bool moveFiles);

}  // namespace gs
