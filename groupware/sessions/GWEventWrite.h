// Unit GWEventWrite: writing events from a field list or from versit text.
// A write with fields builds one statement (system columns, times from the
// user's zone, unique file names in files folders) and runs it through the
// session transaction; the call that follows it with the id and no fields
// runs the after-save steps (lock check, revision, change notification,
// group-chat link, reminder refresh).
#pragma once

#include <cstdint>
#include <string>

namespace gs {

// LastError when a files folder already holds an item of that file name.
inline constexpr int32_t kFileNameTakenError = 13;

// The field-list names the write reads itself.
inline constexpr const char* kForceRevisionField = "forcerevision";
inline constexpr const char* kRevisionCommentField = "revisioncomment";
inline constexpr const char* kForceReplaceField = "forcereplace";
inline constexpr const char* kMeetingActionField = "meeting_action";
inline constexpr const char* kUseTZIDField = "use_tzid";

// Writes an event (EventID empty: a new one; RcrID goes into its recurrence
// link). Options is the caller's option string; Trusted is option text the
// calling code wrote itself, the only road (besides a super-user session)
// for ";XPARAMS=", the column override that item locks are written with.
// The event id, empty on failure (LastError set).
std::string AddEventInfo(const std::string& GroupSessionID, std::string Params, const std::string& EventID,
                         const std::string& RcrID, const std::string& Options, const std::string& Trusted);
// Adds or replaces one event from versit text; the import's result.
std::string AddEventVersit(const std::string& GroupSessionID, const std::string& Data, const std::string& EventID,
                           const std::string& Options);

}  // namespace gs
