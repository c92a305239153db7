// Change notifications to outside listeners (a push service, say): one text
// line per change, "service;account;action;object;params" CR LF, sent as a
// UDP datagram to every configured listener. Changes of groupware items in
// the groupware service also go to the external notification library, and
// changes of IMAP items in the POP3/IMAP service to the phone-system
// integration.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

enum TNotificationAction : uint8_t { naAdd = 0, naDelete, naUpdate, naSetDefault, naStart, naStop };
enum TNotificationType : uint8_t { ntItem = 0, ntFolder, ntGWQueue, ntWebMeeting };

inline constexpr const char* kNotificationActionTexts[] = {"add", "delete", "update", "set-default", "start", "stop"};
inline constexpr const char* kNotificationTypeTexts[] = {"item", "folder", "gw-queue", "webmeeting"};
inline constexpr char kNotificationLockTag[] = "NotificationMessagesUnit_86";

// The line as sent (without checking anything).
std::string NotificationLine(int32_t ServiceType, const std::string& Account, TNotificationAction Action,
                             TNotificationType Object, const std::string& Params);

// Sends the line to every listener: True when it was written to every
// listener socket (and there is at least one). An empty account sends
// nothing.
bool SendNotificationMessage(int32_t ServiceType, const std::string& Account, TNotificationAction Action,
                             TNotificationType Object, const std::string& Params, int32_t Flags);

// Builds the listener sockets when there are none (or the listener settings
// changed since they were built) and gives their number.
int32_t ConnectNotificationListeners();

// The phone-system integration's notice of a changed IMAP item (Flags with
// the lowest bit set are skipped there). Served by synchronisation; until
// then nothing is called.
using TPhoneSystemNotification = void (*)(const std::string& Account, const std::string& Params, int32_t Flags);
TPhoneSystemNotification SetPhoneSystemNotification(TPhoneSystemNotification Handler);

void InitializeNotificationMessages();
void FinalizeNotificationMessages();

}  // namespace gs
