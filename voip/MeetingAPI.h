// Unit MeetingAPI: online meetings (a web and voice conference with an
// optional shared desktop) as the groupware API handles them.
//
// A meeting is one TMeetingItem, stored as an "event" element of the
// conference list "conferences.xml" in the configuration folder and carried
// to and from the groupware API as a parameter string. The conference
// service (reached through named IM service commands) says whether a meeting
// may start, who takes part and who may manage participants. TMeetingRequest
// keeps the list, asks other servers' meeting web services ("/wcs/") for
// meetings held there, and stops started meetings nobody attends any more.
//
// Meeting operations report failures as codes (0 = success, 101 and up,
// MeetingErrorTexts). A meeting id is nine decimal digits before it reaches
// the list file; anything else is code 104 and nothing is read or written.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "smtp/SMTPUnitSessions.h"

namespace gs {

class TXMLObject;
class TSyncEvent;

// ---- error codes ---------------------------------------------------------------

inline constexpr int32_t kMeetingFirstError = 101;
inline constexpr int32_t kMeetingErrInvalidId = 104;
inline constexpr int32_t kMeetingErrSave = 105;
inline constexpr int32_t kMeetingErrOnlyOrganizer = 113;
inline constexpr int32_t kMeetingErrRemoteTimeout = 119;
inline constexpr int32_t kMeetingErrRemoteConnect = 120;
inline constexpr int32_t kMeetingErrRemoteDisconnected = 121;
inline constexpr int32_t kMeetingErrRemote = 122;
inline constexpr int32_t kMeetingErrVoIPServer = 130;
inline constexpr int32_t kMeetingErrSpecialPermissions = 132;
inline constexpr int32_t kMeetingErrNotConfigured = 135;

// The text of code n is entry n - 101; the last entry ends the table.
extern const char* const MeetingErrorTexts[37];
// The text of a code, empty for 0 and for codes outside the table.
std::string MeetingErrorText(int32_t Code);

// ---- the IM service commands of the conference service ---------------------------

inline constexpr const char* kMeetingCheckConfigurationCommand = "SIPMeetingCheckConfiguration";
inline constexpr const char* kMeetingSpecialPermissionsCommand = "SIPMeetinghasSpecialPermissions";
inline constexpr const char* kMeetingExtendedInfoCommand = "SIPMetingExtendedInfo";
inline constexpr const char* kMeetingManageParticipantCommand = "SIPManageMetingParticipant";
inline constexpr const char* kMeetingParticipantsCommand = "SIPMetingParticipants";
inline constexpr const char* kMeetingReloadConfigCommand = "SIPMetingReloadConfig";
inline constexpr const char* kAllMeetingsParticipantsCommand = "SIPAllMetingsParticipants";

inline constexpr const char* kConferencesFileName = "conferences.xml";
// The service record of a server's meeting web service.
inline constexpr const char* kMeetingServicePrefix = "_tarnvek-meeting._tcp.";

// Nine decimal digits: the only form that reaches the list file.
bool IsValidMeetingId(const std::string& ID);

// ---- TMeetingItem ------------------------------------------------------------------

class TMeetingItem {
public:
  TMeetingItem() = default;
  virtual ~TMeetingItem() = default;

  std::string Type_;
  std::string EventID;
  std::string Modified;  // local time, "yyyy-mm-dd hh:nn:ss"
  std::string Created;
  std::string DTStart;
  std::string DTEnd;
  std::string CreatedBy;
  std::string OwnerEmail;
  std::string Organizer;  // bare address
  std::string Summary;
  std::string Desktop;
  std::string ID;  // the bare id
  bool Started = false;
  bool Persistent = false;
  uint32_t StartTime = 0;  // Unix seconds; 0 = never started

  virtual void SaveToXML(TXMLObject& Node, const std::string& Unused) const;
  virtual void LoadFromXML(const TXMLObject& Node, bool Full);
  virtual bool CreateMeeting(const std::string& Account, int32_t& ErrorCode);
  virtual bool DeleteMeeting(const std::string& Account, int32_t& ErrorCode);
  virtual bool ModifyMeeting(const std::string& Account, const TMeetingItem& Itm, int32_t& ErrorCode);
  // Account is the one the caller authenticated.
  virtual bool StartMeeting(const std::string& Account, bool StartDesktop, int32_t& ErrorCode);
  virtual bool StopMeeting(int32_t& ErrorCode);
  virtual bool ShouldBeStopped(int32_t& ErrorCode);
  virtual std::string GetMeetingParticipants(const std::string& CallId, int32_t& ErrorCode);
  virtual bool ManageDesktopSession(const std::string& Account, bool Start, int32_t& ErrorCode);
  virtual std::string ExportAsParams(const std::string& Account, bool Short) const;
  virtual void AssureHtmlViewer(bool& SaveRequired);
  // The meeting as an entry of the session list (a server session of the
  // meeting service, shown by its summary and organiser).
  void FillSession(TSession& Sess) const;

