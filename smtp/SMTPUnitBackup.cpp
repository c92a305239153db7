#include "smtp/SMTPUnitBackup.h"

#include "Components/Lib/StringUnitTrim.h"
#include "accounts/DomainUnit.h"
#include "accounts/DomainUnitConfig.h"
#include "accounts/dircache/DirectoryCache.h"
#include "db/DBMainUnit.h"
#include "net/ServiceCommand.h"
#include "runtime/ControlTools.h"
#include "smtp/SMTPUnitComposed.h"

namespace gs {

namespace {

class TSMTPBackupServices final : public IBackupServices {
public:
  constexpr TSMTPBackupServices() = default;
  bool InitAccountsDatabase() override { return DBInitAccounts(false, true); }
  bool DBLibraryAvailable() override { return DBLibraryInit(); }
  bool CopySchemaDatabase(int kind, const std::string& source, const std::string& target,
                          const std::string& logFile) override {
    const uint8_t copyKind = kind == kAntispamSchemaKind ? kCopyAntiSpam : kCopyAccounts;
    return gs::CopySchemaDatabase(source, target, logFile, copyKind, nullptr);
  }
  bool MigrateDirectoryCache(const std::string& source, const std::string& target,
                             const std::string& logFile) override {
    return TDirectoryCache::MigrateDatabase(source, target, logFile, nullptr);
  }
  // The groupware's calendar core starts with the groupware itself.
  void InitCalendarCore() override {}
  std::string CallGroupWareCommand(const std::string& command, const std::vector<std::string>& params) override {
    std::string a[5];
    for (size_t i = 0; i < params.size() && i < 5; ++i) a[i] = params[i];
    std::string reply;
    return gs::CallGroupWareCommand(reply, command, a[0], a[1], a[2], a[3], a[4], 0, nullptr) ? reply : std::string();
  }
  std::string PrimaryDomainAdminEmail() override {
    const std::string primary = DomainByIndex(0);
    return primary.empty() ? std::string() : Trim(CutAtSemicolon(GetDomainAdminEmail(primary)));
  }
  std::string CalendarAttachmentsPath() override { return std::string(); }
  bool SendComposedMessage(const std::string& from, const std::string& to, const std::string& subject,
                           const std::string& body) override {
    if (to.empty()) return false;
    gs::SendComposedMessage(nullptr, from, to, subject, body, false, sstEmail, true, false);
    return true;
  }
};
constinit TSMTPBackupServices gBackupServices;

}  // namespace

void InstallBackupServices() { SetBackupServices(&gBackupServices); }

void RemoveBackupServices() {
  IBackupServices* served = SetBackupServices(nullptr);
  if (served != &gBackupServices) SetBackupServices(served);
}

}  // namespace gs
