// Unit SIPLocationTable: the registrar's table of registered phones. One
// location per account that has registered, found under every alias of the
// account (lower case), with the contacts its phones announced in REGISTER
// requests. The SIP service makes the one table (voip/SIPService.h) and
// sweeps expired contacts with RemoveExpired.
//
// Lock: every public operation takes Lock, which is re-entrant; a location
// or contact handed out stays valid only while the caller holds it. The
// call table's lock, when needed, is taken before this one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts/AccountNameIndex.h"
#include "platform/VclBase.h"

namespace gs {

class TRealtimeStatistics;
struct TSIPDevice;
struct TSIPInfo;

// Granted when a REGISTER names no expiry.
inline constexpr int32_t kSIPDefaultExpires = 600;
// Grace added to the granted time before a contact counts as stale.
inline constexpr int32_t kSIPExpiresGrace = 240;

// One registered device contact. The texts keep at most the lengths noted.
struct TSIPContact {
  TDateTime Expires = 0;   // stale after this: registration + granted + grace
  int32_t ExpiresVal = 0;  // granted seconds, echoed in the answer
  std::string Contact;     // 255: the Contact item as received
  std::string URI;         // 127: its URI; names the contact in its location
  std::string IP;          // 127: source of the REGISTER
  int32_t Port = 0;
  std::string RouteURI;  // 127: loose routes towards the device, nearest first
  int32_t Hops = 0;      // Via values of the REGISTER
  std::string CallID;    // 127: of the REGISTER that made or refreshed it
  std::string Transport;  // 127: "UDP", "TCP" or "TLS"
  std::string FromFilter;
};

class TSIPLocation : public TObject {
public:
  std::string Email;   // first alias "@" domain
  std::string Emails;  // every key as given, each followed by ";"
  std::string Phone;   // 255: the numeric aliases, ";"-separated
  std::vector<std::string> Aliases;  // lower-case keys of the table
  std::vector<TSIPContact> Contacts;  // the newest new one first
  std::string Forwarding;  // unconditional forwarding of the device rule
  std::string CallerID;    // caller identity of the device rule
  TDateTime Start = 0;
  uint32_t SessionHandle = 0;
  uint32_t ID = 0;

  // With a device rule, takes its caller identity and forwarding; with none
  // nothing changes.
  void SetDeviceInfo(const TSIPDevice* Device);

private:
  friend class TSIPLocationTable;
  std::vector<std::string> FAddressKeys;  // where the address index holds it
};

class TSIPLocationTable {
public:
  using TClock = TDateTime (*)();

  // Statistics (not owned; may be null) receives the number of locations.
  explicit TSIPLocationTable(TRealtimeStatistics* Statistics = nullptr);
  ~TSIPLocationTable();
  TSIPLocationTable(const TSIPLocationTable&) = delete;
  TSIPLocationTable& operator=(const TSIPLocationTable&) = delete;

  std::recursive_mutex Lock;
  TRealtimeStatistics* Statistics;
  uint32_t LocationCount = 0;
  int32_t RegistrationCount = 0;
  uint32_t MaxLocationCount = 0;

  // Number non-zero: the location of that handle. Otherwise the key in any
  // letter case, or, for a served alias domain with a DomainTo, the same
  // local part there. With a Call-ID, only a location holding a contact of
  // that Call-ID. Null when none.
  TSIPLocation* FindLocation(const std::string& Key, uint32_t Number = 0, const std::string& CallID = std::string());
  // Finds or creates the account's location (Aliases ";"-separated, the
  // first one primary) and applies the request's contacts. Always True;
  // a failure inside is logged and the table left as far as it got.
  bool RegisterLocation(TSIPInfo& Message, const std::string& CallID, const std::string& Address,
                        const std::string& Aliases, const std::string& Domain, const TSIPDevice* Device,
                        bool Proxy);
  // Applies the request's Contact values to Location (none: the location of
  // Address that holds a contact of this Call-ID registered from the same
  // source address, port and transport) and rewrites the message's Contact
  // headers for the answer. False, nothing changed, when there is no
  // location. The message is read before the lock is taken and answered
  // after it is left.
  bool RegisterContacts(TSIPInfo& Message, const std::string& CallID, const std::string& Address,
                        TSIPLocation* Location, bool Proxy);
  // Removes the location with every key and frees it; the account's IM
  // sessions are told its phones are gone. Caller holds Lock.
  void RemoveLocation(TSIPLocation* Location);
  // The contact whose URI equals URI in any letter case; -1 when none.
  // Caller holds Lock.
  intptr_t FindContact(const TSIPLocation& Location, const std::string& URI) const;
  // The last contact takes the slot (order not kept). Caller holds Lock.
  void DeleteContact(TSIPLocation& Location, intptr_t Index);
  // The location and contact registered from IP and port, in Start only or
  // in every location. With a Filter, the contact whose address equals the
  // filter's wins; failing that the last one from IP and port.
  TSIPLocation* FindLocationByAddress(const std::string& IP, int32_t Port, intptr_t& Index,
                                      TSIPLocation* Start = nullptr, const std::string& Filter = std::string());

