/*
 * Keeps the locations of registered SIP accounts and the contacts behind them. A REGISTER is read
 * into a plain request first, applied to its location under the lock, and its answer headers are
 * written once that scope is left. FByHandle owns the locations, while the key index and the
 * address index hold bare pointers, so both must let go of a location before its owner entry is
 * erased. Methods that hold the lock call others that take it again, so it has to be recursive. A
 * location whose last contact is deleted or expires is removed as well.
 */
#include "voip/SIPLocationTable.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/RealtimeStatisticsUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/DomainUnitCore.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"
#include "net/SocketsUnit.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitFiles.h"
#include "voip/SIPLocationCalls.h"
#include "voip/SIPRuleRecords.h"
#include "voip/SIPToolsHeaders.h"
#include "voip/SIPUnitInfo.h"
#include "voip/VoIPSettings.h"

namespace gs {

namespace {

// Half a millisecond: an expiry that has come within the clock's rounding.
constexpr double kHalfMillisecond = 0.5 / 86400000.0;

// Numbers new locations; the first gets 1.
constinit std::atomic<uint32_t> gNextLocationID{0};

std::string Cut(std::string text, size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

// A header or parameter value that is a plain decimal number; False for
// anything else (absent, signed, too long, other characters).
bool DecimalValue(const std::string& text, int32_t& value) {
  // At most nine digits pass, so the largest result is 999999999 and the sum cannot overflow
  // int32_t. On False the caller's value keeps what it held.
  const std::string trimmed = Trim(text);
  if (trimmed.empty() || trimmed.size() > 9) return false;
  int32_t result = 0;
  for (char c : trimmed) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  value = result;
  return true;
}

// A Call-ID as a contact keeps it, so that one longer than the field
// still finds its contacts.
std::string StoredCallID(const std::string& callID) { return Cut(callID, 127); }

// The line feed keeps host and port apart: without it a host ending in ".1" with port 15060 and
// one ending in ".11" with port 5060 would both end in ".115060" and share a key.
std::string AddressKey(const std::string& ip, int32_t port) { return ip + '\n' + std::to_string(port); }

// A key put together in room on the stack for a look-up; one too long for
// it goes to spill.
constexpr size_t kKeyRoom = 128;
using TKeyRoom = std::array<char, kKeyRoom>;

// AddressKey(ip, port) as a view.
std::string_view AddressKeyView(const std::string& ip, int32_t port, TKeyRoom& room, std::string& spill) {
  // 11 is the length of the longest int32_t text, "-2147483648", so an ip of up to 116 characters
  // fits (116 + 1 + 11 = 128) and to_chars cannot run out of room. The view points into room or
  // spill and lasts only while they stay unchanged.
  if (ip.size() + 1 + 11 > room.size()) {
    spill = AddressKey(ip, port);
    return spill;
  }
  std::memcpy(room.data(), ip.data(), ip.size());
  room[ip.size()] = '\n';
  char* const digits = room.data() + ip.size() + 1;
  const char* const end = std::to_chars(digits, room.data() + room.size(), port).ptr;
  return std::string_view(room.data(), static_cast<size_t>(end - room.data()));
}

// LowerCaseAscii(key) as a view.
std::string_view LowerKeyView(const std::string& key, TKeyRoom& room, std::string& spill) {
  // Lower-casing ASCII keeps the length, so a key of exactly 128 characters still fits. As with
  // AddressKeyView, the result borrows room or spill.
  if (key.size() > room.size()) {
    spill = LowerCaseAscii(key);
    return spill;
  }
  for (size_t i = 0; i < key.size(); ++i) room[i] = LowerAscii(key[i]);
  return std::string_view(room.data(), key.size());
}

// A Contact item split into its URI and the parameters that follow it. With
// angle brackets the URI is what they enclose; without, it ends at the first
// ";", where the item's own parameters begin (so "sip:a@b;expires=0" removes
// the contact "sip:a@b").
void SplitContactItem(const std::string& item, std::string& uri, std::string& params) {
  // With "<sip:a@b;transport=tcp>;expires=60" the URI keeps its own transport parameter and params
  // becomes ";expires=60". A "<" that is never closed falls through to the form without brackets.
  const size_t open = item.find('<');
  const size_t close = open == std::string::npos ? std::string::npos : item.find('>', open);
  if (close != std::string::npos) {
    uri = item.substr(open + 1, close - open - 1);
    params = item.substr(close + 1);
    return;
  }
  const size_t semi = item.find(';');
  uri = Trim(item.substr(0, semi));
  params = semi == std::string::npos ? std::string() : item.substr(semi);
}

// One further hop of the route: "sip:" host ":" port ";lr;transport=" t,
// from a Via value such as "SIP/2.0/TCP 192.0.2.4:5070;received=...".
std::string ViaHop(const std::string& via) {
  const std::string value = Trim(via);
  const size_t blank = value.find_first_of(" \t");
  const std::string protocol = value.substr(0, blank);
  const std::string rest = blank == std::string::npos ? std::string() : Trim(value.substr(blank));
  const size_t semi = rest.find(';');
  const std::string sentBy = Trim(rest.substr(0, semi));
  const std::string params = semi == std::string::npos ? std::string() : rest.substr(semi);

  // A Via without a port counts as 5060. The received and rport parameters then win over the
  // sent-by part, since they tell where the request really came from; an rport without a value
  // changes nothing.
  uint16_t port = 0;
  std::string host = SplitHostPort(sentBy, &port);
  std::string portText = port ? std::to_string(port) : "5060";
  if (const std::string received = GetHeaderParam(params, "received"); !received.empty()) host = received;
  if (const std::string rport = GetHeaderParam(params, "rport"); !rport.empty()) portText = rport;
  // An IPv6 host needs brackets, or its colons would run into the port that is appended below.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";

  // The transport parameter comes first, then the third part of the protocol ("SIP/2.0/TCP" gives
  // "TCP"), and UDP when neither is there.
  std::string transport = GetHeaderParam(params, "transport");
  if (transport.empty()) {
    const size_t first = protocol.find('/');
    const size_t second = first == std::string::npos ? std::string::npos : protocol.find('/', first + 1);
    if (second != std::string::npos) transport = protocol.substr(second + 1);
  }
  if (transport.empty()) transport = "UDP";
  return std::string(kSIPScheme) + host + ":" + portText + ";lr;transport=" + transport;
}

}  // namespace

// ---- TSIPLocation ------------------------------------------------------------

void TSIPLocation::SetDeviceInfo(const TSIPDevice* Device) {
  if (!Device) return;
  CallerID = Device->_SIPURIFrom;
  Forwarding = Device->_CallForwarding;
}

// ---- TSIPLocationTable -------------------------------------------------------

void TSIPLocationTable::AddAddress(const std::string& Key, TSIPLocation& Location) {
  // The first location at an address sits in FByAddress and later ones queue in FMoreByAddress in
  // order of arrival, so the usual case of one location per address needs no list.
  if (!FByAddress.Insert(Key, &Location)) FMoreByAddress[Key].push_back(&Location);
}

// Keeps the rule that FMoreByAddress has an entry for a key only while FByAddress has one: when
// the first location goes, the head of the queue moves up into its place.
void TSIPLocationTable::RemoveAddress(const std::string& Key, const TSIPLocation& Location) {
  const auto more = FMoreByAddress.empty() ? FMoreByAddress.end() : FMoreByAddress.find(Key);
  if (FByAddress.Find(Key) == &Location) {
    FByAddress.Erase(Key);
    if (more == FMoreByAddress.end()) return;
    // The next one in order becomes the first.
    FByAddress.Insert(Key, more->second.front());
    more->second.erase(more->second.begin());
  } else {
    if (more == FMoreByAddress.end()) return;
    std::erase(more->second, &Location);
  }
  // An empty list must not stay behind, because the promotion above takes front() without testing
  // for it.
  if (more->second.empty()) FMoreByAddress.erase(more);
}

// Visits the locations at an address in order of arrival until Visit returns true. Visit must not
// change the address index, as the loop walks the live list. The caller holds the lock.
template <class F>
void TSIPLocationTable::ForEachAtAddress(std::string_view Key, F&& Visit) const {
  TSIPLocation* const first = FByAddress.Find(Key);
  if (!first || Visit(first) || FMoreByAddress.empty()) return;
  if (const auto more = FMoreByAddress.find(Key); more != FMoreByAddress.end())
    for (TSIPLocation* location : more->second)
      if (Visit(location)) return;
}

TSIPLocationTable::TSIPLocationTable(TRealtimeStatistics* Statistics) : Statistics(Statistics) {}

TSIPLocationTable::~TSIPLocationTable() = default;

TDateTime TSIPLocationTable::Now() const { return FClock ? FClock() : NowLocalCached(); }

void TSIPLocationTable::CountChanged() {
  if (Statistics) Statistics->SetServerConns(LocationCount);
}

// Expects a key that is already lower-case, as AddKey stores them, and a caller that holds the
// lock.
TSIPLocation* TSIPLocationTable::FindKey(std::string_view LowerKey) {
  return FKeys.Find(LowerKey);
}

std::string TSIPLocationTable::AliasDomainKey(const std::string& Key) {
  // The alias domain's accounts live in its DomainTo.
  const size_t at = Key.rfind('@');
  if (at == std::string::npos || !IsLocalDomain(Key.substr(at + 1))) return std::string();
  const std::string domainTo = GetDomainDomainTo(Key.substr(at + 1));
  return domainTo.empty() ? std::string() : LowerCaseAscii(Key.substr(0, at + 1) + domainTo);
}

// Tries the address itself again before the alias key: RegisterLocation drops the lock while it
// works out the alias, and another thread may have created the location in that time.
TSIPLocation* TSIPLocationTable::FindAddress(const std::string& LowerKey, const std::string& AliasKey) {
  TSIPLocation* location = FindKey(LowerKey);
  if (!location && !AliasKey.empty()) location = FindKey(AliasKey);
  return location;
}

// Looks up by handle when Number is not 0, otherwise by address and then by its alias domain. A
// CallID that is not empty narrows this further: the location counts only if one of its contacts
// registered under it. The pointer is borrowed and RemoveLocation destroys what it points to, so
// hold the lock for as long as it is used.
TSIPLocation* TSIPLocationTable::FindLocation(const std::string& Key, uint32_t Number, const std::string& CallID) {
  try {
    const std::string lower = Number == 0 ? LowerCaseAscii(Key) : std::string();
    std::unique_lock guard(Lock);
    TSIPLocation* location = nullptr;
    if (Number != 0) {
      const auto found = FByHandle.find(Number);
      location = found == FByHandle.end() ? nullptr : found->second.get();
    } else {
      location = FindKey(lower);
      if (!location) {
        // The domain files are read outside the table's lock (unless the
        // caller holds it).
        guard.unlock();
        const std::string aliasKey = AliasDomainKey(Key);
        if (aliasKey.empty()) return nullptr;
        guard.lock();
        location = FindKey(aliasKey);
      }
    }
    if (!location || CallID.empty()) return location;
    const std::string callID = StoredCallID(CallID);
    for (const TSIPContact& contact : location->Contacts)
      if (contact.CallID == callID) return location;
    return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

TSIPLocation* TSIPLocationTable::FindRegisteredSource(const std::string& Address, const std::string& CallID,
                                                       const TSIPInfo& Message) {
  // Held over both steps so that the location cannot vanish between look-up and contact scan; the
  // unlock inside FindLocation gives back just its own level of the lock.
  std::lock_guard guard(Lock);
  TSIPLocation* location = FindLocation(Address, 0, CallID);
  if (!location) return nullptr;
  // The Call-ID travels in clear: it vouches for a REGISTER only from the
  // source that registered under it.
  const std::string callID = StoredCallID(CallID);
  for (const TSIPContact& contact : location->Contacts)
    if (contact.CallID == callID && contact.IP == Message.RemoteAddress && contact.Port == Message.RemotePort &&
        contact.Transport == Message.Transport)
      return location;
  return nullptr;
}

// Aliases and the index hold the lower-case key while Emails keeps the spelling given. At is the
// place in Aliases, and a value past the end appends.
void TSIPLocationTable::AddKey(TSIPLocation& Location, const std::string& Key, size_t At) {
  std::string lower = LowerCaseAscii(Key);
  // A key another location held is this one's now.
  FKeys.Erase(lower);
  FKeys.Insert(lower, &Location);
  if (At > Location.Aliases.size()) At = Location.Aliases.size();
  Location.Aliases.insert(Location.Aliases.begin() + static_cast<ptrdiff_t>(At), std::move(lower));
  Location.Emails += Key + ";";
}

// What a REGISTER asks, read from the message before the table's lock is
// taken.
struct TSIPLocationTable::TRequest {
  struct TItem {
    // Contact is the whole item, which goes back in the answer; URI is the part that identifies
    // the contact when it is refreshed or removed.
    std::string Contact, URI;
    bool Removal = false;
    int32_t Seconds = kSIPDefaultExpires;
  };
  std::string CallID;  // as a contact keeps it
  std::vector<TItem> Items;
  std::string IP, Transport, FromFilter, Route;
  int32_t Port = 0;
  int32_t Hops = 0;
};

// Works on the message alone and touches no table state, which is why it can run before the lock
// is taken.
TSIPLocationTable::TRequest TSIPLocationTable::ReadRequest(const TSIPInfo& Message, const std::string& CallID) {
  TRequest request;
  request.CallID = StoredCallID(CallID);
  int32_t headerExpires = 0;
  const bool headerNumeric = DecimalValue(GetHeader(Message.Data, "Expires: "), headerExpires);
  const bool headerRemoves = headerNumeric && headerExpires == 0;
  const int32_t contactExpires = VoIPSettings().SIPContactExpires;
  std::vector<std::string> items;
  GetHeaderValues(Message.Data, "Contact: ", items);
  // Each item's text moves on into its entry: no copy of it is left behind.
  for (std::string& item : items) {
    // A value that could carry a header of its own into the answer.
    // Two searches for one byte each: find_first_of over a set of two calls
    // memchr once for every byte of the item.
    if (item.find('\r') != std::string::npos || item.find('\n') != std::string::npos) continue;
    TRequest::TItem entry;
    std::string params;
    SplitContactItem(item, entry.URI, params);
    int32_t paramExpires = 0;
    const bool paramNumeric = DecimalValue(GetHeaderParam(params, "expires"), paramExpires);
    entry.Removal = (paramNumeric && paramExpires == 0) || headerRemoves;
    // A configured contact expiry overrides what the phone asks. With that setting at 0, an item
    // with expires=600 under a header of 3600 gets 600, an item without its own value gets 3600,
    // and with neither kSIPDefaultExpires stays.
    if (contactExpires != 0) entry.Seconds = contactExpires;
    else if (paramNumeric) entry.Seconds = paramExpires;
    else if (headerNumeric) entry.Seconds = headerExpires;
    // The item is moved from here, so this has to come after its URI and parameters are read. The
    // URI is cut to the same length in every request, so a longer one still matches its stored
    // contact.
    entry.Contact = Cut(std::move(item), 255);
    entry.URI = Cut(std::move(entry.URI), 127);
    request.Items.push_back(std::move(entry));
  }
  std::vector<std::string> vias;
  GetHeaderValues(Message.Data, "Via: ", vias);
  request.Hops = static_cast<int32_t>(vias.size());
  // Put together in one buffer of its final size (a usual route).
  constexpr std::string_view kLooseRoute = ";lr;transport=";
  std::string route;
  // Room for the ":" and for up to 11 characters of port, so the first hop is appended without
  // growing the buffer.
  route.reserve(Message.SIP.size() + Message.RemoteAddress.size() + 1 + 11 + kLooseRoute.size() +
                Message.Transport.size());
  route.append(Message.SIP).append(Message.RemoteAddress).append(":");
  route.append(std::to_string(Message.RemotePort)).append(kLooseRoute).append(Message.Transport);
  // Starts at 1 because the topmost Via is the direct sender, whose hop was just built from the
  // real source address. Once 127 characters are reached, further hops would be cut off anyway.
  for (size_t v = 1; v < vias.size() && route.size() < 127; ++v) route += "," + ViaHop(vias[v]);
  request.Route = Cut(std::move(route), 127);
  request.IP = Cut(Message.RemoteAddress, 127);
  request.Port = Message.RemotePort;
  request.Transport = Cut(Message.Transport, 127);
  request.FromFilter = Message.FromFilter;
  return request;
}

// The request's own Contact lines are dropped first, so the answer lists just the bindings passed
// in, and none when the list is empty.
void TSIPLocationTable::WriteAnswer(TSIPInfo& Message, const std::vector<std::string>& Contacts) {
  // The header toolkit removes the lines of both forms, "Contact:" and the
  // compact "m:", in one pass over the headers: no second one for "m:".
  RemoveHeader(Message.Data, "Contact: ", false);
  for (const std::string& value : Contacts) AddHeader(Message.Data, "Contact: ", value);
}

bool TSIPLocationTable::RegisterLocation(TSIPInfo& Message, const std::string& CallID, const std::string& Address,
                                         const std::string& Aliases, const std::string& Domain,
                                         const TSIPDevice* Device, bool Proxy) {
  // The proxy flag only kept a "*" with expiry 0 from the contact step;
  // here such a "*" removes the bindings of the request's Call-ID, as any
  // "*" that comes with a removal does.
  static_cast<void>(Proxy);
  try {
    const TRequest request = ReadRequest(Message, CallID);
    TKeyRoom room;
    std::string spill;
    const std::string_view lower = LowerKeyView(Address, room, spill);
    std::vector<std::string> answer;
    {
      std::unique_lock guard(Lock);
      TSIPLocation* location = FindKey(lower);
      if (!location) {
        // The lock is free while the alias domain is worked out, so whatever was looked up before
        // is stale and both keys are searched again after relocking.
        guard.unlock();
        const std::string aliasKey = AliasDomainKey(Address);
        guard.lock();
        location = FindAddress(std::string(lower), aliasKey);
        if (!location) location = CreateLocation(Address, Aliases, Domain, Device);
      }
      // A location just created for a request that adds no contact does not outlast this call,
      // since ApplyRequest removes a location that ends up empty. The pointer must not be used
      // after it.
      answer = ApplyRequest(request, *location);
    }
    WriteAnswer(Message, answer);
  } catch (const std::exception& e) {
    LogError(std::string("SIP registration of ") + Address + " failed: " + e.what());
  }
  return true;
}

// The caller holds the lock and has made sure that the address has no location yet. The new
// location has no contacts; ApplyRequest adds them in the same locked stretch.
TSIPLocation* TSIPLocationTable::CreateLocation(const std::string& Address, const std::string& Aliases,
                                                const std::string& Domain, const TSIPDevice* Device) {
  auto created = std::make_unique<TSIPLocation>();
  TSIPLocation* location = created.get();
  const uint32_t id = ++gNextLocationID;
  location->SessionHandle = id;
  location->ID = id;
  location->Start = Now();
  location->SetDeviceInfo(Device);
  // Ownership passes to the table here and leaves created empty, which is why the bare pointer was
  // taken beforehand.
  FByHandle[id] = std::move(created);
  // The presence call runs with the table's lock held, here and in RemoveLocation, so whatever
  // serves it must not wait for a thread that needs this table.
  AnnounceSIPPresence(Address, true);

  location->Email = Aliases.substr(0, Aliases.find(';')) + "@" + Domain;
  location->Phone = Cut(PhoneAliases(Aliases), 255);
  size_t index = 0;
  for (const std::string& raw : SplitText(Aliases, ';')) {
    const std::string alias = Trim(raw);
    if (alias.empty()) continue;
    // An alias with "#" is also found in its URL-encoded form. That extra key goes to the end
    // while plain aliases are inserted by index, so "a#;b" ends up as a#, b, a%23 and the plain
    // ones stay in front in their order.
    if (alias.find('#') != std::string::npos)
      AddKey(*location, ReplaceFlags(alias, "#", URLEncode("#"), rfReplaceAll) + "@" + Domain,
             location->Aliases.size());
    AddKey(*location, alias + "@" + Domain, index++);
  }
  ++LocationCount;
  // Counts locations created, not refreshes; unlike LocationCount it does not go down when one is
  // removed.
  ++RegistrationCount;
  if (LocationCount > MaxLocationCount) MaxLocationCount = LocationCount;
  CountChanged();
  return location;
}

// Updates contacts but never creates a location. With Location null it has to be found by Call-ID
// and source, and False means there was none and Message is unchanged. A Location passed in is
// used without another look-up, so it must still be in the table.
bool TSIPLocationTable::RegisterContacts(TSIPInfo& Message, const std::string& CallID, const std::string& Address,
                                         TSIPLocation* Location, bool Proxy) {
  static_cast<void>(Proxy);
  try {
    const TRequest request = ReadRequest(Message, CallID);
    std::vector<std::string> answer;
    {
      std::lock_guard guard(Lock);
      if (!Location) Location = FindRegisteredSource(Address, CallID, Message);
      if (!Location) return false;
      answer = ApplyRequest(request, *Location);
    }
    WriteAnswer(Message, answer);
  } catch (const std::exception&) {
  }
  return true;
}

// The caller holds the lock. Items apply in message order, so a later item for the same URI
// overwrites an earlier one. Location may be destroyed before this returns.
std::vector<std::string> TSIPLocationTable::ApplyRequest(const TRequest& Request, TSIPLocation& Location) {
  const TDateTime now = Now();
  for (const TRequest::TItem& item : Request.Items) {
    if (item.URI == "*") {
      if (!item.Removal) continue;
      // Runs from the back because DeleteContact fills the gap with the last contact, which this
      // loop has then already checked.
      for (intptr_t i = static_cast<intptr_t>(Location.Contacts.size()) - 1; i >= 0; --i)
        if (Location.Contacts[static_cast<size_t>(i)].CallID == Request.CallID) DeleteContact(Location, i);
      continue;
    }
    intptr_t index = FindContact(Location, item.URI);
    if (item.Removal) {
      if (index >= 0) DeleteContact(Location, index);
      continue;
    }
    // A new contact goes to the front and the former first one to the back: adding C to A, B gives
    // C, B, A. Searches from the start therefore meet the newest contact first.
    if (index < 0) {
      Location.Contacts.emplace_back();
      if (Location.Contacts.size() > 1) std::swap(Location.Contacts.front(), Location.Contacts.back());
      index = 0;
    }
    TSIPContact& contact = Location.Contacts[static_cast<size_t>(index)];
    contact.Contact = item.Contact;
    contact.URI = item.URI;
    contact.CallID = Request.CallID;
    contact.IP = Request.IP;
    contact.Port = Request.Port;
    contact.FromFilter = Request.FromFilter;
    contact.Hops = Request.Hops;
    contact.RouteURI = Request.Route;
    contact.Transport = Request.Transport;
    contact.ExpiresVal = item.Seconds;
    // A TDateTime counts days, so 3600 seconds are 1/24. The grace is added only here; the phone
    // is told ExpiresVal without it, so a refresh that comes slightly late still finds its
    // contact.
    contact.Expires = now + (static_cast<double>(item.Seconds) + kSIPExpiresGrace) / static_cast<double>(kSecondsPerDay);
  }
  // The loop writes IP and Port straight into the contacts, so the address index has to be brought
  // in line before the lock is released.
  Reindex(Location);

  std::vector<std::string> answer;
  if (Location.Contacts.empty()) {
    RemoveLocation(&Location);
    return answer;
  }
  for (const TSIPContact& contact : Location.Contacts) {
    if (contact.CallID != Request.CallID) continue;
    std::string value = contact.Contact;
    // The phone's own expires goes first so that the value carries only the granted one:
    // "<sip:a@b>;expires=60" with 3600 granted becomes "<sip:a@b>;expires=3600".
    RemoveParam(value, "expires", ';');
    value.append(";expires=").append(std::to_string(contact.ExpiresVal));
    answer.push_back(std::move(value));
  }
  return answer;
}

void TSIPLocationTable::RemoveLocation(TSIPLocation* Location) {
  if (!Location) return;
  std::lock_guard guard(Lock);
  // Goes on only for the very object the table owns under this handle; otherwise neither the
  // counters nor the presence change.
  const auto owner = FByHandle.find(Location->SessionHandle);
  if (owner == FByHandle.end() || owner->second.get() != Location) return;
  AnnounceSIPPresence(Location->Email, false);
  // The location is passed along because AddKey may have given one of these keys to another
  // location in the meantime.
  for (const std::string& key : Location->Aliases) FKeys.Erase(key, Location);
  Unindex(*Location);
  // Destroys the location, so this comes after the last use of its Email, Aliases and address
  // keys.
  FByHandle.erase(owner);
  if (LocationCount > 0) --LocationCount;
  CountChanged();
}

// Compares the whole URI including its parameters, ignoring ASCII case; -1 when no contact has it.
intptr_t TSIPLocationTable::FindContact(const TSIPLocation& Location, const std::string& URI) const {
  for (size_t i = 0; i < Location.Contacts.size(); ++i)
    if (SameTextAscii(Location.Contacts[i].URI, URI)) return static_cast<intptr_t>(i);
  return -1;
}

// Does not keep the order: deleting A from A, B, C leaves C, B, so indexes taken earlier no longer
// hold. An emptied location stays in the table, and removing it is up to the caller.
void TSIPLocationTable::DeleteContact(TSIPLocation& Location, intptr_t Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= Location.Contacts.size()) return;
  std::lock_guard guard(Lock);
  // The last contact is just popped, since moving it would mean moving it onto itself.
  if (static_cast<size_t>(Index) + 1 != Location.Contacts.size())
    Location.Contacts[static_cast<size_t>(Index)] = std::move(Location.Contacts.back());
  Location.Contacts.pop_back();
  Reindex(Location);
}

// Goes by the keys recorded at indexing time, not by the contacts, which may already have other
// addresses.
void TSIPLocationTable::Unindex(TSIPLocation& Location) {
  for (const std::string& key : Location.FAddressKeys) RemoveAddress(key, Location);
  Location.FAddressKeys.clear();
}

// Makes the address index match the contacts. FAddressKeys holds the distinct keys this location
// is entered under, in contact order.
void TSIPLocationTable::Reindex(TSIPLocation& Location) {
  // A refresh from the same source leaves the index as it is: found without
  // building a key.
  if (Location.Contacts.size() == 1 && Location.FAddressKeys.size() == 1) {
    const TSIPContact& contact = Location.Contacts.front();
    const std::string& key = Location.FAddressKeys.front();
    const std::string port = std::to_string(contact.Port);
    // Compares the key piece by piece with ip, line feed and port. The length test comes first,
    // which keeps the access to the separator within bounds.
    if (key.size() == contact.IP.size() + 1 + port.size() && key.starts_with(contact.IP) &&
        key[contact.IP.size()] == '\n' && key.ends_with(port))
      return;
  }
  std::vector<std::string> keys;
  for (const TSIPContact& contact : Location.Contacts) {
    std::string key = AddressKey(contact.IP, contact.Port);
    // Two contacts behind one address share a key; entering it twice would queue the location
    // twice and have it visited twice.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  // Order counts in this comparison: the same addresses in another order are entered anew, which
  // puts the location behind others that share them.
  if (keys == Location.FAddressKeys) return;
  Unindex(Location);
  for (const std::string& key : keys) AddAddress(key, Location);
  Location.FAddressKeys = std::move(keys);
}

// Finds the contact that registered from an address, in Start alone when given, otherwise in every
// location there. Index is the contact's place in the returned location and holds only until its
// contacts change.
TSIPLocation* TSIPLocationTable::FindLocationByAddress(const std::string& IP, int32_t Port, intptr_t& Index,
                                                      TSIPLocation* Start, const std::string& Filter) {
  Index = -1;
  std::lock_guard guard(Lock);
  try {
    const std::string wanted = Filter.empty() ? std::string() : ExtractAddress(Filter, true, true);
    TSIPLocation* last = nullptr;
    intptr_t lastIndex = -1;
    auto scan = [&](TSIPLocation* location) -> bool {
      for (size_t i = 0; i < location->Contacts.size(); ++i) {
        const TSIPContact& contact = location->Contacts[i];
        if (contact.Port != Port || contact.IP != IP) continue;
        last = location;
        lastIndex = static_cast<intptr_t>(i);
        // Without a filter the first contact at the address wins. With one, the search goes on
        // until a contact's address equals it; if none does, the last contact seen at that IP and
        // port is the result.
        if (Filter.empty() || ExtractAddress(contact.Contact, true, true) == wanted) return true;
      }
      return false;
    };
    TKeyRoom room;
    std::string spill;
    if (Start) {
      scan(Start);
    } else {
      ForEachAtAddress(AddressKeyView(IP, Port, room, spill), scan);
    }
    Index = lastIndex;
    return last;
  } catch (const std::exception&) {
    Index = -1;
    return nullptr;
  }
}

// Now must come from the same local clock that ApplyRequest uses for Expires. The parameter hides
// the method of that name.
void TSIPLocationTable::RemoveExpired(TDateTime Now) {
  std::lock_guard guard(Lock);
  std::vector<TSIPLocation*> locations;
  locations.reserve(FByHandle.size());
  // The pointers are collected first because RemoveLocation erases from FByHandle, which would
  // break a loop running over it. Each stays valid until its own turn, as a pass removes only the
  // location it is at.
  for (const auto& [handle, location] : FByHandle) locations.push_back(location.get());
  for (TSIPLocation* location : locations) {
    for (intptr_t i = static_cast<intptr_t>(location->Contacts.size()) - 1; i >= 0; --i)
      if (location->Contacts[static_cast<size_t>(i)].Expires <= Now + kHalfMillisecond) DeleteContact(*location, i);
    if (location->Contacts.empty()) RemoveLocation(location);
  }
}

}  // namespace gs
