/*
 * Runs groupware commands as a chosen user, given only that user's address: the administrator logs
 * in, then the same session is switched over. The open functions leave a successful session open
 * for the caller to log out, while the recording notice closes its own. When a step after the
 * login fails, the session is logged out again, so an empty SessionID means there is nothing to
 * close.
 */
#include "groupware/records/GroupwareOnBehalf.h"

#include "groupware/records/GroupwareRecordsSettings.h"
#include "mime/MimeUnitText.h"
#include "net/ServiceCommand.h"
#include "runtime/ControlTools.h"
#include "runtime/GroupwareLogin.h"
#include "versit/VersitUnitCard.h"

namespace gs {

namespace {

constexpr char kOrganizerParam[] = "organizer";
constexpr char kEventIDParam[] = "evn_id";

// One command; empty when the groupware did not answer.
std::string Groupware(const char* Name, const std::string& A1, const std::string& A2 = std::string(),
                      const std::string& A3 = std::string(), const std::string& A4 = std::string()) {
  std::string reply;
  bool pipeError = true;
  // The reply counts only when the call returns true, so callers see a failed call and an empty
  // answer alike.
  return CallGroupWareCommand(reply, Name, A1, A2, A3, A4, std::string(), GroupwareRecordsSettings().GroupwareTimeout,
                              &pipeError)
             ? reply
             : std::string();
}

// The administrator's session switched to Email; empty (and nothing left
// open) when the login or the switch failed.
std::string SessionAs(const std::string& Email) {
  const std::string session = GroupwareAdministratorLogin(GroupwareAdministrator());
  if (session.empty()) return session;
  if (GroupwareSubstituteAccepted(Groupware(kGroupwareSubstituteCommand, session, Email))) return session;
  // The administrator is already logged in here, so a refused switch must end that session or it
  // would stay open.
  Groupware(kGroupwareLogoutCommand, session);
  return std::string();
}

}  // namespace

TGroupwareLogin GroupwareAdministrator() {
  const TGroupwareRecordsSettings& s = GroupwareRecordsSettings();
  TGroupwareLogin login;
  login.User = s.GroupwareSuperUser;
  login.ServiceToken = s.GroupwareServiceToken;
  login.SecretsFile = s.GroupwareSecretsFile;
  login.Timeout = s.GroupwareTimeout;
  return login;
}

bool OpenGroupwareGroupAs(const std::string& Email, std::string& SessionID, std::string& GroupSessionID,
                          const std::string& Group) {
  // Cleared first, so that a failed login does not leave the caller with an old group session.
  GroupSessionID.clear();
  SessionID = SessionAs(Email);
  if (SessionID.empty()) return false;
  GroupSessionID = Groupware(kGroupwareOpenGroupCommand, SessionID, Group);
  if (!GroupSessionID.empty()) return true;
  // The logout needs the ID, so it comes before the clear.
  Groupware(kGroupwareLogoutCommand, SessionID);
  SessionID.clear();
  return false;
}

bool OpenGroupwareSessionAs(const std::string& Email, std::string& SessionID, std::string& GroupSessionID) {
  return OpenGroupwareGroupAs(Email, SessionID, GroupSessionID, std::string());
}

bool OpenAllGroupsAs(const std::string& Email, std::string& SessionID, std::string& GroupSessionID) {
  return OpenGroupwareGroupAs(Email, SessionID, GroupSessionID, kAllGroupsOfUser);
}

std::string NotifyMeetingRecordingFinished(std::string& Result, const std::string& ID,
                                           const std::string& RecordingData, const std::string& AudioPath) {
  // This value stays only if no session could be opened. After that the command's reply replaces
  // it, and a failed command gives an empty string.
  Result = kMeetingRecordingNoResult;
  // From "organizer=ann&evn_id=7" this takes "ann", the user to act as, and the next line takes
  // "7", the event passed on with the command.
  const std::string organizer = URLParamValue(kOrganizerParam, RecordingData, '&', false, std::string(), false);
  const std::string eventID = URLParamValue(kEventIDParam, RecordingData, '&', false, std::string(), false);
  const std::string session = SessionAs(organizer);
  if (session.empty()) return Result;
  Result = Groupware(kGroupwareFinishRecordingCommand, session, ID, eventID, AudioPath);
  Groupware(kGroupwareLogoutCommand, session);
  return Result;
}

TGroupUserSync::TGroupUserSync() = default;
TGroupUserSync::~TGroupUserSync() = default;

}  // namespace gs