  // The service's sweep: contacts whose Expires has come go, and so does a
  // location left without contacts.
  void RemoveExpired(TDateTime Now);
  // The time registrations are stamped with (null: local time now); tests
  // step it.
  void SetClock(TClock Clock) { FClock = Clock; }
  TDateTime Now() const;

private:
  TSIPLocation* FindKey(std::string_view LowerKey);
  // The key's local part at the DomainTo of its served alias domain, lower
  // case; empty for any other key. Reads the domain files.
  static std::string AliasDomainKey(const std::string& Key);
  TSIPLocation* FindAddress(const std::string& LowerKey, const std::string& AliasKey);
  TSIPLocation* FindRegisteredSource(const std::string& Address, const std::string& CallID,
                                     const TSIPInfo& Message);
  struct TRequest;
  static TRequest ReadRequest(const TSIPInfo& Message, const std::string& CallID);
  static void WriteAnswer(TSIPInfo& Message, const std::vector<std::string>& Contacts);
  TSIPLocation* CreateLocation(const std::string& Address, const std::string& Aliases, const std::string& Domain,
                               const TSIPDevice* Device);
  // The request's contacts applied; the Contact values of the answer.
  std::vector<std::string> ApplyRequest(const TRequest& Request, TSIPLocation& Location);
  void AddKey(TSIPLocation& Location, const std::string& Key, size_t At);
  void Reindex(TSIPLocation& Location);
  void Unindex(TSIPLocation& Location);
  void CountChanged();

  // The locations registered from a source ("address\nport"): the first
  // in the flat index, any further ones, in the order they came, in a list
  // of their own (one phone with several accounts; nearly never).
  void AddAddress(const std::string& Key, TSIPLocation& Location);
  // Takes Location out of the source's entries, keeping the others' order.
  void RemoveAddress(const std::string& Key, const TSIPLocation& Location);
  // Calls Visit for each location of the source in order until it returns
  // true.
  template <class F>
  void ForEachAtAddress(std::string_view Key, F&& Visit) const;

  // Lookups of the more frequent kind (alias keys, sources) go to flat
  // indexes: a probe reads one 64-byte slot that holds the key itself (up to
  // 48 bytes, as nearly every alias and "address\nport" is), where a node
  // map reads a bucket, a node and the key's own block; growing moves slots
  // instead of chasing every node. Keys are looked up as views: a key put
  // together on the stack (a lower-cased address, an address and port) needs
  // no string of its own.
  using TKeyIndex = TAccountNameIndex<TSIPLocation, 48>;
  struct TKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view Key) const noexcept { return std::hash<std::string_view>()(Key); }
  };

  TClock FClock = nullptr;
  // Alias key (lower case) to its location; a location sits under several.
  TKeyIndex FKeys;
  // Owner of every location, by handle.
  std::unordered_map<uint32_t, std::unique_ptr<TSIPLocation>> FByHandle;
  // Source address and port of a contact to the first location holding one
  // (AddAddress), and to the further ones when there are any.
  TKeyIndex FByAddress;
  std::unordered_map<std::string, std::vector<TSIPLocation*>, TKeyHash, std::equal_to<>> FMoreByAddress;
};

}  // namespace gs
