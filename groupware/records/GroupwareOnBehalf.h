// Groupware work on behalf of a user, for components outside the groupware
// service: over the command pipe the groupware administrator logs in,
// becomes the user and opens a group. Also the entry of the address-book
// synchronisation.
//
// A refused switch to the user ("SubstituteUser" answering "0" or nothing)
// ends the work: the session is logged out, so nothing is ever done with the
// administrator's rights in the user's name.
#pragma once

#include <memory>
#include <string>

#include "db/StructureUnit.h"
#include "runtime/GroupwareLogin.h"

namespace gs {

class TvCard;

inline constexpr char kGroupwareFinishRecordingCommand[] = "FinishMeetingRecording";
inline constexpr char kMeetingRecordingNoResult[] = "result=0";
inline constexpr char kAllGroupsOfUser[] = "*";

// The groupware administrator's account and where its credential comes
// from, as the settings give them.
TGroupwareLogin GroupwareAdministrator();

// A session acting as Email with Group open ("": the user's default group,
// "*": all of them). On True the caller owns the session and ends it with
// "LogoutUser"; on False nothing stays open.
bool OpenGroupwareGroupAs(const std::string& Email, std::string& SessionID, std::string& GroupSessionID,
                          const std::string& Group);
bool OpenGroupwareSessionAs(const std::string& Email, std::string& SessionID, std::string& GroupSessionID);
bool OpenAllGroupsAs(const std::string& Email, std::string& SessionID, std::string& GroupSessionID);

// Tells the groupware that a meeting recording is complete, as the meeting's
// organizer ("organizer" and "evn_id" of RecordingData, an "&" list of
// URL-encoded name=value pairs). Result is the groupware's answer, else
// "result=0"; it is also returned.
std::string NotifyMeetingRecordingFinished(std::string& Result, const std::string& ID,
                                           const std::string& RecordingData, const std::string& AudioPath);

// One user or group of a folder's member list during the address-book
// synchronisation. Owns MyCard.
class TGroupUserSync {
public:
  TGroupUserSync();
  ~TGroupUserSync();
  TGroupUserSync(const TGroupUserSync&) = delete;
  TGroupUserSync& operator=(const TGroupUserSync&) = delete;

  std::string Email;  // lower case; the entry's key
  std::string Name;
  std::string sn;     // at most 255 bytes
  std::string given;  // at most 255 bytes
  std::string ID;
  std::string UID;
  TAliasAttribute Attr = aaUser;
  std::string vCard;
  std::unique_ptr<TvCard> MyCard;
  bool Marked = false;
  bool CategoryUpdate = false;
  bool NameUpdate = false;
  bool MyCardUpdate = false;
  bool Update = false;
  bool Remote = false;
  bool Group = false;
};

}  // namespace gs
