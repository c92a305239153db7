// Unit SIPGateway: trunks to outside SIP providers. Each gateway registers
// the server at its provider (REGISTER with digest credentials, refreshed
// before it runs out), recognises requests the provider sends to this
// server, routes outbound calls by its rules and rewrites what passes it
// (From, To, Contact, Refer-To, credentials, CSeq). When the provider
// challenges an INVITE, the gateway can send it again with the trunk's
// credentials on the caller's behalf and map the CSeq numbers between the
// two sides.
//
// The gateways are built by the SIP service from its configuration and kept
// in the holder's list (voip/SIPService.h); nothing here writes that
// configuration. Only FindGateway takes the list's lock; the list is filled
// before the service's threads start and emptied after they are joined.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/VclBase.h"
#include "voip/SIPUnitEntries.h"

namespace gs {

class TSIPCall;
struct TSIPCallTarget;
struct TSIPInfo;

// An outbound routing rule of a gateway.
struct TSIPSearchRule {
  std::string Desc;
  std::string Condition;  // pattern(s) of the dialled address
  std::string Rewrite;    // new target, "$" references allowed
  TSIPRegex Regex = siprEquals;
  bool StripNumber = false;
  bool URINotRegistered = false;
};

struct TSIPGatewayStruct {
  bool Active = false;
  bool NoRegister = false;
  std::string Title;
  std::string Server;
  std::string User;
  std::string Pass;
  std::string Contact;  // ";"-list; the first is registered, learnt ones appended
  std::string Proxy;    // host[:port] of REGISTER; empty: Server
  int32_t Expire = 0;
  bool KeepURI = false;
  bool ReplaceFrom = false;
  std::string ReplaceFromValue;
  bool SimulateInvite = false;
  bool ReplaceTo = false;
  bool ReplaceContact = false;
  int32_t MaxCalls = 0;
  bool IgnorePlusRewrite = false;
  bool IgnoreRTPProxy = false;
  std::string ReferRewriteDomain;
  std::vector<TSIPSearchRule> Rules;
  bool Restrict = false;
  std::string RestrictedUsers;
  std::string TargetUsers;
  bool _Registered = false;
};

// Modes of FindGateway.
inline constexpr int32_t kFindGatewayByContact = 0;
inline constexpr int32_t kFindGatewayByCallID = 1;

// Flags of ProcessAuthorization.
inline constexpr int32_t kAuthorizationWrapNonce = 1;    // hand the challenge on with the nonce wrapped
inline constexpr int32_t kAuthorizationUnwrapNonce = 2;  // turn credentials back to the provider's nonce

inline constexpr const char* kSIPUserAgent = "Tarnvek SIP 11.5.0.0 (2016-01-28)";

class TSIPGateway : public TObject {
public:
  TSIPGateway();

  std::string RCallID;
  int32_t RCSeq = 0;
  int32_t LastResponse = 0;
  int32_t FailedRegister = 0;
  int32_t LastCheck = 0;
  bool Registered = false;
  std::string RemoteAddress;
  int32_t RemotePort = 0;
  std::string Route;
  TDateTime TimeStamp = 0;
  TSIPGatewayStruct Struct;
  bool Unregister = false;
  std::string realm, nonce, opaque, qop;
  bool Proxy = false;
  // The branch of the REGISTER sent last: only its answer counts.
  std::string RBranch;
  // Guards the registration state, the challenge and Struct.Contact (the
  // only part of Struct that changes); held briefly, never across a send.
  mutable std::mutex CS;

  // Registration refresh; the service calls it periodically.
  void Timer();
  // Sends a REGISTER, answering Challenge when given.
  void ProcessRegister(const TSIPInfo* Challenge = nullptr);
  // An answer to the gateway's REGISTER.
  void ProcessLocalResponse(TSIPInfo& Message);
  // A challenge (responses) or credentials (requests) in Message; see the
  // kAuthorization* flags for the nonce's forms.
  static bool ProcessAuthorization(TSIPInfo& Message, bool& ProxyAuth, std::string& Header, std::string& Nonce,
                                   std::string& Opaque, std::string& Realm, std::string& Qop,
                                   const std::string& ReplaceRealm, int32_t Flags);
  std::string GetAuthorization(const std::string& URI, const std::string& Command, const std::string& Nonce,
                               const std::string& Opaque, const std::string& Realm, const std::string& Qop) const;
  // The digest credentials value (MD5; with Qop a fresh cnonce and nc).
  static std::string GetAuthorizationData(const std::string& UserName, const std::string& Password,
                                          const std::string& URI, const std::string& Command,
                                          const std::string& Nonce, const std::string& Opaque,
                                          const std::string& Realm, const std::string& Qop, int32_t NCount);
  bool PreProcessRequest(TSIPInfo& Message, bool SetCaller);
  void ProcessRequest(TSIPInfo& Message);
  void PostProcessRequest(TSIPInfo& Message, const std::string& URI, TSIPCall* Call, bool DontMapSequenceNumber);
  void PostProcessResponse(TSIPCall& Call, TSIPInfo& Message);
  // Sends the call's INVITE again with credentials for a challenge of CSeq
  // ReqSeq. Nothing when the challenge is older than the last one answered.
  void SimulateInvite(TSIPCall& Call, uint32_t ReqSeq, const std::string& FNonce, const std::string& FOpaque,
                      const std::string& FQop, bool ProxyAuth);
  void MapRequestSeq(TSIPInfo& Message, TSIPCall& Call);
  void MapResponseSeq(TSIPInfo& Message, TSIPCall& Call);

  // The address chosen for From by ReplaceFrom; Fallback is the local part
  // used when neither ReplaceFromValue nor User is set.
  std::string ReplacedFromAddress(const std::string& FallbackAddress) const;
  // Struct.Contact as it stands (answers to REGISTER append to it).
  std::string ContactList() const;
};

// The nonce of a challenge handed on to a caller, and back.
std::string WrapGatewayNonce(const std::string& Nonce);
std::string UnwrapGatewayNonce(const std::string& Wrapped);

TSIPGateway* FindGateway(const std::string& Text, int32_t Mode);
TSIPGateway* FindGatewayBySource(const TSIPInfo& Message);
intptr_t FindGatewayTargetIndex(const TSIPInfo& Message, const std::vector<TSIPCallTarget>& Targets);
bool RouteGatewayRequest(TSIPInfo& Message);
// The trunk hooks of a response forwarded back along its Vias; False when
// the gateway answered a challenge itself and the response stays here.
bool GatewayResponse(TSIPInfo& Message);

// The clock of the registration timing (local time); tests step it.
using TGatewayClock = TDateTime (*)();
TGatewayClock SetGatewayClock(TGatewayClock Clock);

// The unit: fills the trunk entries of SIPUnitEntries.h.
void InitializeSIPGateway();
void FinalizeSIPGateway();

}  // namespace gs
