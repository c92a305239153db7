// Unit RovletUnit: the client of the lookup protocol that the servers of one
// distributed domain speak among themselves. An address query goes to every
// host of the domain at once over UDP and asks whether an account lives
// there; a GAL query asks the hosts one after another over TLS for the
// address-book entries of a group that lives elsewhere. The free functions
// decide when a remote server must be asked at all.
//
// Address queries carry two tokens made from the domain's shared secret: a
// fixed digest ("d=") and one that changes every 300 seconds ("dext="). Both
// travel in clear over UDP, so a query is not protected against replay; the
// peer servers read them as they are.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

enum TRovletResultType : uint8_t { mNoError = 0, mTempError = 1, mPermError = 2 };

inline constexpr uint16_t kRovletPort = 4069;           // address queries
inline constexpr int32_t kRovletGALReplyWait = 100000;  // ms per wait of a GAL reply
inline constexpr int32_t kRovletGALMaxReply = 300000000;
inline constexpr int32_t kRovletSlotSeconds = 300;      // lifetime of a "dext=" token

// Answer codes of both queries.
inline constexpr int32_t kRovletCodeExists = 5;
inline constexpr int32_t kRovletCodeUnknown = 3;
inline constexpr int32_t kRovletCodeBadCredentials = 2;

// The tokens for Address and the domain secret Password; UnixTime picks the
// 300-second slot of "dext=".
std::string RovletDToken(const std::string& Address, const std::string& Password);
std::string RovletDextToken(const std::string& Address, const std::string& Password, int64_t UnixTime);
// The request texts (Address without angle brackets).
std::string RovletAddressRequest(const std::string& Address, const std::string& Password, int64_t UnixTime);
std::string RovletGALRequest(const std::string& Address, const std::string& Password, int64_t UnixTime);
// A request as the log shows it: the token values of "d=" and "dext=" as "***".
std::string MaskRovletTokens(const std::string& Request);

// Reads an address query's answer: True when its first field is Address
// (letter case counts), with Code its second field (0 when that is not a
// number).
bool ReadRovletAnswer(const std::string& Datagram, const std::string& Address, int32_t& Code);

// How a GAL reply ends a host's turn.
enum class TRovletGALReply : uint8_t {
  Failure,  // not a reply for Address, a code other than 3 and 5, or a GAL beyond Limit: try on, temporary
  Unknown,  // code 3: try on, permanent
  Found,    // code 5: Text holds the unpacked GAL (empty when its stream is broken)
};
TRovletGALReply ReadRovletGALReply(const std::string& Reply, const std::string& Address, int32_t Limit,
                                   std::string& Text);

// A text for one log line: cut at its first control character, the cut
// counted as " (+ n octets)".
std::string ShortenForLog(const std::string& S);

class TRovletClient {
public:
  // Asks every host of the ";" list whether Address has an account there:
  // the host entry (credentials taken off) of the first that confirmed it,
  // or empty. AllAnswered: every host answered before the reply wait ran
  // out; Code: the last answer code received.
  static std::string QueryMultiple(const std::string& Hosts, const std::string& Address, const std::string& Password,
                                   bool& AllAnswered, int32_t& Code);
  // The unpacked GAL text of the group Address from the first host that has
  // it.
  static TRovletResultType QueryGALMembers(const std::string& Hosts, const std::string& Address,
                                           const std::string& Password, std::string& Text);
};

// Whether Address is served here: its domain is served and, for a
// distributed domain, the account is local. A text without "@" is taken as
// a domain name.
bool IsLocalAddress(const std::string& Address);
// Answers of VerifyDistributedRecipient.
enum TDistributedAnswer : int32_t {
  draNone = 0,       // not an address of a distributed domain served here
  draLocal = 1,      // the account is here
  draRemote = 2,     // it exists on a remote server of the domain (Reply names it)
  draUnknown = 3,    // the remote servers do not know it
  draTemporary = 4,  // they could not be asked
};
// For an address of a served distributed domain: whether the account is
// local, else what the domain's remote servers say.
TDistributedAnswer VerifyDistributedRecipient(const std::string& Address, std::string& Reply);
// For a group of a served distributed domain that verifies over this
// protocol: 1 when it is local, else 2 with its GAL text from a remote
// server, 3 unknown there, 4 could not be asked. 0 for any other address.
int32_t QueryRemoteGroupGAL(const std::string& Address, std::string& Text);
// The GAL texts of the remote groups nested in a group of such a domain,
// joined. False when listing the group failed or a remote group could not
// be fetched (Text then holds those fetched before).
bool QueryRemoteGALMembers(const std::string& GroupAddress, std::string& Text);

// The unit: the once-per-process flag of the credentials warning.
void InitializeRovletUnit();
void FinalizeRovletUnit();

}  // namespace gs
