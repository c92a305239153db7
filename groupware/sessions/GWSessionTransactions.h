// Unit GWSessionTransactions: a session's transaction. Between the outermost
// begin and its commit, statements and their follow-ups (change
// notifications, directory publications, reminder refreshes) are collected
// in the session's store; the commit runs the statements in one database
// transaction (again from the start on a MySQL deadlock, 11 tries 200 ms
// apart) and then, with the session's lock let go, the follow-ups. Outside
// a transaction everything runs at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "groupware/records/GroupwareAPI.h"
#include "groupware/records/NotificationMessagesUnit.h"

namespace gs {

inline constexpr const char* kGroupChatNotificationLockTag = "GWHelperUnit_GroupChatNotification";
// The groupware API's notifications are for the calendar service.
inline constexpr int32_t kCalendarServiceType = 4;
// Deadlocked batches: tries after the first, and the pause before each.
inline constexpr int32_t kDeadlockRetries = 10;
inline constexpr uint32_t kDeadlockPauseMs = 200;
inline constexpr const char* kTransactionRolledBackText = "Session transaction rolled back, %d statement(s)";
inline constexpr const char* kStatementFailedText = "statement failed";
inline constexpr const char* kTransactionFailedText = "Session transaction failed: %s";

// Keeps the error line of the statement that just failed on this thread in
// the session (a plain line when the database layer gave none).
void NoteSessionDBError(TGWSessionObject& Session);

bool BeginSessionTransaction(TGWSessionObject& Session);
// Closes one level (ForceCommit: every level); at the outermost runs what
// was collected. False when a statement failed or the commit raised.
bool CommitSessionTransaction(TGWSessionObject& Session, bool ForceCommit);
// Runs the statement at once, or collects it; CommitNow then commits every
// level.
bool ExecSessionSQL(TGWSessionObject& Session, const std::string& QueryStr, bool CommitNow);

bool QueueNotification(TGWSessionObject& Session, int32_t ST, const std::string& Account, TNotificationAction NA,
                       TNotificationType NT, const std::string& Params);
// One notification per id, each with Params = id + ";" + Suffix.
bool QueueNotifications(TGWSessionObject& Session, int32_t ST, const std::string& Account, TNotificationAction NA,
                        TNotificationType NT, const std::string& Suffix, const std::vector<std::string>& Ids);
// The publication keeps the group session's id, so closing other group
// sessions before the commit cannot point it at another group.
bool QueueLDAPPublish(TGWSessionObject& Session, int32_t GroupIndex, const std::string& ContactID, int32_t Action,
                      bool ForceFullMode);
void QueueReminderRefresh(TGWSessionObject& Session, int32_t GroupIndex, const std::string& ItemID,
                          const std::string& FolderName, bool DeleteOnly);
// Resets the cached unread counts of a group chat in every session (for an
// item notification in a group-chat folder), then notifies the listeners.
bool SendGroupwareNotification(int32_t ST, const std::string& Account, TNotificationAction NA, TNotificationType NT,
                               const std::string& Params);

}  // namespace gs
