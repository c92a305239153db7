// Where the message store announces added and removed message files to the
// change listeners. The listeners live in the groupware records, above
// this subsystem: they serve the sender at their start-up and withdraw it
// at their finalisation; until then nothing is sent.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

// The store's own service number and the two actions and one object kind
// it announces.
inline constexpr int32_t kIMAPNotifyService = 8;
inline constexpr int32_t kIMAPNotifyAdd = 0;
inline constexpr int32_t kIMAPNotifyDelete = 1;
inline constexpr int32_t kIMAPNotifyItem = 0;

using TIMAPStoreNotifier = bool (*)(int32_t Service, const std::string& Account, int32_t Action, int32_t Object,
                                    const std::string& Params, int32_t Flags);
// Serves (or with nullptr withdraws) the sender; gives the one before.
TIMAPStoreNotifier SetIMAPStoreNotifier(TIMAPStoreNotifier Notifier);
// Sends through the served sender; False when none is served.
bool SendIMAPStoreNotification(const std::string& Account, int32_t Action, const std::string& Params, int32_t Flags);

}  // namespace gs
