/*
 * Collects a session's database statements and their follow-ups (notifications, directory
 * publications, reminder refreshes) while a transaction is open, and does the work at once when
 * none is. Each Queue function tests Transaction.Index under the session's CS and either adds an
 * entry or acts directly. The outermost commit empties the store, runs its SQL entries as one
 * database transaction under CS, and then sends the follow-ups in their queued order with CS let
 * go. Every BeginSessionTransaction needs its CommitSessionTransaction, or the session goes on
 * collecting.
 */
#include "groupware/sessions/GWSessionTransactions.h"

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/ThreadLocks.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

// Fields count from 0. Free text is URL-encoded when an entry is built, so a ';' inside it can't
// shift the fields after it; numbers and flags are stored plain and read with Field alone.
std::string Field(const std::string& text, int32_t index) { return GetToken(text, index, ';'); }
std::string Decoded(const std::string& text, int32_t index) { return URLDecode(Field(text, index), true); }

// Runs the batch's statements in one database transaction; a deadlocked
// batch is tried again from its first statement.
bool RunStatements(const std::vector<TTransactionEntry>& list) {
  // Only a statement that fails with the deadlock error number leads to another round; a failed
  // commit or an exception ends the loop.
  for (int32_t retries = 0;; ++retries) {
    bool ok = true, deadlock = false;
    size_t statements = 0;
    TCDBQuery* query = GetGWQuery();
    if (!query) return false;
    try {
      query->BeginTransaction();
      for (const TTransactionEntry& entry : list) {
        if (entry.Kind != tekSQL) continue;
        // Counted before it runs, so the log line names the failing statement's position: 3 when
        // the third fails, or the full number when the commit fails.
        ++statements;
        if (!ExecGWSQL(entry.Text, query, std::string())) {
          ok = false;
          deadlock = query->Connection && query->Connection->ErrNo() == 1;
          break;
        }
      }
      if (ok) ok = query->Commit();
      if (!ok) {
        query->Rollback();
        LogErrorFmt(kTransactionRolledBackText, {static_cast<int32_t>(statements)});
      }
    } catch (const std::exception& e) {
      ok = false;
      deadlock = false;
      LogErrorFmt(kTransactionFailedText, {std::string(e.what())});
      // The rollback may throw as well, on a broken connection for instance; swallowing that lets
      // the query below still be released.
      try {
        query->Rollback();
      } catch (...) {
      }
    }
    // Given back before the pause, so a waiting batch holds no query and the next round fetches
    // its own.
    ReleaseGWQuery(query);
    // With kDeadlockRetries at 2, say, the rounds run with retries 0, 1 and 2: three attempts in
    // all.
    if (ok || !deadlock || retries >= kDeadlockRetries) return ok;
    std::this_thread::sleep_for(std::chrono::milliseconds(kDeadlockPauseMs));
  }
}

// Takes an entry apart in the field order the Queue functions joined it in, so both sides must
// change together. Publications and reminders are dropped silently while their slot is empty.
void RunFollowUp(TGWSessionObject& session, const TTransactionEntry& entry) {
  const std::string& t = entry.Text;
  switch (entry.Kind) {
    case tekSQL:
      break;
    case tekNotification:
      SendGroupwareNotification(AnsiToInteger(Field(t, 0)), Decoded(t, 1),
                                static_cast<TNotificationAction>(AnsiToInteger(Field(t, 2))),
                                static_cast<TNotificationType>(AnsiToInteger(Field(t, 3))), Decoded(t, 4));
      break;
    case tekPublication:
      if (const auto publish = GWDirectoryCalls().PublishItemToLDAP)
        publish(session, Decoded(t, 0), Decoded(t, 1), AnsiToInteger(Field(t, 2)), Field(t, 3) == "1");
      break;
    case tekReminder:
      if (const auto refresh = GWSessionEntries().RefreshEventReminders)
        refresh(Decoded(t, 0), Decoded(t, 1), Decoded(t, 2), Decoded(t, 3), Decoded(t, 4), Field(t, 5) == "1");
      break;
  }
}

