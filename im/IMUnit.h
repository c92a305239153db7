// Unit IMUnit: the records of instant messaging (a connected session and its
// presence, privacy lists, roster items, conference rooms and their
// participants, the services offered to IM users, outgoing server-to-server
// streams), the two JID routines, the XML forms rooms are saved in, and the
// process-wide registries of services, streams and pending-file locks.
//
// The live sessions and the room collection belong to the IM service
// process; its holder keeps them (im/IMService.h). Everything here is made
// by this unit's start-up, or lives in the records themselves.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Components/Lib/MiscUnit.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/ThreadTools.h"
#include "Components/Lib/XMLUnit.h"
#include "db/StructureUnit.h"
#include "net/SocketsUnit.h"
#include "platform/VclBase.h"

namespace gs {

// ---- names of the XML forms ----------------------------------------------------------

inline constexpr const char* kParticipantTag = "Participant";
inline constexpr const char* kParticipantsTag = "Participants";
inline constexpr const char* kRoomObjectTag = "RoomObject";
inline constexpr const char* kRoomAttribTag = "RoomAttrib";
inline constexpr const char* kRoomsTag = "Rooms";

// The numbered thread lock every registry and session field is changed
// under, and the one the account files are read and written under.
inline constexpr int kIMRegistryLock = 0;
inline constexpr int kIMFileLock = 3;

// ---- enumerations ------------------------------------------------------------------

enum TPrivacyAction : uint8_t { paDeny, paAllow };
enum TPrivacyType : uint8_t { ptJID, ptGroup, ptSubscription, ptAll, ptNone };
enum TPRole : uint8_t { prNone, prVisitor, prParticipant, prModerator };
enum TPAff : uint8_t { paNone, paOutcast, paMember, paAdmin, paOwner };
enum TIMModuleCommand : uint8_t {
  immcXML, immcData, immcLog, immcLast, immcLocalMasterIP, immcSocksCall, immcMaintenance,
};

// ---- sessions ----------------------------------------------------------------------

struct TPresence {
  bool Available = false;
  bool Invisible = false;
  std::string Show;
  std::string Data;  // the presence payload
  // The session with the highest priority gets what is sent to a bare JID
  // in single-delivery mode.
  int32_t Priority = 0;
  bool SIP = false;  // the user has a SIP registration
};

// The account facts a session carries.
struct TUserData {
  std::string MailboxPath;  // the account's stored mailbox path
  TAccountType AccountType = atPOP3;
  bool SpamAdmin = false;
  bool Admin = false;
  uint8_t ServicesAccess = 0;  // the account's service access bits
  std::string Name;            // display name
  bool AntiSpam = false;
  int32_t DeleteOlderDays = 0;
};

// Stanza kinds, the indexes of TPrivacyItem::Source.
enum TPrivacySource : uint8_t { psMessage, psIQ, psPresenceIn, psPresenceOut, psAlways };

// One rule of a privacy list.
struct TPrivacyItem {
  TPrivacyType Type_ = ptJID;
  std::string Value;  // the JID, group name or subscription state tested
  TPrivacyAction Action = paDeny;
  std::array<bool, 5> Source{};
};

// In document order: the first rule that matches decides.
using TPrivacyList = std::vector<TPrivacyItem>;

struct TPrivacy {
  std::string Active;   // name of the active list
  std::string Default;  // name of the default list
  TPrivacyList List;    // the rules of the active list
};

inline constexpr uint32_t kPendingSIPChanged = 1;  // PendingFlags: Presence.SIP changed

struct TIMSessionData {
  TUserData UserData;
  std::string JID;  // the full JID, with its resource
  TPresence Presence;
  // Set to make the session's connection thread look at Pending.
  std::unique_ptr<TSocketEvent> Event;
  bool Pending = false;
  std::string PendingXML;  // stanzas queued for the session, in arrival order
  uint32_t PendingFlags = 0;
  TPrivacy Privacy;
};

// Made, registered and freed by the IM service; the rest of the library
// reads sessions and changes Presence.SIP and the Pending fields under
// thread lock 0 only.
class TIMSessionObject : public TObject {
public:
  TIMSessionData Data;
  void* Connection = nullptr;  // the IM service's connection object
  // The user's name as a module reads it: a length byte and at most 255
  // bytes, refreshed from Data.UserData.Name when a module asks.
  std::array<uint8_t, 256> ModuleUserName{};
};

// Shared: a session handed out by a lookup stays alive after the registry
// lock is left, even when the service drops it meanwhile.
using TIMSessionPtr = std::shared_ptr<TIMSessionObject>;
// The sessions of one user, in the order the service registered them.
using TIMSessionList = std::vector<TIMSessionPtr>;
// Lower-case bare JID to that user's sessions.
using TIMSessions = std::unordered_map<std::string, TIMSessionList>;

// ---- rosters -------------------------------------------------------------------------

inline constexpr int32_t kSubscriptionTo = 1;
inline constexpr int32_t kSubscriptionFrom = 2;
inline constexpr int32_t kSubscriptionBoth = kSubscriptionTo | kSubscriptionFrom;
inline constexpr int32_t kSubscriptionRemove = 4;

struct TRosterItem {
  std::string JID;     // the contact's bare JID
  std::string Name;
  std::string Groups;  // group names joined by ";;"
  std::string Ask;     // "subscribe" or empty
  std::string XTags;   // raw XML kept inside the item element
  // For an entry expanded from a group reference line of the roster file,
  // that whole line; empty otherwise.
  std::string VirtualFromGroup;
  int32_t SubscriptionValue = 0;  // kSubscription* bits
  bool Remove = false;
  std::string FType;  // "conference" marks a room bookmark
};

using TRoster = std::vector<TRosterItem>;

// The value of the JID-keyed table used when rosters are merged.
class TRosterCacheItem : public TObject {
public:
  explicit TRosterCacheItem(const TRosterItem& item) : Item(item) {}
  bool Marked = false;
  TRosterItem Item;
};

// ---- services and rooms ------------------------------------------------------------

struct TRoomAttrib {
  bool Persistent = false;
  bool PasswordProtected = false;
  std::string Pasword;  // the room password; the saved attribute keeps this spelling
  bool Moderated = false;
  bool MembersOnly = false;
  bool Anonymous = false;
  bool SemiAnonymous = false;
  bool NonAnonymous = false;
};

struct THistoryEntry {
  std::string Room;  // "*" matches every room
  std::string Path;  // the folder of the room's history
  bool SendJoin = false;
};
using THistoryList = std::vector<THistoryEntry>;

// One service of the IM services file.
struct TServiceNode {
  std::string Alias;  // the local part of a section name holding "@"
  std::string Name;   // the service's JID domain
  std::string Description;
  std::string Category;  // lower case
  std::string FType;     // lower case: "public", "private", "email", ...
  std::string Browse;    // lower case
  THistoryList History;
  std::string HistoryString;  // the last raw "history" value
  std::string Module;         // the module library of the service
  std::string Params;
  std::string FormData;
  std::vector<std::string> NS;  // the service's namespaces
  std::string NSString;         // the same joined by ";"
  std::string Access;           // the file holding the service's privacy list
  TPrivacy Privacy;
};

using TServiceNodes = std::vector<TServiceNode>;

// A room member. A new one is all zero.
class TParticipant : public TObject {
public:
  std::string JID;
  std::string Nick;
  std::string Status;
  bool NotPresent = false;
  TPRole Role = prNone;
  TPAff Affiliation = paNone;

