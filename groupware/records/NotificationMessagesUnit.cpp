/*
 * Sends one-line notifications over UDP to the configured listeners and hands some of them to an
 * external library or a phone system handler in the same process. SendNotificationMessage takes
 * the cached socket set from CurrentListeners, which rebuilds it when the settings behind it
 * change, then writes the line to every socket. Thread lock 0 covers only fetching or building the
 * set; the writes run under the lock of the set's first socket. InitializeNotificationMessages
 * must run first, since without its slot no set is built and sends return false.
 */
#include "groupware/records/NotificationMessagesUnit.h"

#include <atomic>
#include <memory>
#include <vector>

#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/ThreadLocks.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "imap/IMAPStoreNotify.h"
#include "net/SocketsUnit.h"
#include "runtime/CommandUnitServer.h"
#include "runtime/ExternalNotificationUnit.h"
#include "runtime/ServiceUnit.h"

namespace gs {

namespace {

constexpr int kNotificationThreadLock = 0;
constexpr char kPhoneSystemSeam[] = "SetPhoneSystemNotification";

// The sockets of one listener setting; a set is replaced whole when the
// setting changes, and a sender keeps the set it took until it is done.
struct TListenerSet {
  std::string Key;  // the settings it was built from
  std::vector<std::unique_ptr<TCustomWinSocket>> Sockets;
};

// Guarded by thread lock 0.
std::shared_ptr<TListenerSet>* gListeners = nullptr;
// Atomic because senders read it without taking lock 0; null means that no handler is set.
std::atomic<TPhoneSystemNotification> gPhoneSystem{nullptr};

// Joins every value BuildListeners depends on, so a change in any of them gives a different key
// and a new set. The line breaks keep neighbouring values from running together.
std::string ListenerKey(const TGroupwareRecordsSettings& s) {
  return s.NotificationListeners + '\n' + (s.NotifyLocalServer ? "1" : "0") + '\n' +
         std::to_string(s.NotificationPort) + '\n' + ServerSettings().BindIPAddress + '\n' + ServerHostName();
}

// Items of a ";" list, trimmed, empty ones dropped.
void AddListItems(const std::string& List, const std::string& Suffix, std::vector<std::string>& Entries) {
  size_t start = 0;
  // Start may equal the size: the last item is then empty and dropped, and the next start ends the
  // loop. " a ;;b" with the suffix ":25" gives "a:25" and "b:25".
  while (start <= List.size()) {
    size_t end = List.find(';', start);
    if (end == std::string::npos) end = List.size();
    const std::string item = Trim(List.substr(start, end - start));
    if (!item.empty()) Entries.push_back(item + Suffix);
    start = end + 1;
  }
}

std::unique_ptr<TListenerSet> BuildListeners(const TGroupwareRecordsSettings& s) {
  auto set = std::make_unique<TListenerSet>();
  set->Key = ListenerKey(s);
  std::vector<std::string> entries;
  AddListItems(s.NotificationListeners, std::string(), entries);
  if (s.NotifyLocalServer) {
    // The server's own address when one is configured, else its host name.
    const std::string own = ServerSettings().BindIPAddress;
    // The address goes through the same list splitting, so several addresses separated by ";" each
    // become an entry with the notification port.
    AddListItems(own.empty() ? ServerHostName() : own, ":" + std::to_string(s.NotificationPort), entries);
  }
  for (const std::string& entry : entries) {
    auto socket = std::make_unique<TCustomWinSocket>(-1);
    socket->SetSocketType(stUDP);
    std::string ip, host;
    uint16_t port = 0;
    ParseAddressPort(entry, 0, ip, host, port, false);
    // A listener that cannot be reached keeps its slot; its writes fail and
    // the result of every send tells.
    socket->WinsockOpen(host, ip, port, true);
    set->Sockets.push_back(std::move(socket));
  }
  return set;
}

// The current set, built (again) under lock 0 when it is missing, empty or
// built from other settings.
std::shared_ptr<TListenerSet> CurrentListeners(const TGroupwareRecordsSettings& s) {
  // Held during the build as well, so threads that find the set outdated at the same moment build
  // it once and the others wait for it.
  TThreadLockGuard guard(kNotificationThreadLock, kNotificationLockTag);
  // The slot exists only between InitializeNotificationMessages and FinalizeNotificationMessages;
  // outside that span there are no listeners.
  if (!gListeners) return nullptr;
  std::shared_ptr<TListenerSet>& current = *gListeners;
  if (!current || current->Sockets.empty() || current->Key != ListenerKey(s)) {
    try {
      current = BuildListeners(s);
    } catch (const std::exception&) {
      // Drops the old set too, so nothing goes to listeners of former settings; the next call
      // finds no set and tries again.
      current.reset();
    }
  }
  return current;
}

}  // namespace

std::string NotificationLine(int32_t ServiceType, const std::string& Account, TNotificationAction Action,
                             TNotificationType Object, const std::string& Params) {
  // The store's announcements arrive as plain integers cast to these enums, so a value past the
  // table's end gives an empty field instead of reading beyond it. The separators stay, and the
  // fields keep their places.
  const char* action = Action <= naStop ? kNotificationActionTexts[Action] : "";
  const char* object = Object <= ntWebMeeting ? kNotificationTypeTexts[Object] : "";
  return ServiceTypeName(ServiceType, true, true) + ";" + Account + ";" + action + ";" + object + ";" + Params + "\r\n";
}

int32_t ConnectNotificationListeners() {
  const std::shared_ptr<TListenerSet> set = CurrentListeners(GroupwareRecordsSettings());
  // Counts slots, including listeners that could not be opened, so it does not tell how many are
  // reachable.
  return set ? static_cast<int32_t>(set->Sockets.size()) : 0;
}

bool SendNotificationMessage(int32_t ServiceType, const std::string& Account, TNotificationAction Action,
                             TNotificationType Object, const std::string& Params, int32_t Flags) {
  const TGroupwareRecordsSettings& settings = GroupwareRecordsSettings();
  // Returning here, or below without a set, also skips the library and the phone handler at the
  // end.
  if ((settings.NotificationListeners.empty() && !settings.NotifyLocalServer) || Account.empty()) return false;
  const std::shared_ptr<TListenerSet> set = CurrentListeners(settings);
  if (!set || set->Sockets.empty()) return false;

  const std::string line = NotificationLine(ServiceType, Account, Action, Object, Params);
  bool result = true;
  TCustomWinSocket& first = *set->Sockets.front();
  // One socket's lock stands for the whole set, so two threads sharing a set cannot mix their
  // writes.
  first.Lock();
  try {
    // A failed write makes the result false but the remaining sockets still get the line; an
    // exception ends the loop, and is caught so that Unlock is reached.
    for (const auto& socket : set->Sockets)
      if (socket->WriteData(line.data(), static_cast<intptr_t>(line.size())) <= 0) result = false;
  } catch (const std::exception&) {
    result = false;
  }
  first.Unlock();

  // The hand-overs below depend on which service this process is, and they leave the result as the
  // socket writes set it.
  const TServiceType process = CurrentServiceType();
  if (ServiceType == stCalendar && process == stCalendar && Object == ntItem) {
    if (TExternalNotificationLibrary* library = ExternalNotificationLibrary())
      library->ProcessNotification(Account, Action, Params, Flags);
  }
  if (ServiceType == stIMAP && process == stPOP3 && Object == ntItem) {
    // Loaded once into a local, so a handler cleared by another thread between the test and the
    // call cannot lead to a null call.
    if (TPhoneSystemNotification phone = gPhoneSystem.load()) phone(Account, Params, Flags);
  }
  return result;
}

TPhoneSystemNotification SetPhoneSystemNotification(TPhoneSystemNotification Handler) {
  return ServeSeam(gPhoneSystem, Handler, kPhoneSystemSeam);
}

namespace {
// The message store's announcements of added and removed files.
bool SendStoreNotification(int32_t Service, const std::string& Account, int32_t Action, int32_t Object,
                           const std::string& Params, int32_t Flags) {
  return SendNotificationMessage(Service, Account, static_cast<TNotificationAction>(Action),
                                 static_cast<TNotificationType>(Object), Params, Flags);
}
}  // namespace

void InitializeNotificationMessages() {
  {
    TThreadLockGuard guard(kNotificationThreadLock, kNotificationLockTag);
    // A repeated call keeps the existing slot and its sockets.
    if (!gListeners) gListeners = new std::shared_ptr<TListenerSet>();
  }
  // Set after the slot exists, so the store's first announcement already finds it.
  SetIMAPStoreNotifier(SendStoreNotification);
}

void FinalizeNotificationMessages() {
  // Detached before the slot goes, so the store is given no notifier that outlives it. A sender
  // that already holds a set keeps its sockets until it returns.
  SetIMAPStoreNotifier(nullptr);
  TThreadLockGuard guard(kNotificationThreadLock, kNotificationLockTag);
  delete gListeners;
  gListeners = nullptr;
}

}  // namespace gs