  std::string GetSummary() const { return Summary; }
  std::string GetOrganizer() const { return Organizer; }
  void SetOwnerEmail(const std::string& Email) { OwnerEmail = Email; }
  // Account must be the authenticated caller, never one taken from the
  // request's parameters.
  bool IsOrganizer(const std::string& Account) const;
  bool HasSpecialPermissions(const std::string& CallId, int32_t& ErrorCode);
  int32_t GetMeetingExtendedInfo(const std::string& CallId, std::string& Participants, std::string& RecordingData,
                                 std::string& MutedStatus);
  // Auth: Credentials is the authenticated account; else a call id.
  std::string ManageMeetingParticipant(bool Auth, const std::string& Credentials, const std::string& ParticipantId,
                                       const std::string& Params, int32_t& ErrorCode);
  std::unique_ptr<TXMLObject> ExportAsXML(const std::string& Unused) const;
  std::string GetMeetingURL() const;
  std::string GetMeetingSIPAddress() const;
  std::string GetMeetingMessage() const;

  // "id@host" into the id and the host; a host that is this server's
  // (ConfiguredURLHost) is cleared, so an empty FQDN means a local meeting.
  static void SplitId(std::string& ID, std::string& FQDN);
  static std::string ParseIdFromXML(const TXMLObject& FXML, std::string& MeetingFQDN);
  // Both factories make a TWebRTCMeetingItem (voip/WebRTCMeeting).
  static std::unique_ptr<TMeetingItem> ImportFromParams(const std::string& Params);
  static std::unique_ptr<TMeetingItem> ImportFromXML(const TXMLObject& Node, bool Full);
  // Nine digits from the platform's random source, never starting with 0;
  // the last is the CRC-32 of the first eight modulo 10.
  static std::string NewMeetingId();
  static std::string NowTimestamp();
};

using TMeetingList = std::vector<std::unique_ptr<TMeetingItem>>;

// ---- TMeetingRequest -------------------------------------------------------------

enum TXMLAction : uint8_t { xaAdd = 0, xaUpdate, xaDelete, xaGet };

class TMeetingRequest {
public:
  // Add, update, delete or read one meeting of the list under global lock 17.
  // xaGet: True with a new item in RItem when listed, never writes. The
  // others: True only when the file was saved; the file's time then moves on
  // by 4 seconds and the conference service is told to reload it.
  static bool ConferenceXML(const std::string& ID, TXMLAction Action, std::unique_ptr<TMeetingItem>* RItem,
                            const TMeetingItem* NewItem);
  // The meetings of the list (only the started ones when StartedOnly), and,
  // with CountHash, the participant count of every running conference.
  static bool ConferenceList(TMeetingList& List, bool StartedOnly, std::map<std::string, int32_t>* CountHash);
  static bool StartedConferenceCount(int32_t& Count);
  static bool StopMeeting(const std::string& ID, int32_t& Err);
  static void CheckStartedMeetings();
  // Runs the check on the unit's check thread; a call while a check runs
  // does nothing.
  static void CheckStartedMeetingsInBackground();
  // Posts Data to https://FQDN/wcs/ and gives the value of a "result"
  // answer; else empty with Err set. FQDN may carry ":port".
  static std::string SendRemoteData(const std::string& Data, const std::string& FQDN, int32_t& Err,
                                    int32_t Timeout);
  static void DoLog(const std::string& MeetingID, const std::string& Msg);
  // The target and port of FQDN's meeting service record, "target:port";
  // empty for an address or without a record.
  static std::string GetMeetingServerHost(const std::string& FQDN);
};

// The value of a remote answer: the "value" of a "/body/iq" of type
// "result"; else empty with Err 122 or the answer's "error_code".
std::string ReadRemoteAnswer(const std::string& Answer, int32_t& Err);

// Whether a remote meeting server may be asked: a host whose addresses are
// loopback, private, link-local or otherwise not public, and an address
// literal, only when the allow-list (";" or "," separated) names it.
// A name that resolves nowhere is neither.
enum TRemoteHostCheck : uint8_t { rhAllowed, rhRefused, rhUnresolved };
TRemoteHostCheck CheckRemoteMeetingHost(const std::string& Host, const std::string& AllowList);
bool RemoteMeetingHostAllowed(const std::string& Host, const std::string& AllowList);

// ---- wait events ---------------------------------------------------------------------

class TNotifierEvent {
public:
  TNotifierEvent();
  ~TNotifierEvent();
  int32_t RefCount = 1;
  std::unique_ptr<TSyncEvent> Event;  // manual reset, not signalled

  static void Retain(TNotifierEvent*& Evn);
  static void Release(TNotifierEvent*& Evn);
};

class TStartNotifier {
public:
  TStartNotifier() = default;
  ~TStartNotifier();
  TStartNotifier(const TStartNotifier&) = delete;
  TStartNotifier& operator=(const TStartNotifier&) = delete;

  // The meeting's event (shared by every waiter), null on failure.
  TSyncEvent* StartWaiting(const std::string& MeetingId);
  void StopWaiting(const std::string& MeetingId);
  // Signals the meeting's event when someone waits on it.
  void SetStatus(const std::string& MeetingId, bool Started);

private:
  std::mutex CS;
  std::map<std::string, TNotifierEvent*> Events;  // keys lower-cased
};

// The process's table (null outside the unit's life).
TStartNotifier* StartNotifier();

void InitializeMeetingAPI();
void FinalizeMeetingAPI();

}  // namespace gs
