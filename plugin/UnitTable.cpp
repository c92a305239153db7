#include "plugin/UnitTable.h"

#include "Components/Lib/LibUnits.h"
#include "accounts/AccountsUnits.h"
#include "config/ConfigUnits.h"
#include "crypto/CryptoUnits.h"
#include "db/DBUnits.h"
#include "groupware/records/GroupwareRecordsUnits.h"
#include "groupware/sessions/GroupwareSessionsUnits.h"
#include "im/IMUnits.h"
#include "imap/IMAPUnits.h"
#include "mailflow/MailFlowUnits.h"
#include "mime/MimeUnits.h"
#include "net/NetUnits.h"
#include "runtime/RuntimeUnits.h"
#include "security/SecurityUnits.h"
#include "smtp/SMTPUnits.h"
#include "sync/SyncUnits.h"
#include "versit/VersitUnits.h"
#include "voip/VoIPUnits.h"

namespace gs {

namespace {
constinit TUnitRunner gRunner;
}  // namespace

std::span<const TUnitList> UnitTable() {
  // In the order of the top-level CMakeLists.txt: a unit uses only units
  // listed before it in its own subsystem and units of lower subsystems.
  static const TUnitList lists[] = {
      LibUnits(), CryptoUnits(), NetUnits(), MimeUnits(), RuntimeUnits(),
      DBUnits(), ConfigUnits(), AccountsUnits(), VersitUnits(), SMTPUnits(), MailFlowUnits(),
      SecurityUnits(), IMAPUnits(), GroupwareRecordsUnits(), GroupwareSessionsUnits(), SyncUnits(), VoIPUnits(), IMUnits(),
  };
  return lists;
}

void InitializeUnits(TUnitObserver observer) { gRunner.Initialize(UnitTable(), observer); }
void FinalizeUnits(TUnitObserver observer) { gRunner.Finalize(UnitTable(), observer); }
size_t InitializedUnitCount() { return gRunner.InitializedCount(); }

}  // namespace gs
