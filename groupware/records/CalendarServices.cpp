/*
 * Puts the calendar in front of the runtime core's two service interfaces. Calls about the
 * calendar's folders and set-up are answered here, after making sure the calendar core is set up;
 * the other calls go on to the layer that served before, kept in Previous. With no such layer they
 * answer false or empty text. InitializeCalendarServices must run first to fill Previous, and
 * FinalizeCalendarServices puts the earlier layers back.
 */
#include "groupware/records/CalendarServices.h"

#include "groupware/records/CalendarCore.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

class TCalendarServiceRequests final : public IServiceRequests {
public:
  bool CallControlCommand(const std::string& command, const std::string& request) override {
    return Previous && Previous->CallControlCommand(command, request);
  }
  std::string CalendarPath() override {
    // The core is set up first, since the path is asked of it. The gs:: below is needed, as the
    // plain name would call this method again.
    EnsureCalendarCore();
    return gs::CalendarPath();
  }
  bool NotifyService(int serviceType, uint32_t message, intptr_t wParam, intptr_t lParam) override {
    return Previous && Previous->NotifyService(serviceType, message, wParam, lParam);
  }

  IServiceRequests* Previous = nullptr;
};

class TCalendarBackupServices final : public IBackupServices {
public:
  bool InitAccountsDatabase() override { return Previous && Previous->InitAccountsDatabase(); }
  bool DBLibraryAvailable() override { return Previous && Previous->DBLibraryAvailable(); }
  bool CopySchemaDatabase(int kind, const std::string& source, const std::string& target,
                          const std::string& logFile) override {
    return Previous && Previous->CopySchemaDatabase(kind, source, target, logFile);
  }
  bool MigrateDirectoryCache(const std::string& source, const std::string& target,
                             const std::string& logFile) override {
    return Previous && Previous->MigrateDirectoryCache(source, target, logFile);
  }
  void InitCalendarCore() override { EnsureCalendarCore(); }
  std::string CallGroupWareCommand(const std::string& command, const std::vector<std::string>& params) override {
    return Previous ? Previous->CallGroupWareCommand(command, params) : std::string();
  }
  std::string PrimaryDomainAdminEmail() override {
    return Previous ? Previous->PrimaryDomainAdminEmail() : std::string();
  }
  std::string CalendarAttachmentsPath() override {
    EnsureCalendarCore();
    return gs::CalendarAttachmentsPath();
  }
  bool SendComposedMessage(const std::string& from, const std::string& to, const std::string& subject,
                           const std::string& body) override {
    return Previous && Previous->SendComposedMessage(from, to, subject, body);
  }

  IBackupServices* Previous = nullptr;
};

// Constant initialization makes both objects complete before any start-up code runs, so they can
// be registered at any point of it.
constinit TCalendarServiceRequests gRequests;
constinit TCalendarBackupServices gBackup;

}  // namespace

void InitializeCalendarServices() {
  gRequests.Previous = SetServiceRequests(&gRequests);
  gBackup.Previous = SetBackupServices(&gBackup);
}

void FinalizeCalendarServices() {
  // Hands the seams back only where nobody has served over this layer.
  IServiceRequests* requests = SetServiceRequests(gRequests.Previous);
  if (requests != &gRequests) SetServiceRequests(requests);
  IBackupServices* backup = SetBackupServices(gBackup.Previous);
  if (backup != &gBackup) SetBackupServices(backup);
  // A later layer may still forward to these objects; with Previous null those calls get false or
  // empty text instead of reaching an earlier layer.
  gRequests.Previous = nullptr;
  gBackup.Previous = nullptr;
}

}  // namespace gs
