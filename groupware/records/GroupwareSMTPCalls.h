// What the groupware records answer to the SMTP engine (and through its
// groupware interface to the subsystems below the records): one served
// object; each unit of the records overrides the calls it owns here and
// leaves the others to the interface's built-in answers.
#pragma once

#include "smtp/SMTPUnitServices.h"

namespace gs {

class TGroupwareSMTPCalls : public ISMTPGroupware {
public:
  constexpr TGroupwareSMTPCalls() = default;
  // A session as Email with all its groups open (OpenAllGroupsAs).
  bool OpenGroupwareSession(const std::string& Email, std::string& SessionID, std::string& GroupSessionID) override;
  // The line to the notification listeners (SendNotificationMessage).
  bool SendNotificationMessage(int32_t Service, const std::string& Account, int32_t Action, int32_t Object,
                               const std::string& Params, int32_t Flags) override;

  // The calendar core's lazy set-up (both steps, once) and its definitions;
  // the date format is the definitions' "NOTIFICATIONDATEFORMAT", the only
  // one they name.
  void InitCalendarCore() override;
  void LoadCalendarDefinitions() override;
  std::string CalendarDefinition(const std::string& Key) override;
  std::string CalendarDateFormat() override;

  // The rights levels and the result-text and parameter-string helpers.
  int32_t RightsValueForLevel(int32_t Level) override;
  bool ParseResultHeader(std::string& Text, THeaderIndexList& Index, bool KeepHeader) override;
  std::string GetResultField(const std::string& Row, const std::string& Column,
                             const THeaderIndexList& Index) override;
  void AppendEncodedParam(std::string& Params, const std::string& Name, const std::string& Value) override;
  // The calendar core's pick from the folder list text.
  std::string FindDefaultFolderID(const std::string& FolderList, const std::string& FolderType) override;

protected:
  ~TGroupwareSMTPCalls() = default;
};

void InitializeGroupwareSMTPCalls();
void FinalizeGroupwareSMTPCalls();

}  // namespace gs