  // A new "Participant" element.
  std::unique_ptr<TXMLObject> ExportToXML();
  // False for a missing element or one whose tag is not exactly
  // "Participant". A participant read back is never present.
  bool ImportFromXML(TXMLObject* element);
};

struct TRoomData {
  std::string JID;  // the bare room JID
  std::string Name;
  std::string Desc;
  TObjectCollection Participants;  // of TParticipant, owned by the room
  TServiceNode ServiceNode;        // a copy of the service the room belongs to
  TRoomAttrib Attrib;
  std::string History;  // the history folder chosen from the service's list
  bool SendJoin = false;
  std::string Subject;
  std::string X;
};

class TRoomObject : public TObject {
public:
  TRoomObject() = default;
  ~TRoomObject() override;
  TRoomObject(const TRoomObject&) = delete;
  TRoomObject& operator=(const TRoomObject&) = delete;

  TRoomData Data;

  // A new "RoomObject" element; null for a room that is not persistent.
  std::unique_ptr<TXMLObject> ExportToXML();
  // False for a missing element or one whose tag is not exactly
  // "RoomObject".
  bool ImportFromXML(TXMLObject* element);
};

// ---- server-to-server streams --------------------------------------------------------

struct TServerNode {
  std::unique_ptr<TSocketEvent> Event;  // set whenever Buffer grows
  std::string FromNode;  // the sender side: lower-case bare JID or domain
  std::string ToNode;    // the target domain, or a distributed domain's peer IP
  std::string Buffer;    // stanzas waiting for the stream
  TThreadPtr<TSafeThread> Thread;  // the thread serving the stream
  TDateTime Start = 0;
};

using TServerNodes = std::vector<TServerNode>;

struct TIMMessageAttribute {
  std::string Attr;
  std::string Value;
};
// Extra attributes of a message element.
using TIMMessageAttributes = std::vector<TIMMessageAttribute>;

// ---- JIDs --------------------------------------------------------------------------

// The text before the first "/", or the whole text.
std::string BareJID(const std::string& JID);
// Whether "xmpp:" occurs anywhere in the text (letter case counts).
bool IsXMPPAddress(const std::string& Text);

// ---- the XML forms -----------------------------------------------------------------

enum TXMLAttrDirection : uint8_t { xadWrite, xadRead };

// One attribute of an element, written from the value or read into it. A
// missing element does nothing.
//   integer: decimal; read: the decimal prefix (none gives 0)
//   Boolean: "1" or "0"; read: True when the decimal prefix is not 0
//   string: as it is; short string: cut at 255 bytes
void XMLIntegerAttr(TXMLObject* Element, const std::string& Name, int32_t& Value, TXMLAttrDirection Direction);
void XMLBooleanAttr(TXMLObject* Element, const std::string& Name, bool& Value, TXMLAttrDirection Direction);
void XMLStringAttr(TXMLObject* Element, const std::string& Name, std::string& Value, TXMLAttrDirection Direction);
void XMLShortStringAttr(TXMLObject* Element, const std::string& Name, std::string& Value,
                        TXMLAttrDirection Direction);

// Writing: Element becomes a "Rooms" element with one "RoomObject" child per
// persistent room, in collection order. Reading: a TRoomObject per child of
// Element is appended to Rooms (which owns them) when it imports.
void RoomsXML(TXMLObject* Element, TObjectCollection& Rooms, TXMLAttrDirection Direction);
// Writes the rooms' element to the file (a temporary name, then a rename;
// mode 0600, since room passwords are inside). False when it is not written.
bool SaveRoomsToFile(TObjectCollection& Rooms, const std::string& FileName);

// ---- registries ----------------------------------------------------------------------

// The services of the IM services file and the outgoing stream queues, both
// guarded by thread lock 0; null outside this unit's life.
TServiceNodes* ServiceNodes();
TServerNodes* ServerNodes();
// Named locks, one per "pending.dat" path; null outside this unit's life.
TCSAnsiStringList* PendingFileLocks();

// The unit: makes the registries (the pending locks logging to the IM log);
// the finalisation frees them.
void InitializeIMUnit();
void FinalizeIMUnit();

}  // namespace gs
