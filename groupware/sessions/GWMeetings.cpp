/*
 * Creates, changes, deletes and describes meetings for groupware sessions, and ties them to
 * calendar events and group chat folders. The public calls find the session, check access, then
 * work through the function set of GWMeetingCalls, which loads, stores and imports meeting items
 * and sends requests to other servers. Each such call resets the thread's MeetingErrorCode at its
 * start and reports through Finish at its end, with exceptions turned into a code in between.
 * ApplyEventMeetingAction sits on top: while an event is being written, it calls AddMeeting or
 * DeleteMeeting and edits the event's field text to match.
 */
#include "groupware/sessions/GWMeetings.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/XMLUnit.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWEventInfo.h"
#include "groupware/sessions/GWEventList.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWOpenFolder.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "mime/MimeUnitText.h"

namespace gs {

// Holds the outcome of the last meeting operation on this thread, 0 for success. Being per thread,
// it must be read on the thread that made the call.
thread_local int32_t MeetingErrorCode = 0;

namespace {

// The fixed parts of the parameter text for a new meeting; ApplyEventMeetingAction puts the
// URL-encoded organizer, note and event id after the second, third and fourth.
constexpr const char* kCreateParams[] = {"type=conference", "&organizer=", "&summary=", "&eventid="};
constexpr const char* kAnswerIdField = "id";
constexpr const char* kAnswerBodyField = "information_body";
constexpr const char* kNoteField = "EvnNote";
constexpr const char* kOrganizerField = "EvnOrganizer";
constexpr const char* kMeetingIdField = "EvnMeetingId";
constexpr const char* kEventIdColumn = "EVN_ID";
constexpr const char* kNoteBreak = "\r\n";
// An action is accepted as its word or its digit, compared exactly, so "Create" matches neither.
constexpr const char* kActionCreate[] = {"create", "1"};
constexpr const char* kActionDelete[] = {"delete", "0"};

// The request a meeting of another server is described with.
constexpr const char* kRemoteNamespace = "urn:gatesifter:groupware-api";
constexpr const char* kRemoteCommand = "getmeetinginfo";

// The answer's extra pairs for the live figures.
constexpr const char* kParticipantsPair = "&participants=";
constexpr const char* kRecordingPair = "&recordinginprogress=";
constexpr const char* kMuteStatusPair = "&mutestatus=";

// The calls can be unset, so the public functions test these four before using any; the helpers
// below rely on that and do not test again.
bool ServiceReady(const TGWMeetingCalls& Calls) {
  return Calls.SplitId && Calls.ImportFromParams && Calls.ConferenceXML && Calls.SendRemoteData;
}

// Field N (from 1) of an "&" list; empty past its end.
std::string AmpersandField(const std::string& Text, size_t N) {
  // For "a&b", field 1 is "a", field 2 is "b" and field 3 is empty. A missing field and an empty
  // one look the same.
  size_t start = 0;
  for (size_t i = 1; i < N; ++i) {
    const size_t amp = Text.find('&', start);
    if (amp == std::string::npos) return std::string();
    start = amp + 1;
  }
  const size_t end = Text.find('&', start);
  return Text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool ContainsNoCase(const std::string& Text, const std::string& Part) {
  return std::search(Text.begin(), Text.end(), Part.begin(), Part.end(), [](char a, char b) {
           // The casts matter because tolower is undefined for negative char values, which bytes
           // above 127 can be.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != Text.end();
}

// The decoded value of the first "&" item named exactly Name.
std::string ExactParam(const std::string& List, const std::string& Name) {
  size_t start = 0;
  while (start < List.size()) {
    size_t end = List.find('&', start);
    if (end == std::string::npos) end = List.size();
    // The name must start the item and be followed directly by "=". In "eventid=7&id=42" a search
    // for "id" passes over the first item and returns "42" from the second.
    if (List.compare(start, Name.size(), Name) == 0 && start + Name.size() < end && List[start + Name.size()] == '=')
      return URLDecode(List.substr(start + Name.size() + 1, end - start - Name.size() - 1));
    start = end + 1;
  }
  return std::string();
}

bool IsOneOf(const std::string& Value, const char* const (&Words)[2]) { return Value == Words[0] || Value == Words[1]; }

// The stored meeting of a bare id; ErrorCode 104 when there is none.
std::unique_ptr<TGWMeetingItem> StoredMeeting(const TGWMeetingCalls& Calls, const std::string& ID, int32_t& ErrorCode) {
  std::unique_ptr<TGWMeetingItem> stored;
  // A call that reports success without handing over an item counts as not found too.
  if (!Calls.ConferenceXML(ID, gmaGet, &stored, nullptr) || !stored) {
    ErrorCode = kMeetingErrNotFound;
    stored.reset();
  }
  return stored;
}

// A failed meeting call must leave a code behind.
void EnsureCode(int32_t& ErrorCode) {
  // Fills in the general store code only when the failing call gave none, so a more precise code
  // is kept.
  if (ErrorCode == 0) ErrorCode = kMeetingErrStore;
}

// Whether the remote-host list lets the groupware ask Host ("name[:port]");
// an empty list leaves the choice to the meeting service's own host rules.
bool RemoteHostListed(const std::string& Host) {
  std::string list = GroupwareSessionsSettings().MeetingInfoHosts;
  if (Trim(list).empty()) return true;
  // Commas and semicolons both separate entries; after this only semicolons need looking for.
  std::replace(list.begin(), list.end(), ',', ';');
  std::string name = Host;
  if (!name.empty() && name.front() == '[') {
    // A bracketed IPv6 host loses its brackets and port: "[a::b]:80" becomes "a::b".
    name = name.substr(1, name.find(']') == std::string::npos ? std::string::npos : name.find(']') - 1);
  } else if (const size_t colon = name.find(':');
             colon != std::string::npos && name.find(':', colon + 1) == std::string::npos) {
    // A single colon separates a port, so "host:8443" becomes "host". Two or more colons mean a
    // bare IPv6 address, which stays whole.
    name.resize(colon);
  }
  size_t start = 0;
  while (start <= list.size()) {
    // The last entry has no separator behind it, so its end is the list's length; start then moves
    // past that length and the loop stops. Entries match as whole names without regard to case,
    // and a listed domain does not cover its subdomains.
    const size_t end = std::min(list.find(';', start), list.size());
    if (SameTextAscii(Trim(list.substr(start, end - start)), name)) return true;
    start = end + 1;
  }
  return false;
}

std::string RemoteMeetingRequest(const std::string& Account, const std::string& ID, const std::string& Options) {
  std::string params;
  // The parameters go by position: account, meeting id, options. Each is XML-encoded so that
  // characters such as "<" or "&" in a value cannot break the request.
  for (const std::string* value : {&Account, &ID, &Options}) params += "<param>" + XMLEncodeText(*value) + "</param>";
  return std::string("<body xmlns=\"") + kRemoteNamespace + "\"><iq type=\"request\"><command>" + kRemoteCommand +
         "</command><params>" + params + "</params></iq></body>";
}

std::string LocalMeetingInfo(const TGWMeetingCalls& Calls, const std::string& Account, const std::string& ID,
                             const std::string& InfoOptions, const std::string& ExtendedArg, int32_t& ErrorCode) {
  std::unique_ptr<TGWMeetingItem> item = StoredMeeting(Calls, ID, ErrorCode);
  if (!item) return std::string();
  // InfoOptions is positional: field 1 asks for the live figures, field 2 for the HTML viewer.
  // "1&1" asks for both, "&1" for the viewer alone.
  if (AmpersandField(InfoOptions, 2) == "1") {
    bool save = false;
    item->AssureHtmlViewer(save);
    // Stored only when AssureHtmlViewer set save, so that plain queries do not rewrite the
    // meeting. The description is returned whether or not this update succeeds.
    if (save) Calls.ConferenceXML(ID, gmaUpdate, nullptr, item.get());
  }
  std::string result = item->ExportAsParams(Account);
  if (AmpersandField(InfoOptions, 1) == "1") {
    std::string participants, mute;
    bool recording = false;
    // Without live figures the three pairs are left out altogether and the stored description
    // still goes back, so a reader must not expect them.
    if (item->GetMeetingExtendedInfo(ExtendedArg, participants, recording, mute) == 0)
      result += kParticipantsPair + URLEncode(participants) + kRecordingPair + (recording ? "1" : "0") +
                kMuteStatusPair + mute;
  }
  return result;
}

// Group sessions opened for one call, closed again when it ends; those the
// session already had stay open.
class TOpenedGroups {
public:
  // Notes the ids present at the start; whatever else is in the list at destruction was opened
  // meanwhile. The session is held by reference and has to outlive this object.
  explicit TOpenedGroups(const TGWSessionObject& Session) : FSession(Session) {
    for (const TGroupSession& group : Session.GroupSessions) FBefore.push_back(group.GroupSessionID);
  }
  ~TOpenedGroups() {
    // The ids are copied out before any closing, because CloseGroup may change the list this loop
    // walks over.
    std::vector<std::string> opened;
    for (const TGroupSession& group : FSession.GroupSessions)
      if (std::find(FBefore.begin(), FBefore.end(), group.GroupSessionID) == FBefore.end())
        opened.push_back(group.GroupSessionID);
    // Folders first: they belong to the groups opened with them.
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) CloseGroup(*it);
  }
  // A copy would close the same groups a second time.
  TOpenedGroups(const TOpenedGroups&) = delete;
  TOpenedGroups& operator=(const TOpenedGroups&) = delete;

private:
  const TGWSessionObject& FSession;
  std::vector<std::string> FBefore;
};

// The create path of AddMeeting.
std::string CreateMeeting(const TGWMeetingCalls& Calls, TGWSessionObject& Session, TGWMeetingItem& Item,
                          const std::string& Options, int32_t& ErrorCode) {
  // Declared first so that the groups opened below are closed on every way out, including an
  // exception, yet remain open while the folder link is written.
  TOpenedGroups opened(Session);
  std::string folderSession;
  const std::string folder = ExactParam(Options, kMeetingFolderOption);
  if (!folder.empty()) {
    // Kept apart from the groups the session has open: opening "*" plainly
    // would close those under the caller.
    const std::string primary = OpenGroup(Session.SessionID, kOpenAllGroups, std::string(), kOpenGroupKeepOpen);
    if (!primary.empty()) folderSession = OpenFolder(primary, folder, false);
    int32_t index = -1;
    // The folder counts only when it opened as a session of its own and is found in the session's
    // list. Otherwise folderSession is cleared and the meeting is created without a folder owner
    // or link; a folder that cannot be opened is not an error.
    if (!folderSession.empty() && folderSession != primary && FindGroup(Session, folderSession, index))
      Item.SetOwnerEmail(GetOwnerEmail(&Session, Session.GroupSessions[static_cast<size_t>(index)].GroupOwner));
    else
      folderSession.clear();
  }
  if (!Item.CreateMeeting(Session.Email, ErrorCode)) {
    EnsureCode(ErrorCode);
    return std::string();
  }
  // Read after CreateMeeting, since the link and the store call both need the id of the created
  // meeting.
  const std::string id = Item.ID();
  if (!folderSession.empty()) AddGroupChatMeetingLink(folderSession, id, kGroupChatMeetingLinkKind);
  if (!Calls.ConferenceXML(id, gmaAdd, nullptr, &Item)) {
    ErrorCode = kMeetingErrStore;
    return std::string();
  }
  return Item.ExportAsParams(Session.Email);
}

// Ends a meeting operation: the thread's code and the session's LastError.
void Finish(TGWSessionObject* Session, int32_t ErrorCode) {
  // The thread's code is overwritten even with 0, while LastError changes only on failure, so a
  // success does not wipe an earlier error of the session.
  MeetingErrorCode = ErrorCode;
  if (Session && ErrorCode != 0) Session->LastError = ErrorCode;
}

}  // namespace

// An empty MeetingID creates a meeting from Params; any other id changes the stored one. The
// result is the meeting as parameter text, empty on failure with the reason in MeetingErrorCode.
std::string AddMeeting(const std::string& SessionID, const std::string& Params, const std::string& MeetingID,
                       const std::string& Options) {
  MeetingErrorCode = 0;
  TGWSessionRef ref = GetSessionObject(SessionID, true, false);
  if (!ref) {
    Finish(nullptr, kMeetingErrSession);
    return std::string();
  }
  TGWSessionObject& session = *ref.Get();
  const TGWMeetingCalls& calls = GWMeetingCalls();
  int32_t code = 0;
  std::string result;
  try {
    // The empty branch is the refusal: AuthenticateMeeting has put its reason in code. Only this
    // call passes mamAllowEmptyID, because a meeting still to be created has no id.
    if (!AuthenticateMeeting(session, MeetingID, code, mamAllowEmptyID)) {
    } else if (!ServiceReady(calls)) {
      code = kMeetingAccessDisabled;
    } else if (std::unique_ptr<TGWMeetingItem> item = Params.empty() ? nullptr : calls.ImportFromParams(Params);
               !item) {
      code = kMeetingErrParams;
    } else if (MeetingID.empty()) {
      result = CreateMeeting(calls, session, *item, Options, code);
    } else {
      std::string id = MeetingID, remote;
      // SplitId separates the host part from the id; the store is asked with what remains in id.
      calls.SplitId(id, remote);
      if (std::unique_ptr<TGWMeetingItem> stored = StoredMeeting(calls, id, code)) {
        // The change is made on the loaded item first and written afterwards, so a refused change
        // never reaches the store.
        if (!stored->ModifyMeeting(session.Email, *item, code))
          EnsureCode(code);
        else if (!calls.ConferenceXML(id, gmaUpdate, nullptr, stored.get()))
          code = kMeetingErrStore;
        else
          result = stored->ExportAsParams(session.Email);
      }
    }
  } catch (const std::exception&) {
    // Drops a result built before the exception, so that text and error code are not returned
    // together.
    result.clear();
    EnsureCode(code);
  }
  Finish(&session, code);
  return result;
}

bool DeleteMeeting(const std::string& SessionID, const std::string& MeetingID) {
  MeetingErrorCode = 0;
  TGWSessionRef ref = GetSessionObject(SessionID, true, false);
  if (!ref) {
    Finish(nullptr, kMeetingErrSession);
    return false;
  }
  TGWSessionObject& session = *ref.Get();
  const TGWMeetingCalls& calls = GWMeetingCalls();
  int32_t code = 0;
  bool done = false;
  try {
    // No option is passed here, unlike in AddMeeting, as a deletion needs an existing meeting's
    // id.
    if (!AuthenticateMeeting(session, MeetingID, code, 0)) {
    } else if (!ServiceReady(calls)) {
      code = kMeetingAccessDisabled;
    } else {
      std::string id = MeetingID, remote;
      calls.SplitId(id, remote);
      if (std::unique_ptr<TGWMeetingItem> stored = StoredMeeting(calls, id, code)) {
        // Only the organizer may delete a meeting, except in a superuser session.
        if (!session.Super && !stored->IsOrganizer(session.Email))
          code = kMeetingErrNotOrganizer;
        else if (!stored->DeleteMeeting(session.Email, code))
          EnsureCode(code);
        else if (!calls.ConferenceXML(id, gmaDelete, nullptr, stored.get()))
          code = kMeetingErrStore;
        else
          done = true;
      }
    }
  } catch (const std::exception&) {
    done = false;
    EnsureCode(code);
  }
  Finish(&session, code);
  return done;
}

std::string GetMeetingInfo(TGWSessionObject& Session, const std::string& Account, const std::string& MeetingID,
                           const std::string& InfoOptions, const std::string& ExtendedArg) {
  MeetingErrorCode = 0;
  const TGWMeetingCalls& calls = GWMeetingCalls();
  int32_t code = 0;
  std::string result;
  try {
    // A caller may ask only in the name of its own address, compared without regard to case; a
    // superuser session may name any account.
    if (!Session.Super && !SameTextAscii(Session.Email, Account)) {
      code = kMeetingAccessNotAllowed;
    } else if (!CheckMeetingAccess(MeetingID, code, mamAllowRemote)) {
    } else if (!ServiceReady(calls)) {
      code = kMeetingAccessDisabled;
    } else {
      std::string id = MeetingID, remote;
      calls.SplitId(id, remote);
      // Without a host part the meeting is read from the local store. With one, the host has to
      // pass the configured list before a request leaves this server.
      if (remote.empty())
        result = LocalMeetingInfo(calls, Account, id, InfoOptions, ExtendedArg, code);
      else if (!RemoteHostListed(remote))
        code = kMeetingErrRemoteRefused;
      else
        result = calls.SendRemoteData(RemoteMeetingRequest(Account, id, InfoOptions), remote, code);
    }
  } catch (const std::exception&) {
    result.clear();
    EnsureCode(code);
  }
  // Describing a meeting leaves the session's LastError alone: the event
  // lists ask for every meeting link they show.
  Finish(nullptr, code);
  return result;
}

// For callers that hold only a session id. An unknown session is reported through the thread's
// code, as there is no session to carry a LastError.
std::string GetMeetingInfo(const std::string& SessionID, const std::string& Account, const std::string& MeetingID,
                           const std::string& InfoOptions, const std::string& ExtendedArg) {
  TGWSessionRef ref = GetSessionObject(SessionID, true, false);
  if (!ref) {
    Finish(nullptr, kMeetingErrSession);
    return std::string();
  }
  return GetMeetingInfo(*ref.Get(), Account, MeetingID, InfoOptions, ExtendedArg);
}

void AddGroupChatMeetingLink(const std::string& GroupSessionID, const std::string& MeetingID, int32_t Kind) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index)) return;
  const TGroupSession& group = session->GroupSessions[static_cast<size_t>(index)];
  // Any folder that is not of the group chat type is passed over silently. The test for an empty
  // type keeps an untyped folder from matching should the definition itself come back empty.
  if (group.FolderType.empty() || group.FolderType != CalendarDefinition(kEventClassGroupChatKey)) return;
  // Kind is narrowed to eight bits, so it must lie between 0 and 255.
  AddWebMeetingLink(*session.Get(), static_cast<size_t>(index), MeetingID, static_cast<uint8_t>(Kind));
}

