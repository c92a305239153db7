// Unit SIPCallService: the call table as the SIP service holds it: the
// holder's call objects, the trust and authentication of requests (digest
// challenges with the server's own nonces, Basic over TLS), the redial
// rule's last number, and the entries through which target resolution and
// the message record reach the calls.
#pragma once

#include <cstdint>
#include <string>

#include "platform/VclBase.h"
#include "voip/SIPUnitEntries.h"

namespace gs {

class TSIPCallTable;
class TSIPRoundRobin;
class TVOIPServicesSettings;
struct TSIPInfo;

// The holder's objects, or null outside a SIP service.
TSIPCallTable* SIPCallTable();
TSIPRoundRobin* SIPRoundRobin();
TVOIPServicesSettings* VOIPServicesSettings();

// The challenge of the server's 401 and 407 answers.
inline constexpr const char* kSIPDigestChallenge =
    "Digest realm=\"%s\",qop=\"auth\",nonce=\"%s\",opaque=\"%s\",algorithm=MD5";
// How long a nonce is taken after it was made.
inline constexpr int64_t kSIPNonceLifeSeconds = 60;

// A nonce of this process: Base64 of the Unix time, 16 random bytes and an
// HMAC-SHA256 over both under a key made at start-up. Text is not carried.
std::string MakeNonce(const std::string& Text, int64_t Now);
// The nonce is one of ours (its MAC holds), not from the future and at most
// kSIPNonceLifeSeconds old.
bool CheckNonce(const std::string& Nonce, int64_t Now);

// An answered call's in-dialog request (its Call-ID, both tags, from one of
// the two parties); an ACK or CANCEL; or, with TrustRegistered or
// TrustRegisteredDevices, a request from a phone of the From account
// registered from this source and transport after authenticating there.
bool IsTrustedRequest(TSIPInfo& Message, bool TrustRegistered);
// Checks the request's credentials (Proxy-Authorization, then Authorization
// for a proxy request; Authorization for a REGISTER) against the device
// rules and the accounts; the account is registered at Address when
// AddToLocation. On failure the request is challenged (407 for a proxy
// request, else 401).
bool AuthenticateRequest(TSIPInfo& Message, bool Proxy, const std::string& Address, const std::string& CallID,
                         const std::string& Method, bool AddToLocation);

// The request carries digest credentials (Proxy-Authorization, else
// Authorization) of the account that Address (user at domain) names, under
// a nonce of ours whose count was not taken yet. Nothing is answered or
// registered.
bool DigestAuthenticatedAs(TSIPInfo& Message, const std::string& Address);

// The redial rule's number: read from the caller's call log of this month,
// else of the previous calendar month (Now is local time). False when
// nothing is found.
bool FindRedialNumber(const TSIPInfo& Message, const std::string& RuleNumber, TSIPRegex Kind, bool URINotRegistered,
                      std::string& Number, TDateTime Now);

// The unit: makes the nonce key and serves the call entries of
// SIPUnitEntries.h.
void InitializeSIPCallService();
void FinalizeSIPCallService();

}  // namespace gs
