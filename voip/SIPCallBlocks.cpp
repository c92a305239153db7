/*
 * Holds separate helpers for SIP calls: shifting CSeq numbers between two call legs, building a
 * default SDP offer, collecting voicemail recipients and recognising voicemail accounts as echo
 * targets. They share no state with each other. The mapping table, the recipient list and the
 * settings each guard their own data with locks, and the mapping table hands out copies.
 */
#include "voip/SIPCallBlocks.h"

#include <string_view>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "platform/DateTimeCore.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitInfo.h"

namespace gs {

// ---- CSeq shifts -----------------------------------------------------------------

int32_t TSequenceMapping::MapRequestSequence(int32_t RSeq) const {
  // With Source 10 and Target 20, 22 becomes 12 and 19 becomes 8. Numbers below Target move down
  // one more, so 9 is never produced.
  return RSeq >= Target ? Source + (RSeq - Target) : Source - (Target - RSeq) - 1;
}

int32_t TSequenceMapping::MapResponseSequence(int32_t RSeq) const {
  // Undoes MapRequestSequence: with Source 10 and Target 20, 12 gives 22 and 8 gives 19.
  return RSeq >= Source ? Target + (RSeq - Source) : Target - (Source - RSeq) + 1;
}

void TSequenceMapping::Assign(const TSequenceMapping& Mapping) {
  Source = Mapping.Source;
  Target = Mapping.Target;
}

std::unique_ptr<TSequenceMapping> TSequenceMapping::Duplicate() const {
  auto copy = std::make_unique<TSequenceMapping>();
  copy->Assign(*this);
  return copy;
}

std::unique_ptr<TSequenceMapping> TGatewaySequenceMapping::GetMapping(const TSIPGateway* Gateway) {
  std::lock_guard guard(CS);
  const auto found = MappingHash.find(Gateway);
  // The copy is made under the lock, so the caller can use it freely while SetMapping changes the
  // stored one; null means the gateway has none.
  return found == MappingHash.end() ? nullptr : found->second->Duplicate();
}

void TGatewaySequenceMapping::SetMapping(const TSIPGateway* Gateway, const TSequenceMapping& Mapping) {
  std::lock_guard guard(CS);
  auto& stored = MappingHash[Gateway];
  if (!stored) stored = std::make_unique<TSequenceMapping>();
  stored->Assign(Mapping);
}

// ---- default offer ---------------------------------------------------------------

TSIPSDPClass::TSIPSDPClass() {
  const int64_t now = DateTimeToUnixTime(NowUTC());
  SessionID = std::to_string(now);
  // Unsigned 32-bit arithmetic wraps: a time of 1000 gives 1008, while 4294967290 gives 2.
  VersionID = std::to_string(static_cast<uint32_t>(static_cast<uint32_t>(now) + 8u));
  IP = kSIPSDPNullAddress;
  Software = kSIPSDPSoftware;
  Streams.emplace_back(kSIPSDPAudioStream);
}

std::string TSIPSDPClass::Get_() const {
  std::string text = "v=" + std::to_string(Version) + "\r\no=- " + SessionID + " " + VersionID + " IN IP4 " + IP +
                     "\r\ns=" + Software + "\r\nc=IN IP4 " + IP + "\r\nt=0 0\r\n";
  // Streams are appended as they are, so each must bring its own line ends.
  for (const std::string& stream : Streams) text += stream;
  return text;
}

void TSIPSDPClass::Set_(const std::string&) {}

// ---- voicemail recipients ----------------------------------------------------------

void TVoicemailInfo::AddEntry(const std::string& Entry) {
  std::lock_guard guard(CS);
  size_t start = 0;
  while (start <= Entry.size()) {
    size_t end = Entry.find(';', start);
    if (end == std::string::npos) end = Entry.size();
    const std::string item = Trim(std::string_view(Entry).substr(start, end - start));
    // Duplicates are found without regard to case, but the first spelling and order are kept:
    // "a@x; ;A@x" stores only "a@x".
    if (!item.empty() && AllEntries.insert(LowerCaseAscii(item)).second) FOrder.push_back(item);
    start = end + 1;
  }
}

std::vector<std::string> TVoicemailInfo::ListValidEntries() {
  std::lock_guard guard(CS);
  std::vector<std::string> valid;
  // Accounts are looked up on each call, so an entry may become valid or invalid after it was
  // added.
  for (const std::string& address : FOrder)
    if (AccountExists(address)) valid.push_back(address);
  return valid;
}

// ---- VoIP services settings ----------------------------------------------------------

namespace {
constexpr const char* kVoicemailType = "VOICEMAIL";
}  // namespace

TVOIPServicesSettings::TVOIPServicesSettings() : SettingsXML(std::make_unique<TXMLObject>()) {}

TVOIPServicesSettings::~TVOIPServicesSettings() = default;

void TVOIPServicesSettings::AddSettings(std::unique_ptr<TXMLObject> XML) {
  std::lock_guard guard(CS);
  SettingsXML = XML ? std::move(XML) : std::make_unique<TXMLObject>();
  // EchoCS is taken inside CS; code needing both must keep this order to avoid a deadlock.
  std::lock_guard echoGuard(EchoCS);
  // Cleared before the search, so settings without a matching root leave no old targets behind.
  EchoTargets.clear();
  TXMLObject* settings = nullptr;
  SettingsXML->XPath("/settings", xetXML, &settings);
  if (!settings) return;
  for (TXMLObject* child : settings->Children()) {
    if (child->XMLTagView() != "account") continue;
    if (!TextToBool(child->XPath("/active")) || child->XPath("/type") != kVoicemailType) continue;
    EchoTargets.insert(LowerCaseAscii(child->XPath("/user") + "@" + child->XPath("/server")));
  }
}

bool TVOIPServicesSettings::IsLocalEchoTarget(const TSIPCallTarget& Target) {
  const std::string address = LowerCaseAscii(ExtractSIPAddress(Target.Contact, true, true, true));
  // Only EchoCS is needed, as the lookup uses the prepared set and never touches the XML.
  std::lock_guard guard(EchoCS);
  return EchoTargets.count(address) > 0;
}

}  // namespace gs
