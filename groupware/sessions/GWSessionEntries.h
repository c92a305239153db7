// Unit GWSessionEntries: the calls the session code makes into parts that
// are built later or live higher up. Three tables, each served by its
// filler at unit start-up and emptied at finalisation:
// - the entry table: follow-ups of other groupware API units (re-opening
//   groups, logging out, closing subscriptions, holidays, tags, reminder
//   refreshes, group-chat invalidation, folder rights lists) and the groupware
//   queue's address-book and calendar-service tasks;
// - the directory publication of the synchronisation subsystem (contacts
//   published to LDAP, members of a remote address list);
// - the meeting service of the telephony subsystem.
// An empty slot does what the session code can do alone (see each slot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gs {

class TGWSessionObject;

// One holiday of a holiday calendar on one day.
struct TGWHolidayEntry {
  std::string Value;     // its title
  std::string Category;  // the event type text
  std::string Location;
};

struct TGWSessionEntries {
  // Re-opens every group of the session ("*", flags 3).
  bool (*OpenGroup)(const std::string& SessionID, const std::string& Group, const std::string& Title,
                    int32_t Flags) = nullptr;
  // Ends the session; empty: the session is taken out of the table.
  bool (*LogoutUser)(const std::string& SessionID) = nullptr;
  // Closes the subscribed group sessions named by Param ("group[;folder]").
  void (*CloseSubscribedGroupSessions)(TGWSessionObject& Session, const std::string& Param) = nullptr;
  // Gives the session's holiday snapshot back.
  void (*ReleaseHolidays)(TGWSessionObject& Session) = nullptr;
  // Drops the session's cached tags of a group.
  void (*ReleaseTags)(TGWSessionObject& Session, const std::string& GroupID) = nullptr;
  // Refreshes the pending reminders of an event.
  void (*RefreshEventReminders)(const std::string& GroupID, const std::string& ItemID, const std::string& Email,
                                const std::string& OwnerID, const std::string& FolderName, bool DeleteOnly) = nullptr;
  // Drops the session's cached unread count of a group chat (called
  // without thread lock 0, which the session's lock must not wait under).
  void (*InvalidateGroupChatCache)(TGWSessionObject& Session, const std::string& FolderID) = nullptr;
  // The groupware queue's tasks of later units; empty: the task does
  // nothing. Synchronises the address books of one account (Folder empty:
  // its address-list folder is looked up), or of every account that asks
  // for it.
  bool (*SyncAccountAddressBooks)(const std::string& Account, const std::string& Folder) = nullptr;
  bool (*SyncAllAddressBooks)() = nullptr;
  // Refreshes the weather calendars, when the holiday cache exists.
  bool (*RefreshWeatherCalendars)() = nullptr;
  // The rights rows of a folder as result text ("FrtEmail", "FrtRight");
  // Options may hold ";READRIGHTISENOUGH". Empty: no rows.
  std::string (*GetFolderRightList)(const std::string& GroupSessionID, const std::string& Path, bool ValueOnly,
                                    int32_t Flags, const std::string& Options) = nullptr;
  // The VTIMEZONE text stored with an event (its "tz" attribute); empty:
  // the event has no zone of its own.
  std::string (*GetEventTimeZoneAttribute)(const std::string& EventID) = nullptr;
  // The event's row as result text (Options: request options); empty: none.
  std::string (*GetEventInfo)(const std::string& GroupSessionID, const std::string& EventID,
                              const std::string& Options) = nullptr;
  // Writes an event from a field list (ItemID empty: a new one); the item
  // id, empty on failure or when empty.
  std::string (*AddEventInfo)(const std::string& GroupSessionID, const std::string& Params,
                              const std::string& ItemID) = nullptr;
  // The field list of a web meeting for that address, asked by Session
  // (its own address, or any for a super session); empty: none.
  std::string (*GetMeetingInfo)(TGWSessionObject& Session, const std::string& Email,
                                const std::string& MeetingID, const std::string& Mode) = nullptr;
  // Deletes an event (into the trash where the server keeps deleted
  // items); empty: nothing is deleted.
  bool (*DeleteEvent)(const std::string& GroupSessionID, const std::string& EventID,
                      const std::string& Options) = nullptr;
  // The meeting step of an event write ("meeting_action" of its field list);
  // may give a new event its id (EventID) and change both lists. Empty:
  // the event is written as it is.
  void (*EventMeetingAction)(TGWSessionObject& Session, int32_t GroupIndex, std::string& EventID,
                             const std::string& Action, std::string& Params, std::string& Extra) = nullptr;
  // Deletes the meeting of a deleted event; empty: the meeting is left.
  bool (*DeleteMeeting)(const std::string& SessionID, const std::string& MeetingID) = nullptr;
  // Brings the session's selected holiday calendars up to date; their
  // number. Empty: the session has none.
  size_t (*EnsureSessionHolidays)(TGWSessionObject& Session) = nullptr;
  // Calendar Index (from 0) of the session's selection: its folder id, its
  // display name and its holidays on that day (Month 1-12, Day 1-31).
  // False when the calendar or that year is unknown. Empty: no holidays.
  bool (*SessionHolidayDay)(TGWSessionObject& Session, size_t Index, int32_t Year, int32_t Month, int32_t Day,
                            std::string& CalendarID, std::string& ShortDesc,
                            std::vector<TGWHolidayEntry>& Entries) = nullptr;
};

