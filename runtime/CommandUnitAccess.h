// Who may talk to the server: SMTP path syntax, address splitting, served
// domains, IP lists (patterns, groups, names, "relay.dat"), the domain
// shield, per-service access lists, the per-account login restriction, the
// POP-before-SMTP records and the machine's own addresses.
#pragma once

#include <cstdint>
#include <string>

#include "net/SocketsUnit.h"
#include <utility>
#include <vector>

namespace gs {

inline constexpr const char* kSyntaxErrorReply = "501 5.5.4 Syntax error in parameters scanning";
inline constexpr const char* kUnbalancedReply = "501 5.5.2 %s... Unbalanced \"%s\"";
inline constexpr const char* kDomainRequiredReply = "501 5.5.2 %s... Domain name required";
inline constexpr const char* kRelayFile = "relay.dat";
inline constexpr const char* kDomainShieldFile = "domainshield.dat";
inline constexpr const char* kIPLoginFile = "iplogin.dat";
inline constexpr const char* kPOPBeforeSMTPFile = "popsmtp.dat";
inline constexpr int kPOPRecordSize = 64;
inline constexpr int kPOPRecordIPMax = 55;
inline constexpr int kPOPThreadLock = 10;
// A registered address relays for POPBeforeSMTPMinutes, at most this long.
inline constexpr int32_t kPOPBeforeSMTPMaxMinutes = 30;

// On acceptance with an "@", the address becomes its lower-case domain.
bool CheckAddressSyntax(std::string& address, std::string& reply, bool requireDomain);
bool CheckAddressSyntaxStr(std::string& address, std::string& reply, bool requireDomain);
void SplitMailboxDomain(const std::string& address, std::string& mailbox, std::string& domain, bool noDefaultDomain);
void SplitMailboxDomainStr(const std::string& address, std::string& mailbox, std::string& domain,
                           bool noDefaultDomain);
bool IsValidDomainName(const std::string& domain);
bool IsAddressOfLocalDomain(const std::string& address);
bool AddressListIsLocal(const std::string& list, int32_t count, bool anyMode);


bool IPInList(const std::string& ip, const std::string& list, bool useRelayFile);
bool DomainShieldMatch(const std::string& domain, const std::string& ip);
bool IsIPAccessAllowed(const std::string& ip, int serviceType, const std::string& list);
bool CheckIPRestriction(const std::string& ip, const std::string& account);
bool POPBeforeSMTP(const std::string& ip, bool registerIP);
bool ListsIntersect(const std::string& listA, const std::string& listB, bool groupMode, bool substringMode);
bool IsLocalAddressCached(const std::string& ip, bool refresh);
void StripReplyContinuationLines(std::string& text);

// An IP list made ready for many checks: plain IPv4 addresses, CIDR blocks
// and octet patterns that cover one run of addresses become merged ranges
// searched by halving; other patterns, groups and names are checked after
// them, names in the order given. The same entries, the same verdict as
// walking the list.
class TIPList {
public:
  // Adds the entries of one list (";"-separated; an empty entry ends it).
  void AddList(const std::string& list);
  // One list per line, comments cut and blanks trimmed ("relay.dat").
  void AddLines(const std::string& text);
  // Merges the ranges; call after the last Add.
  void Finish();
  bool Matches(const std::string& ip) const;
  size_t RangeCount() const { return FRanges.size(); }

private:
  std::vector<std::pair<uint32_t, uint32_t>> FRanges;
  std::vector<std::string> FPatterns;
  std::vector<std::string> FNames;
  std::vector<std::string> FSources;  // the lists as given
};

// The local-address cache's lock (unit start-up and shut-down).
void CreateLocalAddressListLock();
void FreeLocalAddressListLock();
// Drops the prepared "relay.dat" and the lists told of once (unit shut-down).
void FreeRelayListCache();

}  // namespace gs
