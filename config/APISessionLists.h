// Unit APISessionLists: dropping the lists that the administration API's
// sessions keep from earlier requests, so that the next request rebuilds
// them after an account or domain change. The sessions live only in the
// control service's process; any other process asks that one over its
// command pipe ("invalidatelists" with the list kind as decimal text), and
// this unit also answers that command on the control side.
#pragma once

#include <atomic>

#include <array>
#include <cstdint>
#include <string>

#include "Components/Lib/ObjectCollection.h"
#include "platform/SyncObjs.h"

namespace gs {

// Which cached lists to drop. Account changes drop kind 0, domain changes
// kind 1; kinds 2 to 4 name further slots.
inline constexpr uint8_t kAccountLists = 0;
inline constexpr uint8_t kDomainLists = 1;

inline constexpr const char* kInvalidateListsCommand = "invalidatelists";

// One cache slot of a session: up to two cached objects, each holding a
// reference of the slot's (reference-counted objects; only the second
// object of slot 3 may be a plain one, which the slot then owns), and the
// key text (a domain name) its lists were built for. Whatever fills a slot
// takes its Lock.
struct TAPISessionSlot {
  TAPISessionSlot() = default;
  ~TAPISessionSlot();
  TAPISessionSlot(const TAPISessionSlot&) = delete;
  TAPISessionSlot& operator=(const TAPISessionSlot&) = delete;

  TCriticalSection Lock;
  TObject* Cached[2] = {nullptr, nullptr};
  std::string Key;
};

// An API session as far as dropping its lists goes: its lock and its seven
// cache slots, numbered 1 to 7.
class TAPISession : public TObject {
public:
  static constexpr int kSlotCount = 7;
  TAPISessionSlot& Slot(int number) { return FSlots.at(static_cast<size_t>(number - 1)); }
  TCriticalSection Lock;

private:
  std::array<TAPISessionSlot, kSlotCount> FSlots;
};

// The process's open API sessions by session id; the registry owns them.
class TAPISessionRegistry {
public:
  TAPISessionRegistry() = default;
  ~TAPISessionRegistry() { Sessions.ClearAndFree(); }
  TAPISessionRegistry(const TAPISessionRegistry&) = delete;
  TAPISessionRegistry& operator=(const TAPISessionRegistry&) = delete;

  TCriticalSection Lock;
  THashObjectCollection Sessions;
};

// The registry of this process, set by the API layer that keeps the
// sessions (not owned; nullptr: none).
TAPISessionRegistry* SetAPISessionRegistry(TAPISessionRegistry* registry);
TAPISessionRegistry* APISessionRegistry();

// The command names of the API session protocol, as the protocol spells them.
inline constexpr std::array<const char*, 13> APISessionCommands = {"AUTHENTICATEGATEWAY",
                                                                   "GETSESSIONINFO",
                                                                   "GETMYDOMAINRIGTHS",
                                                                   "GETMYSERVERRIGHTS",
                                                                   "GETSERVERPROPERTIES",
                                                                   "GETSPAMQUEUEINFOLIST",
                                                                   "GETSPAMQUEUEITEMBODY",
                                                                   "ADDSPAMQUEUEITEM",
                                                                   "BLACKLISTSPAMQUEUEITEM",
                                                                   "DELETESPAMQUEUEITEM",
                                                                   "DELIVERSPAMQUEUEITEM",
                                                                   "WHITELISTSPAMQUEUEITEM",
                                                                   "LOGOUT"};

// Drops the lists of that kind in every session: directly in the control
// service's process, else by asking it over the command pipe (the reply and
// whether it went through are not looked at). With no control service
// answering it returns at once, and says so once in the error log.
void InvalidateLists(uint8_t kind);
// Every session of the registry, under the registry's lock.
void InvalidateAllSessions(TAPISessionRegistry& registry, uint8_t kind, const std::string& key);
// One session, under its lock. Kind 0 drops slots 6, 2 (only where the key
// is empty or equals the slot's key byte for byte) and 1; kind 1 slots 7
// and 1; kinds 2, 3 and 4 slots 3, 4 and 5; other kinds nothing. An
// exception (a slot holding a plain object where it should hold a
// reference) passes on once the locks are given back.
void InvalidateSessionList(TAPISession& session, uint8_t kind, const std::string& key);

// The control service's answer to one command-pipe payload (the normal-mode
// arguments of the control command): "invalidatelists" with a kind from 0 to
// 255 drops that kind in every session of the process's registry and
// answers "1". False for any other command, and for a malformed one, which is
// logged and answered with "".
bool HandleInvalidateListsCommand(const std::string& payload, std::string& reply);
// The control service's side of the control command on one accepted
// connection of its command socket: refuses a peer of another user, then
// answers each frame (other commands get an empty reply). Returns when the
// peer closes, a wait passes timeoutMs (0: no limit) or a frame is too long.
// answered (when given) is set once a reply has gone out.
void ServeInvalidateLists(int fd, uint32_t timeoutMs, std::atomic<bool>* answered = nullptr);

// In the control service's process, the unit's start-up answers the
// process's own control commands in process (SetControlCommandHandler) and
// serves its command socket on a thread of its own; its end stops both.
// Elsewhere it does nothing.
void InitializeAPISessionLists();
void FinalizeAPISessionLists();

}  // namespace gs
