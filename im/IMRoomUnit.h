// Unit IMRoomUnit: the IM services the server offers, read from
// "imservices.dat" of the configuration folder into the service registry
// (im/IMUnit.h); each service's module library is loaded (im/IMModules.h)
// and the persistent rooms it describes are opened and saved to
// "rooms.xml". Also the name of the e-mail gateway service, which the SMTP
// engine and the mail and SMS conversion address mail senders with.
#pragma once

#include <cstdint>
#include <string>

#include "im/IMUnit.h"

namespace gs {

inline constexpr const char* kIMServicesFile = "imservices.dat";
inline constexpr const char* kRoomsFile = "rooms.xml";
inline constexpr const char* kServiceTypePublic = "public";
inline constexpr const char* kServiceTypePrivate = "private";
inline constexpr const char* kServiceTypeEmail = "email";
inline constexpr const char* kCategoryConference = "conference";
// The e-mail service name is kept at most this long.
inline constexpr size_t kEmailServiceNameLength = 127;

// Empties the service registry and fills it from the file (empty: the
// configuration folder's "imservices.dat"). Unless SkipModulesAndRooms,
// each service's module is loaded and the public rooms it names opened. A
// file that cannot be read leaves the registry empty. Never raises.
void LoadIMServices(const std::string& FileName, bool SkipModulesAndRooms);
// The first service (file order) named Name (any case) of Category (empty:
// any) whose alias is empty or equals Alias (any case; an empty Alias
// matches every service); -1 when none.
int32_t FindServiceNode(const std::string& Name, const std::string& Category, const std::string& Alias);
// Opens the room of a conference service and saves the rooms; null when no
// conference service takes its domain and local part, or outside the IM
// service. The caller holds thread lock 0. The room is owned by the room
// collection.
TRoomObject* OpenConferenceRoom(const std::string& RoomJID, const std::string& RoomName);
// Writes the rooms to "rooms.xml" of the configuration folder; Held: the
// caller holds thread lock 0 already. False when not written.
bool SaveRooms(bool Held);
// The name of the first service of type "email", or ""; once found it is
// kept for the life of the process.
std::string GetEmailServiceName();

// The unit: nothing to make; the finalisation forgets the kept name.
void InitializeIMRoomUnit();
void FinalizeIMRoomUnit();

}  // namespace gs