// Runs the store's statements with the session's CS held and moves its
// entries to FollowUps, which the caller runs once CS is let go: a
// group-chat notice takes other sessions' locks. A rolled-back batch still
// sends its follow-ups: each only makes a listener read again.
bool CommitTransactionStore(TGWSessionObject& session, std::vector<TTransactionEntry>& FollowUps) {
  TTransactionStore& store = session.Transaction;
  // The store is emptied before the statements run, so a failed batch isn't carried into the
  // session's next transaction.
  FollowUps.swap(store.List);
  store.List.clear();
  store.RecurrenceLinks.clear();
  if (FollowUps.empty()) return true;
  // Clears the thread's last error first, so that what NoteSessionDBError copies comes from this
  // batch.
  ClearGWThreadLastDBError();
  const bool result = RunStatements(FollowUps);
  if (!result) NoteSessionDBError(session);
  return result;
}

std::string Join(std::initializer_list<std::string> fields) {
  std::string text;
  for (const std::string& field : fields) {
    // Comparing addresses finds the first field even when several hold the same text; "a", "", "b"
    // gives "a;;b", keeping empty fields in place.
    if (&field != fields.begin()) text += ';';
    text += field;
  }
  return text;
}

bool Collecting(TGWSessionObject& session) {
  std::lock_guard<std::recursive_mutex> lock(session.CS);
  return session.Transaction.Index > 0;
}

}  // namespace

// Copies the thread's last database error into the session, or a general text when there is none,
// so LastDBError isn't left blank after a failure.
void NoteSessionDBError(TGWSessionObject& Session) {
  std::string text = GetGWThreadLastDBError();
  Session.LastDBError = text.empty() ? std::string(kGWErrorPrefix) + kStatementFailedText : std::move(text);
}

bool BeginSessionTransaction(TGWSessionObject& Session) {
  std::lock_guard<std::recursive_mutex> lock(Session.CS);
  Session.Transaction.Lock();
  return true;
}

bool CommitSessionTransaction(TGWSessionObject& Session, bool ForceCommit) {
  std::vector<TTransactionEntry> followUps;
  try {
    bool result = true;
    {
      std::lock_guard<std::recursive_mutex> lock(Session.CS);
      Session.Transaction.Unlock(ForceCommit);
      // An Index still above 0 means an enclosing transaction is open: nothing is written yet, and
      // True says only that the entries wait for the outer commit.
      if (Session.Transaction.Index > 0) return true;
      result = CommitTransactionStore(Session, followUps);
    }
    for (const TTransactionEntry& entry : followUps) RunFollowUp(Session, entry);
    return result;
  } catch (const std::exception& e) {
    LogErrorFmt(kTransactionFailedText, {std::string(e.what())});
  } catch (...) {
    LogErrorFmt(kTransactionFailedText, {std::string("unknown error")});
  }
  return false;
}

// Outside a transaction the statement runs at once and its result is real. Inside one it is only
// stored, and a failure shows up at the commit, unless CommitNow forces that here.
bool ExecSessionSQL(TGWSessionObject& Session, const std::string& QueryStr, bool CommitNow) {
  try {
    {
      std::lock_guard<std::recursive_mutex> lock(Session.CS);
      if (Session.Transaction.Index == 0) {
        ClearGWThreadLastDBError();
        if (ExecGWSQL(QueryStr, nullptr, std::string())) return true;
        NoteSessionDBError(Session);
        return false;
      }
      Session.Transaction.Add(tekSQL, QueryStr);
      if (!CommitNow) return true;
    }
    // Called after the block has let CS go: the mutex is recursive, so an outer hold would keep it
    // locked while the follow-ups run.
    return CommitSessionTransaction(Session, true);
  } catch (const std::exception& e) {
    LogErrorFmt(kTransactionFailedText, {std::string(e.what())});
  }
  return false;
}

bool QueueNotification(TGWSessionObject& Session, int32_t ST, const std::string& Account, TNotificationAction NA,
                       TNotificationType NT, const std::string& Params) {
  {
    std::lock_guard<std::recursive_mutex> lock(Session.CS);
    if (Session.Transaction.Index > 0) {
      // A session flagged for no notifications drops the entry yet reports True; the flag is
      // looked at only while collecting.
      if (!(Session.Flags & kGWSessionNoNotifications))
        Session.Transaction.Add(tekNotification,
                                Join({std::to_string(ST), URLEncode(Account), std::to_string(static_cast<int>(NA)),
                                      std::to_string(static_cast<int>(NT)), URLEncode(Params)}));
      return true;
    }
  }
  return SendGroupwareNotification(ST, Account, NA, NT, Params);
}

