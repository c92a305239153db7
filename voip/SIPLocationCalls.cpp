/*
 * Holds the presence call in one atomic slot, loaded once per announcement, so the null test and
 * the call see the same pointer.
 */
#include "voip/SIPLocationCalls.h"

#include <atomic>

#include "Components/Lib/SeamRegistry.h"

namespace gs {

namespace {

constinit std::atomic<TIMSessionsSIPPresence> gPresence{nullptr};

}  // namespace

TIMSessionsSIPPresence SetIMSessionsSIPPresence(TIMSessionsSIPPresence Call) {
  return ServeSeam(gPresence, Call, "SetIMSessionsSIPPresence");
}

void AnnounceSIPPresence(const std::string& Email, bool Present) {
  if (const TIMSessionsSIPPresence call = gPresence.load()) call(Email, Present);
}

}  // namespace gs
