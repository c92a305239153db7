/*
 * Keeps one sender pointer for the whole process and forwards each store change through it under
 * the fixed service and object numbers.
 */
#include "imap/IMAPStoreNotify.h"

#include <atomic>

#include "Components/Lib/SeamRegistry.h"

namespace gs {

namespace {
std::atomic<TIMAPStoreNotifier> gNotifier{nullptr};
}  // namespace

TIMAPStoreNotifier SetIMAPStoreNotifier(TIMAPStoreNotifier Notifier) {
  return ServeSeam(gNotifier, Notifier, "SetIMAPStoreNotifier");
}

bool SendIMAPStoreNotification(const std::string& Account, int32_t Action, const std::string& Params, int32_t Flags) {
  // Loaded once, so a withdrawal after the test cannot make the call null.
  TIMAPStoreNotifier notifier = gNotifier.load();
  return notifier && notifier(kIMAPNotifyService, Account, Action, kIMAPNotifyItem, Params, Flags);
}

}  // namespace gs
