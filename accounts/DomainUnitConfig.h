// Part of unit DomainUnit; include DomainUnit.h.
// Each served domain's settings record (TDomainConfig, 2497 bytes) and its
// file domain.cfg in the domain's folder under the configuration folder: one
// record scrambled as a whole. With the accounts in the database the record
// is the domain's row of Domains, and a save writes domain.cfg as well.
//
// Domain names become a folder name only after IsDomainFolderName; a name
// that fails it is refused by every operation here. RovletPassword is a
// secret: it never reaches a log, and domain.cfg is written 0600.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/AccountRecords.h"

namespace gs {

inline constexpr const char* kDomainConfigFile = "domain.cfg";

// The domain's domain.cfg: the configuration folder, the name, the file.
std::string DomainConfigFileName(const std::string& domain);
// The record of domain.cfg's bytes: the first 2497 unscrambled, a shorter
// file as far as it goes, the rest zero.
TDomainConfig DomainConfigFromFile(std::string_view bytes);
// The bytes domain.cfg holds for a record.
std::string DomainConfigFileImage(const TDomainConfig& config);

// Reads the domain's record (the name lower-cased; an address literal or a
// subdomain rule may first turn it into the served domain it stands for).
// From the account list cache when useCache allows it, else from the
// accounts database, else from domain.cfg. domainTo, when given, gets the
// target of an alias domain, or the served domain a subdomain rule led to;
// otherwise it is left alone. False, with a zero record, when nothing could
// be read or the name is refused.
bool LoadDomainConfig(const std::string& domain, TDomainConfig& config, std::string* domainTo = nullptr,
                      bool useCache = true);
bool LoadDomainConfigByIndex(TDomainConfig& config, int32_t index);
// Saves the record of the domain at index: its database row (accounts in the
// database; no row is inserted) and, in every mode, domain.cfg through a
// temporary file and a rename, so a reader never sees a part of a record.
// Saves are serialised. On success the change is logged as who's ("System"
// when empty) and announced (IDomainCalls::DomainChanged); a new primary
// domain (index 0) also gets its roster entry and public-folders group.
bool SaveDomainConfig(const TDomainConfig& config, int32_t index, bool isNew, const std::string& who);

// Small readers over LoadDomainConfig; each gives a neutral answer when the
// record cannot be read.
std::string GetDomainDomainTo(const std::string& domain);
// Empty when blank.
std::string GetDomainAdminEmail(const std::string& domain);
std::string GetDomainFolderPath(const std::string& domain);
// Fails closed: False for an unknown domain, a record that cannot be read
// and a domain whose users are all disabled.
bool DomainUsersEnabled(const std::string& domain);
// False only for a domain that expires and whose expiry date lies before
// today (a domain expiring today is valid all day).
bool DomainNotExpired(const std::string& domain);
// False when the domain's record cannot be read or the chain of alias
// domains that starts at it (DomainTo of each) leads back to a domain
// already on it. work is used to load the records.
bool CheckDomainToChain(const std::string& domain, TDomainConfig& work);

// ---- what reading and saving a domain's settings call in the side files
// (DomainUnitFiles.cpp), which read the settings through this part ----
// Turns an address literal into its served domain (when literals are
// resolved) and, with subdomain lookup on, a name the list does not serve
// into the target of its subdomain rule. True when a subdomain rule rewrote
// the name.
bool NormalizeDomainName(std::string& name);
// A new primary domain: its roster line and its public-folders group.
void InitFirstDomain(const TDomainConfig& config, int32_t index);

}  // namespace gs
