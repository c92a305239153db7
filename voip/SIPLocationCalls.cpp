#include "voip/SIPLocationCalls.h"

#include <atomic>
#include <mutex>

#include "Components/Lib/SeamRegistry.h"

namespace gs {

namespace {

constinit std::atomic<TIMSessionsSIPPresence> gPresence{nullptr};

// Both slots change together, so they are read and written under one lock;
// the calls themselves run outside it.
constinit std::mutex gLookupLock;
constinit TSIPDistributedLookup gLookup;

TSIPDistributedLookup CurrentLookup() {
  std::lock_guard guard(gLookupLock);
  return gLookup;
}

}  // namespace

TIMSessionsSIPPresence SetIMSessionsSIPPresence(TIMSessionsSIPPresence Call) {
  return ServeSeam(gPresence, Call, "SetIMSessionsSIPPresence");
}

void AnnounceSIPPresence(const std::string& Email, bool Present) {
  if (const TIMSessionsSIPPresence call = gPresence.load()) call(Email, Present);
}

TSIPDistributedLookup SetSIPDistributedLookup(const TSIPDistributedLookup& Lookup) {
  NoteSeam("SetSIPDistributedLookup", Lookup.IsLocalAddress || Lookup.VerifyDistributedRecipient);
  std::lock_guard guard(gLookupLock);
  const TSIPDistributedLookup previous = gLookup;
  gLookup = Lookup;
  return previous;
}

bool SIPIsLocalAddress(const std::string& Address) {
  const TSIPDistributedLookup lookup = CurrentLookup();
  return !lookup.IsLocalAddress || lookup.IsLocalAddress(Address);
}

TDistributedAnswer SIPVerifyDistributedRecipient(const std::string& Address, std::string& Server) {
  Server.clear();
  const TSIPDistributedLookup lookup = CurrentLookup();
  return lookup.VerifyDistributedRecipient ? lookup.VerifyDistributedRecipient(Address, Server) : draNone;
}

}  // namespace gs
