/*
 * Saves conference rooms as XML, restores them, and holds the registries the IM code shares.
 * SaveRoomsToFile has RoomsXML build one tree, in which each room exports itself and its
 * participants; reading runs the same chain backwards from an element the caller supplies. The
 * attribute routines take a direction, so one call shape serves both ways. Importing a room looks
 * up its service in ServiceNodes under the registry lock, so the services must be loaded before
 * the rooms for that link to be restored. InitializeIMUnit makes the registries and FinalizeIMUnit
 * takes them away; outside that span the accessors return null.
 */
#include "im/IMUnit.h"

#include <sys/stat.h>

#include <utility>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "platform/PathLayer.h"
#include "platform/SafeSave.h"
#include "runtime/CommandUnitLog.h"

namespace gs {

namespace {

constexpr const char* kXMPPScheme = "xmpp:";
constexpr size_t kShortStringLength = 255;
constexpr const char* kRoomImportLockTag = "IMUnit_ImportFromXML";

// The registries this unit makes at start-up.
struct TIMRegistries {
  TServiceNodes ServiceNodes;
  TServerNodes ServerNodes;
  TCSAnsiStringList PendingFileLocks;
};
// Null before InitializeIMUnit and again from the first step of FinalizeIMUnit, so users test it
// before going through it.
constinit TIMRegistries* gRegistries = nullptr;

void PendingLockLog(TObject*, const std::string& Text) { WriteLog(ltIM, kLogSystemSource, Text, 1, 0); }

// Works on its own copy, so writing a long value shortens what goes to the file and not the
// caller's field. A text of 300 bytes comes back as its first 255.
std::string ShortString(std::string Text) {
  if (Text.size() > kShortStringLength) Text.resize(kShortStringLength);
  return Text;
}

// An enumeration read back from its ordinal; one outside the range reads as
// the first value rather than as a value the type does not have.
template <typename E>
void XMLEnumAttr(TXMLObject* Element, const std::string& Name, E& Value, E Last, TXMLAttrDirection Direction) {
  int32_t ordinal = static_cast<int32_t>(Value);
  XMLIntegerAttr(Element, Name, ordinal, Direction);
  // The ordinal starts as the value's own, so with a null Element, which XMLIntegerAttr ignores,
  // an in-range Value is simply set to itself.
  if (Direction == xadRead) Value = ordinal >= 0 && ordinal <= static_cast<int32_t>(Last) ? static_cast<E>(ordinal) : E{};
}

// Export and import share this list, which keeps the two in step. The attribute names are the file
// format, spelling included: after a change to one, values saved under the old name are no longer
// found.
void RoomAttribXML(TXMLObject* Element, TRoomAttrib& Attrib, TXMLAttrDirection Direction) {
  XMLBooleanAttr(Element, "Persistent", Attrib.Persistent, Direction);
  XMLBooleanAttr(Element, "PasswordProtected", Attrib.PasswordProtected, Direction);
  XMLShortStringAttr(Element, "Pasword", Attrib.Pasword, Direction);
  XMLBooleanAttr(Element, "Moderated", Attrib.Moderated, Direction);
  XMLBooleanAttr(Element, "MembersOnly", Attrib.MembersOnly, Direction);
  XMLBooleanAttr(Element, "Anonymous", Attrib.Anonymous, Direction);
  XMLBooleanAttr(Element, "SemiAnonymous", Attrib.SemiAnonymous, Direction);
  XMLBooleanAttr(Element, "NonAnonymous", Attrib.NonAnonymous, Direction);
}

// The service a saved room belongs to: the first of the services file with
// the saved name (any letter case) and the saved type. The room was written
// with its service's type, so the type is what is matched, not the category.
const TServiceNode* SavedRoomService(const std::string& Name, const std::string& FType) {
  // An empty saved name matches no service, not even an entry whose own name is empty.
  if (!gRegistries || Name.empty()) return nullptr;
  for (const TServiceNode& node : gRegistries->ServiceNodes)
    if (SameTextAscii(node.Name, Name) && SameTextAscii(node.FType, FType)) return &node;
  return nullptr;
}

}  // namespace

// ---- JIDs --------------------------------------------------------------------------

std::string BareJID(const std::string& JID) { return JID.substr(0, JID.find('/')); }

bool IsXMPPAddress(const std::string& Text) { return Text.find(kXMPPScheme) != std::string::npos; }

// ---- attribute routines ------------------------------------------------------------

void XMLIntegerAttr(TXMLObject* Element, const std::string& Name, int32_t& Value, TXMLAttrDirection Direction) {
  // A null element leaves Value as it was, in either direction; the other attribute routines keep
  // the same rule.
  if (!Element) return;
  if (Direction == xadWrite) Element->AddAttribute(Name, std::to_string(Value));
  else Value = AnsiToInt(Element->Attribute(Name));
}

void XMLBooleanAttr(TXMLObject* Element, const std::string& Name, bool& Value, TXMLAttrDirection Direction) {
  if (!Element) return;
  // Written as "1" or "0", but any number other than zero reads as true, so "2" is true as well.
  if (Direction == xadWrite) Element->AddAttribute(Name, Value ? "1" : "0");
  else Value = AnsiToInt(Element->Attribute(Name)) != 0;
}

// Has no length limit, unlike XMLShortStringAttr, which is why a room's Subject and X go through
// it and come back whole when longer than 255 bytes.
void XMLStringAttr(TXMLObject* Element, const std::string& Name, std::string& Value, TXMLAttrDirection Direction) {
  if (!Element) return;
  if (Direction == xadWrite) Element->AddAttribute(Name, Value);
  else Value = Element->Attribute(Name);
}

void XMLShortStringAttr(TXMLObject* Element, const std::string& Name, std::string& Value,
                        TXMLAttrDirection Direction) {
  if (!Element) return;
  // The limit holds in both directions, so an over-long value in an edited file is cut on reading
  // too.
  if (Direction == xadWrite) Element->AddAttribute(Name, ShortString(Value));
  else Value = ShortString(Element->Attribute(Name));
}

// ---- participants and rooms --------------------------------------------------------

std::unique_ptr<TXMLObject> TParticipant::ExportToXML() {
  auto element = std::make_unique<TXMLObject>();
  element->SetXMLTagName(kParticipantTag);
  XMLShortStringAttr(element.get(), "JID", JID, xadWrite);
  XMLShortStringAttr(element.get(), "Nick", Nick, xadWrite);
  XMLShortStringAttr(element.get(), "Status", Status, xadWrite);
  // Goes to the file only: ImportFromXML does not read it back and sets the field to true itself.
  XMLBooleanAttr(element.get(), "NotPresent", NotPresent, xadWrite);
  // Role and Affiliation are saved as ordinals, so reordering their enumerations would change the
  // meaning of files already written.
  XMLEnumAttr(element.get(), "Role", Role, prModerator, xadWrite);
  XMLEnumAttr(element.get(), "Affiliation", Affiliation, paOwner, xadWrite);
  return element;
}

bool TParticipant::ImportFromXML(TXMLObject* element) {
  // The tag is checked before any field is touched, so a refused element leaves the participant
  // unchanged.
  if (!element || element->XMLTagView() != kParticipantTag) return false;
  XMLShortStringAttr(element, "JID", JID, xadRead);
  XMLShortStringAttr(element, "Nick", Nick, xadRead);
  XMLShortStringAttr(element, "Status", Status, xadRead);
  XMLEnumAttr(element, "Role", Role, prModerator, xadRead);
  XMLEnumAttr(element, "Affiliation", Affiliation, paOwner, xadRead);
  // Nobody is in a room that was just read from its file.
  NotPresent = true;
  return true;
}

// The room owns its participants: ImportFromXML gives them up to the collection with release(),
// and this frees them.
TRoomObject::~TRoomObject() { Data.Participants.ClearAndFree(); }

std::unique_ptr<TXMLObject> TRoomObject::ExportToXML() {
  // A room that is not persistent yields null, and RoomsXML leaves it out of the file.
  if (!Data.Attrib.Persistent) return nullptr;
  auto element = std::make_unique<TXMLObject>();
  TXMLObject* room = element.get();
  room->SetXMLTagName(kRoomObjectTag);
  XMLShortStringAttr(room, "JID", Data.JID, xadWrite);
  XMLShortStringAttr(room, "Name", Data.Name, xadWrite);
  XMLShortStringAttr(room, "Desc", Data.Desc, xadWrite);
  // Added even for a room without participants, because on import the presence of this element is
  // what empties the old list.
  TXMLObject* participants = room->AddChild(kParticipantsTag, std::string());
  for (int32_t i = 0; i < Data.Participants.Count(); ++i)
    participants->AddChild(static_cast<TParticipant*>(Data.Participants.GetObject(i))->ExportToXML());
  // Just the name and type of the service are saved; ImportFromXML takes the remaining fields from
  // the services registry.
  XMLShortStringAttr(room, "ServiceNodeName", Data.ServiceNode.Name, xadWrite);
  XMLShortStringAttr(room, "ServiceNodeFType", Data.ServiceNode.FType, xadWrite);
  RoomAttribXML(room->AddChild(kRoomAttribTag, std::string()), Data.Attrib, xadWrite);
  XMLShortStringAttr(room, "History", Data.History, xadWrite);
  XMLBooleanAttr(room, "SendJoin", Data.SendJoin, xadWrite);
  XMLStringAttr(room, "Subject", Data.Subject, xadWrite);
  XMLStringAttr(room, "X", Data.X, xadWrite);
  return element;
}

bool TRoomObject::ImportFromXML(TXMLObject* element) {
  if (!element || element->XMLTagView() != kRoomObjectTag) return false;
  XMLShortStringAttr(element, "JID", Data.JID, xadRead);
  XMLShortStringAttr(element, "Name", Data.Name, xadRead);
  XMLShortStringAttr(element, "Desc", Data.Desc, xadRead);
  // Without this element the current participants stay; with it they are freed first, so importing
  // into a used room replaces them instead of adding to them.
  if (TXMLObject* participants = element->Child(kParticipantsTag)) {
    Data.Participants.ClearAndFree();
    for (TXMLObject* child : participants->Children()) {
      auto participant = std::make_unique<TParticipant>();
      // Ownership passes to the collection after a successful import; a child with another tag is
      // freed with its unique_ptr and skipped.
      if (participant->ImportFromXML(child)) Data.Participants.Add(participant.release());
    }
  }
  XMLShortStringAttr(element, "ServiceNodeName", Data.ServiceNode.Name, xadRead);
  XMLShortStringAttr(element, "ServiceNodeFType", Data.ServiceNode.FType, xadRead);
  {
    // The lock covers the search and the copy, since the node found points into the shared list.
    // When no service matches, the name and type just read stay in place and the other fields keep
    // their values.
    TThreadLockGuard guard(kIMRegistryLock, kRoomImportLockTag);
    if (const TServiceNode* node = SavedRoomService(Data.ServiceNode.Name, Data.ServiceNode.FType))
      Data.ServiceNode = *node;
  }
  if (TXMLObject* attrib = element->Child(kRoomAttribTag)) RoomAttribXML(attrib, Data.Attrib, xadRead);
  XMLShortStringAttr(element, "History", Data.History, xadRead);
  XMLBooleanAttr(element, "SendJoin", Data.SendJoin, xadRead);
  XMLStringAttr(element, "Subject", Data.Subject, xadRead);
  XMLStringAttr(element, "X", Data.X, xadRead);
  return true;
}

void RoomsXML(TXMLObject* Element, TObjectCollection& Rooms, TXMLAttrDirection Direction) {
  if (!Element) return;
  if (Direction == xadWrite) {
    Element->SetXMLTagName(kRoomsTag);
    // The cast is unchecked, so the collection must hold nothing but TRoomObject. Of three rooms
    // with one not persistent, two elements are written.
    for (int32_t i = 0; i < Rooms.Count(); ++i)
      if (auto room = static_cast<TRoomObject*>(Rooms.GetObject(i))->ExportToXML()) Element->AddChild(std::move(room));
    return;
  }
  // Rooms read are appended to what the collection already holds, and children that are not rooms
  // are skipped.
  for (TXMLObject* child : Element->Children()) {
    auto room = std::make_unique<TRoomObject>();
    if (room->ImportFromXML(child)) Rooms.Add(room.release());
  }
}

bool SaveRoomsToFile(TObjectCollection& Rooms, const std::string& FileName) {
  if (FileName.empty()) return false;
  TXMLObject element;
  RoomsXML(&element, Rooms, xadWrite);
  // The whole text is built before the file is opened, so the rooms are not read during the disk
  // write.
  const std::string text = element.XML(true, true, 0);
  return SaveFileSafelyWith(NativePath(FileName, true), kSafeSaveSuffix, [&text](int fd) {
    // The mode is narrowed to the owner before the first byte is written, so the room data,
    // passwords included, does not sit in this file under a wider mode. If either step fails the
    // callback returns false.
    return fchmod(fd, 0600) == 0 && WriteWholeFd(fd, text.data(), text.size());
  });
}

// ---- registries ----------------------------------------------------------------------

TServiceNodes* ServiceNodes() { return gRegistries ? &gRegistries->ServiceNodes : nullptr; }
TServerNodes* ServerNodes() { return gRegistries ? &gRegistries->ServerNodes : nullptr; }
TCSAnsiStringList* PendingFileLocks() { return gRegistries ? &gRegistries->PendingFileLocks : nullptr; }

void InitializeIMUnit() {
  // A second call keeps the existing registries and their contents.
  if (gRegistries) return;
  gRegistries = new TIMRegistries;
  gRegistries->PendingFileLocks.SetOnLog(PendingLockLog);
}

void FinalizeIMUnit() {
  // Clearing the global first makes the accessors return null from here on, and a repeated call
  // finds nothing to free.
  TIMRegistries* registries = std::exchange(gRegistries, nullptr);
  // Stream threads are stopped outside the lock they may be waiting for.
  TServerNodes streams;
  if (registries) {
    TThreadLockGuard guard(kIMRegistryLock, "IMUnit_Finalize");
    // The swap only moves the entries out, so the lock is held briefly and their destructors run
    // at streams.clear() below.
    streams.swap(registries->ServerNodes);
    registries->ServiceNodes.clear();
  }
  streams.clear();
  // The registries go last, after the stream entries are destroyed, so a pointer to them obtained
  // earlier stays valid while those entries shut down.
  delete registries;
}

}  // namespace gs
