/*
 * Reads the IM services from their settings text into the service registry, and opens the
 * conference rooms and loads the module libraries those services name. LoadIMServices clears the
 * registry and parses the text; a finished section becomes a registry entry first, and the room
 * and module steps then work from that entry. Lookups return an index into the registry, which
 * holds good while the registry lock is held, since a reload clears the list. The lock is taken
 * again by functions called under it, so it has to be re-entrant. The e-mail service name has its
 * own mutex.
 */
#include "im/IMRoomUnit.h"

#include <exception>
#include <memory>
#include <mutex>
#include <sstream>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "im/IMModules.h"
#include "im/IMService.h"
#include "im/IMSettings.h"
#include "im/IMUnitFiles.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"

namespace gs {

namespace {

constexpr const char* kServicesReadLockTag = "IMRoomUnit_223";
constexpr const char* kRoomsSaveLockTag = "IMRoomUnit_1859";
constexpr const char* kEmailFillLockTag = "IMRoomUnit_1915";
constexpr const char* kServiceFindLockTag = "IMRoomUnit_Find";
constexpr const char* kAccessRefusedText = "IM service %s: privacy file %s refused, it must lie in the configuration folder";

// The values of the section being read; they carry over into the next
// section when no empty line stored this one.
struct TSection {
  // Set by a "[name]" line; until then AddServiceNode stores nothing and leaves the collected
  // values in place.
  bool Named = false;
  TServiceNode Node;
};

void ApplyKey(TServiceNode& Node, const std::string& Key, const std::string& Value) {
  if (Key == "type") {
    Node.FType = LowerCaseAscii(Value);
    // A private service is also private for browsing, unless a "browse" line further down sets
    // another value.
    if (Node.FType == kServiceTypePrivate) Node.Browse = kServiceTypePrivate;
  } else if (Key == "access") {
    Node.Access = Value;
  } else if (Key == "browse") {
    Node.Browse = LowerCaseAscii(Value);
  } else if (Key == "formdata") {
    Node.FormData = Value;
  } else if (Key == "history") {
    Node.HistoryString = Value;
    // The form is room;path;flag: "lobby;logs/lobby;1" gives the room "lobby", the path
    // "logs/lobby" and SendJoin true, while "lobby" alone leaves the path empty and SendJoin
    // false. An entry without a room name is not added.
    const std::vector<std::string> parts = SplitText(Value, ';');
    THistoryEntry entry;
    entry.Room = parts[0];
    if (parts.size() > 1) entry.Path = parts[1];
    entry.SendJoin = parts.size() > 2 && parts[2] == "1";
    if (!entry.Room.empty()) Node.History.push_back(entry);
  } else if (Key == "category") {
    Node.Category = LowerCaseAscii(Value);
  } else if (Key == "module") {
    Node.Module = Value;
  } else if (Key == "params") {
    Node.Params = Value;
  } else if (Key == "ns") {
    // Several "ns" lines add up: "a" and then "b" give "a;b;", which AddServiceNode cuts to "a;b"
    // and splits into the NS list.
    Node.NSString += Value + ";";
  } else if (Key == "name") {
    Node.Description = Value;
  }
}

// The service's privacy list, from a file of the configuration folder only:
// the name comes from a configuration file, not from a path the
// administrator meant to lie anywhere.
void LoadServicePrivacy(TServiceNode& Node) {
  const std::string file = ConfinedConfigFilePath(Node.Access);
  if (file.empty()) {
    WriteLogFmt(ltError, kLogSystemSource, kAccessRefusedText, {Node.Name, Node.Access}, 1, 0);
    return;
  }
  bool shortRead = false;
  const std::string text = LoadFileToString(file, false, true, false, &shortRead);
  // After a short read the list stays as it was instead of being filled from half a file.
  if (!shortRead) ParsePrivacyList(Node.Privacy, text);
}

void AddServiceNode(TServiceNodes& Nodes, TSection& Section, bool Skip) {
  if (!Section.Named) return;
  TServiceNode node = std::move(Section.Node);
  Section = TSection();
  std::string joined = node.NSString;
  if (!joined.empty() && joined.back() == ';') joined.pop_back();
  node.NSString = joined;
  for (const std::string& item : SplitText(joined, ';'))
    if (!item.empty()) node.NS.push_back(item);
  if (!node.Access.empty()) LoadServicePrivacy(node);
  const std::string sectionName = node.Name;
  // The entry goes in before the room is opened, because OpenConferenceRoom looks its service up
  // in the registry.
  Nodes.push_back(std::move(node));
  if (sectionName.find('@') != std::string::npos) {
    std::string alias, domain;
    SplitMailboxDomain(sectionName, alias, domain, true);
    Nodes.back().Alias = alias;
    Nodes.back().Name = LowerCaseAscii(domain);
    if (!Skip && Nodes.back().FType == kServiceTypePublic)
      OpenConferenceRoom(sectionName, Nodes.back().Description);
  }
  if (!Skip && !Nodes.back().Module.empty()) {
    // LoadIMModule works from a copy, so the strings it was given do not hang on the registry
    // entry while the library starts. A service with neither category nor namespace has its module
    // listed as active too.
    const TServiceNode copy = Nodes.back();
    LoadIMModule(sectionName, copy.Module, copy.Params, copy.Description,
                 copy.Category.empty() && copy.NSString.empty());
  }
}

void ReadServices(TServiceNodes& Nodes, const std::string& Text, bool Skip) {
  TSection section;
  std::istringstream lines(Text);
  std::string raw;
  while (std::getline(lines, raw)) {
    std::string line = Trim(raw);
    if (line.empty()) {
      AddServiceNode(Nodes, section, Skip);
      continue;
    }
    // A line that held only a comment does not end the section.
    line = Trim(StripComments(line, 0));
    if (line.empty()) continue;
    if (line.front() == '[') {
      const size_t close = line.find(']', 1);
      section.Node.Name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      section.Named = true;
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string value = Trim(line.substr(equals + 1));
    // An empty value is passed over, so "browse=" does not wipe what an earlier line set.
    if (value.empty()) continue;
    ApplyKey(section.Node, LowerCaseAscii(line.substr(0, equals)), value);
  }
  AddServiceNode(Nodes, section, Skip);
}

// The e-mail service name once found where the record names none: kept in
// the process, since the record changes only through the settings save.
constinit std::mutex gEmailNameLock;
constinit std::string* gEmailName = nullptr;

}  // namespace

void LoadIMServices(const std::string& FileName, bool SkipModulesAndRooms) {
  const std::string file = FileName.empty() ? ConfigPath() + kIMServicesFile : FileName;
  TThreadLockGuard lock(kIMRegistryLock, kServicesReadLockTag);
  TServiceNodes* nodes = ServiceNodes();
  if (!nodes) return;
  nodes->clear();
  try {
    bool shortRead = false;
    const std::string text = LoadFileToString(file, false, true, true, &shortRead);
    if (shortRead) return;
    ReadServices(*nodes, text, SkipModulesAndRooms);
  } catch (const std::exception&) {
  }
}

int32_t FindServiceNode(const std::string& Name, const std::string& Category, const std::string& Alias) {
  try {
    TThreadLockGuard lock(kIMRegistryLock, kServiceFindLockTag);
    const TServiceNodes* nodes = ServiceNodes();
    if (Name.empty() || !nodes) return -1;
    for (size_t i = 0; i < nodes->size(); ++i) {
      const TServiceNode& node = (*nodes)[i];
      if (!SameTextAscii(node.Name, Name)) continue;
      if (!Category.empty() && node.Category != Category) continue;
      if (Alias.empty() || node.Alias.empty() || SameTextAscii(node.Alias, Alias)) return static_cast<int32_t>(i);
    }
  } catch (const std::exception&) {
  }
  return -1;
}

TRoomObject* OpenConferenceRoom(const std::string& RoomJID, const std::string& RoomName) {
  const std::string bare = BareJID(RoomJID);
  std::string local, domain;
  SplitMailboxDomain(bare, local, domain, true);
  const int32_t index = FindServiceNode(domain, kCategoryConference, local);
  TObjectCollection* rooms = Rooms();
  if (index < 0 || !rooms) return nullptr;
  const TServiceNode& node = (*ServiceNodes())[index];
  // FindServiceNode lets an empty local part match a service that has an alias; such a service
  // takes no room but its alias, so that match is turned down here.
  if (!node.Alias.empty() && !SameTextAscii(node.Alias, local)) return nullptr;
  auto room = std::make_unique<TRoomObject>();
  room->Data.JID = bare;
  room->Data.Name = RoomName.empty() ? bare : RoomName;
  room->Data.ServiceNode = node;
  // There is no break, so the last matching entry wins: "*" followed by "lobby" gives the lobby
  // its own path, the reverse order gives it the one of "*".
  for (const THistoryEntry& entry : node.History)
    if (entry.Room == "*" || SameTextAscii(entry.Room, local)) {
      room->Data.History = entry.Path;
      room->Data.SendJoin = entry.SendJoin;
    }
  room->Data.Attrib.Persistent = node.FType == kServiceTypePublic;
  TRoomObject* opened = room.get();
  rooms->Add(room.release());
  SaveRooms(true);
  return opened;
}

bool SaveRooms(bool Held) {
  try {
    std::unique_ptr<TThreadLockGuard> lock;
    if (!Held) lock = std::make_unique<TThreadLockGuard>(kIMRegistryLock, kRoomsSaveLockTag);
    TObjectCollection* rooms = Rooms();
    return rooms && SaveRoomsToFile(*rooms, ConfigPath() + kRoomsFile);
  } catch (const std::exception&) {
    return false;
  }
}

// Asks the settings first, then the kept name, then the registry, which is read without modules
// and rooms if it is still empty. The mutex and the registry lock are taken one after the other,
// not together, so two threads may both scan and store. A name that was not found is not kept, and
// the next call looks again.
std::string GetEmailServiceName() {
  if (std::string kept = IMSettings().IMEmailServiceName; !kept.empty()) return kept;
  {
    std::lock_guard<std::mutex> guard(gEmailNameLock);
    if (gEmailName && !gEmailName->empty()) return *gEmailName;
  }
  std::string name;
  {
    TThreadLockGuard lock(kIMRegistryLock, kEmailFillLockTag);
    TServiceNodes* nodes = ServiceNodes();
    if (!nodes) return std::string();
    if (nodes->empty()) LoadIMServices(std::string(), true);
    // Scanned under the lock: a full read may be replacing the list.
    for (const TServiceNode& node : *nodes)
      if (node.FType == kServiceTypeEmail) {
        name = node.Name;
        break;
      }
  }
  if (name.empty()) return name;
  if (name.size() > kEmailServiceNameLength) name.resize(kEmailServiceNameLength);
  std::lock_guard<std::mutex> guard(gEmailNameLock);
  if (!gEmailName) gEmailName = new std::string;
  *gEmailName = name;
  return name;
}

void InitializeIMRoomUnit() {}

void FinalizeIMRoomUnit() {
  // The pointer goes back to null, so a later GetEmailServiceName looks the name up again and
  // makes a new string.
  std::lock_guard<std::mutex> guard(gEmailNameLock);
  delete gEmailName;
  gEmailName = nullptr;
}

}  // namespace gs
