/*
 * Answers the SMTP engine's calendar questions from one constant-initialised object. Its answers
 * first run the lazy calendar set-up, so a caller may ask for a definition without any earlier
 * call.
 */
#include "groupware/records/GroupwareRecordsSMTPCalls.h"

#include "groupware/records/CalendarCore.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

namespace {

class TGroupwareRecordsSMTPCalls final : public ISMTPGroupware {
public:
  constexpr TGroupwareRecordsSMTPCalls() = default;

  // The lazy set-up does both steps, once.
  void InitCalendarCore() override { EnsureCalendarCore(); }
  void LoadCalendarDefinitions() override { EnsureCalendarCore(); }
  std::string CalendarDefinition(const std::string& Key) override {
    EnsureCalendarCore();
    return gs::CalendarDefinition(Key);
  }
  // The only date format the definitions name.
  std::string CalendarDateFormat() override {
    EnsureCalendarCore();
    return gs::CalendarDefinition("NOTIFICATIONDATEFORMAT");
  }
};

constinit TGroupwareRecordsSMTPCalls gCalls;

}  // namespace

void InitializeGroupwareRecordsSMTPCalls() { SetSMTPGroupware(&gCalls); }

void FinalizeGroupwareRecordsSMTPCalls() {
  // SetSMTPGroupware hands back the object served until now; if that is another one, it is put
  // back into service.
  ISMTPGroupware* served = SetSMTPGroupware(nullptr);
  if (served != &gCalls) SetSMTPGroupware(served);
}

}  // namespace gs