std::string GetEventFieldParam(const std::string& Fields, const std::string& Name) {
  return URLParamValue(Name, Fields, '&', false, std::string(), true);
}

// Gathers what a meeting needs from two sources: the fields being written take precedence, and the
// stored event fills the gaps.
TEventMeetingFields ReadEventMeetingFields(TGWSessionObject& Session, int32_t GroupIndex, const std::string& EventID,
                                           const std::string& Fields) {
  TEventMeetingFields out;
  std::string storedOrganizer, storedNote, storedID;
  if (!EventID.empty() && GroupIndex >= 0 && static_cast<size_t>(GroupIndex) < Session.GroupSessions.size()) {
    const std::string groupSession = Session.GroupSessions[static_cast<size_t>(GroupIndex)].GroupSessionID;
    THeaderIndexList index;
    const std::vector<std::string> rows = ResultRows(GetEventInfo(groupSession, EventID, std::string(), false), index);
    // The stored values count only when the returned row carries the very id asked for; otherwise
    // the event is treated as not existing.
    if (!rows.empty() && GetResultField(rows[0], kEventIdColumn, index) == EventID) {
      out.Exists = true;
      storedOrganizer = GetResultField(rows[0], kOrganizerField, index);
      storedNote = GetResultField(rows[0], kNoteField, index);
      storedID = GetResultField(rows[0], kMeetingIdField, index);
    }
  }
  // An empty value counts as not given. With Fields "EvnNote=Hi" and a stored organizer, the note
  // becomes "Hi" and the organizer stays the stored one; the session's own address is the last
  // resort.
  out.Organizer = GetEventFieldParam(Fields, kOrganizerField);
  if (out.Organizer.empty()) out.Organizer = storedOrganizer;
  if (out.Organizer.empty()) out.Organizer = Session.Email;
  out.Note = GetEventFieldParam(Fields, kNoteField);
  if (out.Note.empty()) out.Note = storedNote;
  out.MeetingID = GetEventFieldParam(Fields, kMeetingIdField);
  if (out.MeetingID.empty()) out.MeetingID = storedID;
  return out;
}

