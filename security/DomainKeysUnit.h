// Unit DomainKeysUnit: the per-domain DKIM settings ("domainkey.dat" in the
// domain's configuration folder) and the signing of an outgoing message
// file for its sender's domain.
#pragma once

#include <string>

#include "security/DomainKeys.h"

namespace gs {

inline constexpr const char* kDomainKeyFile = "domainkey.dat";

struct TDomainKey {
  bool Active = false;
  std::string Selector;
  // The d= domain; empty: the sender's.
  std::string Domain;
  // 0 to 3 (TCanonMethod); any other number is refused when signing.
  int32_t Method = cmRelaxed;
  std::string PrivateKey;
};

// Reads the five lines (missing ones read empty); True when the file could
// be read. A file that users other than its owner may read is logged, once
// per file and process.
bool LoadDomainKey(const std::string& FileName, TDomainKey& Key);
// Writes the five lines (CR LF; the key's own line breaks dropped) through a
// temporary name, readable by the owner only.
bool SaveDomainKey(const std::string& FileName, const TDomainKey& Key);
// The domain's "domainkey.dat" under the configuration folder; '' for a
// name that cannot be a folder.
std::string DomainKeyFileName(const std::string& Domain);

// Signs the message file for the domain of its Sender (else From) address
// when that domain is served and its key is active; a signature of the same
// selector is replaced. True when signed: FileName then names the new file
// and the old one is gone. A key that cannot be used is logged and the
// message stays unsigned.
bool DKIMSignMessageFile(std::string& FileName);

// The unit: the register of key files already reported.
void InitializeDomainKeysUnit();
void FinalizeDomainKeysUnit();

}  // namespace gs
