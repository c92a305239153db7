// Unit GWEventChildren: the child rows of an event (reminders, attendees,
// its recurrence rule and the exceptions of a rule) read, written and
// deleted through the group session of the parent event. The parent link
// is always the operation's own (a field list cannot move a child to
// another event), and the parent must be an event of the session's group.
#pragma once

#include <string>

namespace gs {

// Result texts; empty when there is nothing (LastError set on failure).
std::string GetEventReminders(const std::string& GroupSessionID, const std::string& EventID);
std::string GetEventContacts(const std::string& GroupSessionID, const std::string& EventID);
std::string GetEventRecurrence(const std::string& GroupSessionID, const std::string& EventID);
std::string GetEventExceptions(const std::string& GroupSessionID, const std::string& RcrID);

// The child's id (a new one when ChildID is empty); empty on failure.
std::string AddEventReminder(const std::string& GroupSessionID, const std::string& EventID, const std::string& Params,
                             const std::string& ReminderID);
std::string AddEventContact(const std::string& GroupSessionID, const std::string& EventID, const std::string& Params,
                            const std::string& ContactID);
// A new rule (RcrID empty) replaces the event's old one with its
// occurrences and exceptions, and the event is linked to it.
std::string AddEventRecurrence(const std::string& GroupSessionID, const std::string& EventID,
                               const std::string& Params, const std::string& RcrID);
// An exception that names an exception event ("expEvnID") needs Modify,
// a removed occurrence Delete, unless the event is the owner's own.
std::string AddEventException(const std::string& GroupSessionID, const std::string& RcrID, const std::string& Params,
                              const std::string& ExceptionID);

// ChildID empty: every reminder or attendee of the event.
bool DeleteEventReminder(const std::string& GroupSessionID, const std::string& EventID, const std::string& ReminderID);
bool DeleteEventContact(const std::string& GroupSessionID, const std::string& EventID, const std::string& ContactID);
// Removes the rule, its exceptions and their exception events; KeepLink
// leaves the event's recurrence id in place.
bool DeleteEventRecurrence(const std::string& GroupSessionID, const std::string& EventID, bool KeepLink);

}  // namespace gs
