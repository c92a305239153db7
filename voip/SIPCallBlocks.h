// Unit SIPCallBlocks: small pieces a call and the SIP server are built from:
//   - the CSeq translation of a call whose INVITE a trunk gateway re-sent with
//     credentials (one shift per gateway);
//   - the server's own session description, an audio offer with PCMU and
//     PCMA, for calls the server answers or places itself;
//   - the set of addresses a call was offered to, for the voicemail service;
//   - the VoIP services settings tree and the voicemail accounts it names.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

class TSIPGateway;
class TXMLObject;
struct TSIPCallTarget;

// Target is the caller's CSeq number at which the shift starts; Source the
// number the gateway side uses for it.
class TSequenceMapping : public TObject {
public:
  int32_t Source = 0;
  int32_t Target = 0;

  int32_t MapRequestSequence(int32_t RSeq) const;
  int32_t MapResponseSequence(int32_t RSeq) const;
  void Assign(const TSequenceMapping& Mapping);
  std::unique_ptr<TSequenceMapping> Duplicate() const;
};

// One call's mappings, by gateway. Callers get copies, so nobody holds a
// stored mapping outside the lock.
class TGatewaySequenceMapping {
public:
  std::unique_ptr<TSequenceMapping> GetMapping(const TSIPGateway* Gateway);
  // Stores a copy of Mapping's values; Mapping stays the caller's.
  void SetMapping(const TSIPGateway* Gateway, const TSequenceMapping& Mapping);

private:
  std::mutex CS;
  std::map<const TSIPGateway*, std::unique_ptr<TSequenceMapping>> MappingHash;
};

inline constexpr const char* kSIPSDPSoftware = "Tarnvek SIP 11.5.0.0 (2016-01-28)";
inline constexpr const char* kSIPSDPNullAddress = "0.0.0.0";
inline constexpr const char* kSIPSDPAudioStream =
    "m=audio 8000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=sendrecv\r\n";

// The server's default offer. Its connection address is 0.0.0.0: the offer
// names no reachable media address until the relay rewrites it.
class TSIPSDPClass {
public:
  int32_t Version = 0;
  std::string SessionID;
  std::string VersionID;
  std::string Software;
  std::string IP;
  std::vector<std::string> Streams;  // media sections, each ending with CR LF

  TSIPSDPClass();
  std::string Get_() const;
  // The text is accepted and changes nothing.
  void Set_(const std::string& SDP);
};

// The addresses a call was offered to, letter case ignored.
class TVoicemailInfo {
public:
  // Every item of the ";"-list, trimmed; empty items skipped.
  void AddEntry(const std::string& Entry);
  // The stored addresses that are accounts of this server, in the order
  // they were first added.
  std::vector<std::string> ListValidEntries();

private:
  std::mutex CS;
  std::vector<std::string> FOrder;
  std::unordered_set<std::string> AllEntries;  // lower case
};

// The VoIP services settings tree; the accounts of active voicemail services
// in it answer as local echo targets.
class TVOIPServicesSettings {
public:
  TVOIPServicesSettings();
  ~TVOIPServicesSettings();
  // Takes the tree over, frees the one before and rebuilds the echo targets.
  void AddSettings(std::unique_ptr<TXMLObject> XML);
  // The target's contact (user, host and port, no scheme or parameters) is
  // the address of an active voicemail service.
  bool IsLocalEchoTarget(const TSIPCallTarget& Target);

private:
  std::mutex CS;
  std::unique_ptr<TXMLObject> SettingsXML;
  std::mutex EchoCS;
  std::unordered_set<std::string> EchoTargets;  // lower case
};

}  // namespace gs