// Brackets the whole list so it goes out with one commit. Ids "7" and "8" with the suffix "c;f"
// give the parameters "7;c;f" and "8;c;f".
bool QueueNotifications(TGWSessionObject& Session, int32_t ST, const std::string& Account, TNotificationAction NA,
                        TNotificationType NT, const std::string& Suffix, const std::vector<std::string>& Ids) {
  BeginSessionTransaction(Session);
  bool result = true;
  try {
    for (const std::string& id : Ids)
      if (!QueueNotification(Session, ST, Account, NA, NT, id + ";" + Suffix)) result = false;
  } catch (...) {
    result = false;
  }
  // Reached after an exception too, since the bracket opened above must be closed.
  CommitSessionTransaction(Session, false);
  return result;
}

// False for a group index out of range, and outside a transaction also when no directory call is
// served. While collecting, True means queued or suppressed by the session's flag, not published.
bool QueueLDAPPublish(TGWSessionObject& Session, int32_t GroupIndex, const std::string& ContactID, int32_t Action,
                      bool ForceFullMode) {
  if (GroupIndex < 0 || static_cast<size_t>(GroupIndex) >= Session.GroupSessions.size()) return false;
  const std::string groupSessionID = Session.GroupSessions[static_cast<size_t>(GroupIndex)].GroupSessionID;
  {
    std::lock_guard<std::recursive_mutex> lock(Session.CS);
    if (Session.Transaction.Index > 0) {
      if (!(Session.Flags & kGWSessionNoPublications))
        Session.Transaction.Add(tekPublication, Join({URLEncode(groupSessionID), URLEncode(ContactID),
                                                      std::to_string(Action), ForceFullMode ? "1" : "0"}));
      return true;
    }
  }
  const auto publish = GWDirectoryCalls().PublishItemToLDAP;
  return publish && publish(Session, groupSessionID, ContactID, Action, ForceFullMode);
}

void QueueReminderRefresh(TGWSessionObject& Session, int32_t GroupIndex, const std::string& ItemID,
                          const std::string& FolderName, bool DeleteOnly) {
  if (GroupIndex < 0 || static_cast<size_t>(GroupIndex) >= Session.GroupSessions.size()) return;
  const TGroupSession& group = Session.GroupSessions[static_cast<size_t>(GroupIndex)];
  // Groups with reminders disabled leave before anything is queued or called.
  if (group.GroupRemindersDisabled) return;
  if (Collecting(Session)) {
    std::lock_guard<std::recursive_mutex> lock(Session.CS);
    if (!(Session.Flags & kGWSessionNoReminders))
      Session.Transaction.Add(tekReminder, Join({URLEncode(group.GroupID), URLEncode(ItemID),
                                                 URLEncode(group.ReminderEmail), URLEncode(group.GroupOwner),
                                                 URLEncode(FolderName), DeleteOnly ? "1" : "0"}));
    return;
  }
  if (const auto refresh = GWSessionEntries().RefreshEventReminders)
    refresh(group.GroupID, ItemID, group.ReminderEmail, group.GroupOwner, FolderName, DeleteOnly);
}

bool SendGroupwareNotification(int32_t ST, const std::string& Account, TNotificationAction NA, TNotificationType NT,
                               const std::string& Params) {
  // Field 1 of the parameters holds the item's class and field 2 its folder; only group-chat items
  // make the sessions drop their cached count, and this happens before the message goes out.
  if (NT == ntItem && Field(Params, 1) == CalendarDefinition(kEventClassGroupChatKey)) {
    const std::string folder = Field(Params, 2);
    if (const auto invalidate = GWSessionEntries().InvalidateGroupChatCache) {
      // A session's lock is held around database work, and the query pool
      // takes lock 0: so the sessions are collected under lock 0 (each
      // with a reference) and reached after it is let go.
      std::vector<TGWSessionRef> sessions;
      {
        TThreadLockGuard lock(0, kGroupChatNotificationLockTag);
        TGWSessionTable& table = GWSessionTable();
        for (TObject* object = table.FindFirst(); object; object = table.FindNext())
          if (auto* session = dynamic_cast<TGWSessionObject*>(object)) sessions.emplace_back(session);
      }
      for (const TGWSessionRef& session : sessions) invalidate(*session.Get(), folder);
    }
  }
  return SendNotificationMessage(ST, Account, NA, NT, Params, 0);
}

}  // namespace gs
