// Part of unit SMTPUnit; include SMTPUnit.h.
// Recipient verification for backup and distributed domains: the domain's
// hosts (configured, else MX, else A), a short SMTP client session that
// probes one address with VRFY or RCPT TO at each host in turn, and the
// process-wide cache of the answers.
//
// Credentials for a host never come from the host list text: they are read
// from the client secrets file (a 0600 file of this user), and PLAIN and
// LOGIN are sent only inside TLS whose certificate was verified. AUTH
// arguments and the lines that follow an AUTH command never reach the log.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/OpenSSLUnit.h"
#include "db/AccountRecords.h"

namespace gs {

inline constexpr const char* kClientSessionPrefix = "Client session ";
inline constexpr const char* kClientConnectingFormat = "Connecting to '%s'";
inline constexpr const char* kClientNoConnectFormat = "Could not connect to '%s'";
inline constexpr const char* kClientConnected = "Connected";
inline constexpr const char* kClientDisconnected = "Disconnected";
inline constexpr const char* kClientSent = ">>> ";
inline constexpr const char* kClientReceived = "<<< ";
// What the log shows in place of a secret.
inline constexpr const char* kClientRedacted = "***";
inline constexpr const char* kClientBadEntryFormat = "Host entry '%s' is not a host, address or port";
inline constexpr const char* kClientInlineCredentials =
    "Credentials in the host list are ignored; they belong in the client secrets file";
inline constexpr const char* kClientNoSafeAuth =
    "Authentication skipped: PLAIN and LOGIN are sent only over verified TLS";
inline constexpr const char* kClientSecretsRefused =
    "Client secrets file refused (not a regular file of this user with mode 0600): ";

inline constexpr uint16_t kSMTPDefaultPort = 25;
// Longest host list entry and secrets file taken.
inline constexpr size_t kHostEntryMax = 255;
inline constexpr size_t kClientSecretsMax = 65536;
// Owner tag of the cache's thread lock.
inline constexpr int kVerifyCacheThreadLock = 4;
inline constexpr const char* kVerifyCacheLockTag = "SMTPUnit_10074";

// The answers of a verification.
enum TVerifyResult : uint8_t { vrUnknown = 0, vrUnsure = 1, vrExists = 2 };

// One entry of a host list: a host name, an IPv4 address or an IPv6 address
// (in brackets when a port follows), then optionally ":" and a port.
struct TSMTPHostEntry {
  std::string Host;
  uint16_t Port = kSMTPDefaultPort;
  // The entry began with "user:password@" (taken off and never used).
  bool InlineCredentials = false;
};
// False for an empty or over-long entry, an empty host, a port that is not
// 1-65535, or a host that is neither a name nor an address.
bool ParseSMTPHostEntry(const std::string& Entry, TSMTPHostEntry& Out);

// The user and password for Host and Port in the secrets text: one host a
// line, "host[:port] user password" (the password is the rest of the line,
// blanks and all; "#" starts a comment line). A line without a port serves
// every port of the host; host names compare without letter case.
bool FindHostCredentials(const std::string& SecretsText, const std::string& Host, uint16_t Port,
                         std::string& User, std::string& Password);

// The log form of a line the client sends: after "AUTH" only the
// mechanism, and a line sent while authentication is under way as a whole
// "***".
std::string RedactClientLine(const std::string& Line, bool InAuthentication);

// The ";" host list of the domain: its configured delivery hosts (group
// references expanded), else the exchanges of its MX records in answer
// order, else its first IPv4 address.
std::string GetDomainHosts(const TDomainConfig& DomainConfig, const std::string& Domain);

// One SMTP probe of Address at the host of Entry: 2 when the host confirms
// it, 0 when it refuses it, 1 when there is no definite answer.
uint8_t ProbeSMTPHost(const std::string& Entry, const std::string& Sender, const std::string& Address,
                      TDomainVerifyType VerifyType, SSL_CTX* TLSContext);

// Whether Address exists at the hosts of a backup or distributed domain:
// 0 no, 1 unsure, 2 yes (Host: the host entry that confirmed it, without
// credentials). Hosts that
// resolve to OwnIP are never asked (RCPT probes only). Answers are kept in
// the verification cache.
uint8_t VerifyRemoteRecipient(const std::string& OwnIP, const std::string& Sender, const std::string& Address,
                              const TDomainConfig& DomainConfig, const std::string& Domain, std::string& Host,
                              SSL_CTX* TLSContext);

// The verification cache, keyed by the bare address (angle brackets taken
// off; letter case does not count): made at the first store with the
// engine's expiry and size settings (an expiry of 0: no cache). Read gives
// True and the host (empty for "does not exist") for an entry not older
// than the expiry.
bool ReadVerifyCache(const std::string& Address, std::string& Host);
void StoreVerifyCache(const std::string& Address, const std::string& Host);
void FreeDistributedAccountCache();

}  // namespace gs