// Meeting trouble does not stop the event write: the result is true even after a refused call or a
// caught exception. EventID, Fields and Extra are changed in place for the caller to go on with.
bool ApplyEventMeetingAction(TGWSessionObject& Session, int32_t GroupIndex, std::string& EventID,
                             const std::string& Action, std::string& Fields, std::string& Extra) {
  try {
    const TEventMeetingFields fields = ReadEventMeetingFields(Session, GroupIndex, EventID, Fields);
    // Creates only for a new event or one that was found, and only while it has no meeting, so
    // repeating the action does not make a second one. An id that matches no event does nothing.
    if (IsOneOf(Action, kActionCreate) && (EventID.empty() || fields.Exists) && fields.MeetingID.empty()) {
      const bool isNew = !fields.Exists;
      // The id is made now because the meeting's parameters must name the event; the caller gets
      // it back through EventID.
      if (EventID.empty()) EventID = NewGroupwareID();
      const std::string params = std::string(kCreateParams[0]) + kCreateParams[1] + URLEncode(fields.Organizer) +
                                 kCreateParams[2] + URLEncode(fields.Note) + kCreateParams[3] + URLEncode(EventID);
      const std::string answer = AddMeeting(Session.SessionID, params, std::string(), std::string());
      // After a failed create the answer is empty, and the pair is added with an empty value.
      Extra += std::string("&") + kMeetingIdField + "=" + URLEncode(ExactParam(answer, kAnswerIdField));
      // The note takes the meeting's description only when there is one:
      // a failed create leaves the user's note as it was.
      if (isNew && !answer.empty()) {
        const std::string body = ExactParam(answer, kAnswerBodyField);
        if (fields.Note.empty()) {
          Fields += std::string("&") + kNoteField + "=" + URLEncode(body);
        } else {
          std::string note = fields.Note;
          // A marker in the note, in any letter case, is replaced by the description; without one
          // the description goes on a new line, so "Hi" and "Join" give "Hi", a line break and
          // "Join".
          if (ContainsNoCase(note, kMeetingNoteMarker))
            note = ReplaceFlags(note, kMeetingNoteMarker, body, rfReplaceAll | rfIgnoreCase);
          else
            note += kNoteBreak + body;
          // Replaces the note's value inside Fields instead of adding a second pair of the same
          // name.
          Fields = URLParamValue(kNoteField, Fields, '&', true, note, true);
        }
      }
    } else if (IsOneOf(Action, kActionDelete) && !fields.MeetingID.empty()) {
      DeleteMeeting(Session.SessionID, fields.MeetingID);
      // The event lets go of its meeting whatever DeleteMeeting answered, for example when the
      // user is not the organizer.
      Extra += std::string("&") + kMeetingIdField + "=";
    }
  } catch (const std::exception&) {
  }
  // Clears only the thread's code; a LastError that Finish put on the session stays.
  MeetingErrorCode = 0;
  return true;
}

}  // namespace gs