// The slots served (all empty when none are).
const TGWSessionEntries& GWSessionEntries();
// Serves Entries (nullptr: back to empty); gives the table served before.
// The table must live until it is replaced.
const TGWSessionEntries* SetGWSessionEntries(const TGWSessionEntries* Entries);

// Directory publication. Empty: nothing is published, and a remote list
// has no members.
struct TGWDirectoryCalls {
  // Publishes (or removes) a contact of a group session; False on failure.
  bool (*PublishItemToLDAP)(TGWSessionObject& Session, const std::string& GroupSessionID,
                            const std::string& ContactID, int32_t Action, bool ForceFullMode) = nullptr;
  // The member list of an address list kept on another server.
  bool (*QueryRemoteGALMembers)(const std::string& GroupAddress, std::string& Text) = nullptr;
  // Whether the group session's contacts are published.
  bool (*IsLDAPPublishedGroup)(TGWSessionObject& Session, const std::string& GroupSessionID) = nullptr;
  // Moves a published group's entries to its new title; False on failure.
  bool (*RenameLDAPGroup)(TGWSessionObject& Session, const std::string& GroupSessionID,
                          const std::string& NewTitle) = nullptr;
};

const TGWDirectoryCalls& GWDirectoryCalls();
const TGWDirectoryCalls* SetGWDirectoryCalls(const TGWDirectoryCalls* Calls);

// A meeting of the meeting service as the groupware handles it. Accounts
// are the authenticated caller's address.
class TGWMeetingItem {
public:
  virtual ~TGWMeetingItem() = default;
  // The bare id (no host); empty before the meeting is created.
  virtual std::string ID() const = 0;
  virtual bool CreateMeeting(const std::string& Account, int32_t& ErrorCode) = 0;
  virtual bool ModifyMeeting(const std::string& Account, const TGWMeetingItem& NewItem, int32_t& ErrorCode) = 0;
  virtual bool DeleteMeeting(const std::string& Account, int32_t& ErrorCode) = 0;
  virtual bool IsOrganizer(const std::string& Account) const = 0;
  virtual void SetOwnerEmail(const std::string& Email) = 0;
  virtual void AssureHtmlViewer(bool& SaveRequired) = 0;
  // The meeting's field list as Account sees it ("id", "information_body", ...).
  virtual std::string ExportAsParams(const std::string& Account) const = 0;
  // Live figures of a running meeting; 0 or the error code.
  virtual int32_t GetMeetingExtendedInfo(const std::string& Argument, std::string& Participants, bool& Recording,
                                         std::string& MuteStatus) = 0;
};

// What the meeting store is asked to do with one meeting.
enum TGWMeetingAction : uint8_t { gmaAdd, gmaUpdate, gmaDelete, gmaGet };

// The meeting service. Empty: there is none, and meeting calls are refused
// as with meetings switched off.
struct TGWMeetingCalls {
  // "id@host" into the id and the remote host (empty for this server).
  void (*SplitId)(std::string& ID, std::string& Remote) = nullptr;
  // A meeting from its field list; empty when the list gives none.
  std::unique_ptr<TGWMeetingItem> (*ImportFromParams)(const std::string& Params) = nullptr;
  // Reads (gmaGet: into Item; False when not stored), adds, updates or
  // removes (NewItem) the stored meeting ID; False when not done.
  bool (*ConferenceXML)(const std::string& ID, TGWMeetingAction Action, std::unique_ptr<TGWMeetingItem>* Item,
                        const TGWMeetingItem* NewItem) = nullptr;
  // Posts an XML request to the meeting service of another server (Host,
  // "name[:port]") over HTTPS with its certificate checked; the answer's
  // value, or empty with ErrorCode set.
  std::string (*SendRemoteData)(const std::string& Data, const std::string& Host, int32_t& ErrorCode) = nullptr;
};

const TGWMeetingCalls& GWMeetingCalls();
const TGWMeetingCalls* SetGWMeetingCalls(const TGWMeetingCalls* Calls);

}  // namespace gs
