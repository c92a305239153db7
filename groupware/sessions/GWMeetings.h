// Unit GWMeetings: online meetings of events. An event's "EvnMeetingId"
// holds the meeting's id, with "@" and the host for a meeting of another
// server. Here the groupware creates, changes, deletes and describes such
// meetings through the meeting service (GWSessionEntries.h), and an event
// write runs its "meeting_action" step.
//
// Every operation leaves its error in MeetingErrorCode (0 on success);
// creating, changing and deleting also in the session's LastError.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

class TGWSessionObject;

// The calling thread's last meeting error.
extern thread_local int32_t MeetingErrorCode;

// Error codes of the meeting operations (the access check and the meeting
// service add their own).
inline constexpr int32_t kMeetingErrParams = 102;
inline constexpr int32_t kMeetingErrSession = 103;
inline constexpr int32_t kMeetingErrNotFound = 104;
inline constexpr int32_t kMeetingErrStore = 105;
inline constexpr int32_t kMeetingErrNotOrganizer = 113;
// A remote meeting host that the groupware may not ask.
inline constexpr int32_t kMeetingErrRemoteRefused = 120;

inline constexpr const char* kMeetingNoteMarker = "%meeting.desc%";
inline constexpr const char* kMeetingFolderOption = "folder";
// The link kind of a meeting made in a group-chat folder.
inline constexpr int32_t kGroupChatMeetingLinkKind = 3;

// Creates (MeetingID empty) or changes a meeting; the stored meeting's
// field list, empty on failure.
std::string AddMeeting(const std::string& SessionID, const std::string& Params, const std::string& MeetingID,
                       const std::string& Options);
// Deletes a meeting: only its organizer or a super session may.
bool DeleteMeeting(const std::string& SessionID, const std::string& MeetingID);
// The meeting's field list as Account sees it; empty on failure. Session
// must be Account's own or a super one. InfoOptions: "&"-fields, the first
// "1" for the live figures (asked with ExtendedArg), the second "1" to make
// sure the meeting has its HTML viewer.
std::string GetMeetingInfo(TGWSessionObject& Session, const std::string& Account, const std::string& MeetingID,
                           const std::string& InfoOptions, const std::string& ExtendedArg);
// The same by session id, for callers of other processes.
std::string GetMeetingInfo(const std::string& SessionID, const std::string& Account, const std::string& MeetingID,
                           const std::string& InfoOptions, const std::string& ExtendedArg);
// Writes the meeting's link item into a group-chat folder session; other
// folders get none.
void AddGroupChatMeetingLink(const std::string& GroupSessionID, const std::string& MeetingID, int32_t Kind);

// The value of a field of an event field list, the name in any case.
std::string GetEventFieldParam(const std::string& Fields, const std::string& Name);

struct TEventMeetingFields {
  std::string Organizer;
  std::string Note;
  std::string MeetingID;
  // The event id names a stored event.
  bool Exists = false;
};
// The meeting's fields of an event write: the field list's, else the
// stored event's; the organizer falls back to the session's address.
TEventMeetingFields ReadEventMeetingFields(TGWSessionObject& Session, int32_t GroupIndex, const std::string& EventID,
                                           const std::string& Fields);

// The meeting step of an event write: "create"/"1" makes a meeting (and an
// id for a new event), "delete"/"0" removes it. Fields and Extra get the
// columns to write. Never fails the write: True.
bool ApplyEventMeetingAction(TGWSessionObject& Session, int32_t GroupIndex, std::string& EventID,
                             const std::string& Action, std::string& Fields, std::string& Extra);

}  // namespace gs
