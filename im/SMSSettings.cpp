/*
 * Copies the SMS values of the server's settings record into a TSMSSettings and publishes it as a
 * snapshot, which SMSSettings gives to readers. InitializeSMSSettings publishes from MailServer(),
 * PublishSMSSettings from a record handed in; while no snapshot is current, readers get the
 * built-in defaults. The clock is kept apart from the snapshots, so publishing settings leaves it
 * alone.
 */
#include "im/SMSSettings.h"

#include <atomic>
#include <memory>

#include "Components/Lib/SettingsSnapshots.h"
#include "db/StructureUnit.h"
#include "platform/DateTimeCore.h"

namespace gs {

namespace {

constinit TSettingsSnapshots<TSMSSettings> gSnapshots;
constinit std::atomic<TSMSClock> gClock{nullptr};

const TSMSSettings& Defaults() {
  static const TSMSSettings defaults;
  return defaults;
}

// A field added to TSMSSettings must be copied here as well, or every published snapshot carries
// its default.
std::unique_ptr<TSMSSettings> Complete(const TMailServer& m) {
  auto settings = std::make_unique<TSMSSettings>();
  settings->ExpireMins = m.Get(TMailServer::SMSExpireMins);
  settings->ReplyMessage = m.Get(TMailServer::SMSReplyMessage);
  settings->StaleClaimMinutes = m.Get(TMailServer::SMSStaleClaimMinutes);
  settings->SecretParameters = m.Get(TMailServer::SMSSecretParameters);
  settings->GatewayCAFile = m.Get(TMailServer::SMSGatewayCAFile);
  settings->RequireAuth = m.Get(TMailServer::SMSRequireAuth);
  settings->DeliverContent = m.Get(TMailServer::SMSDeliverContent);
  settings->SenderReplyExpiration = m.Get(TMailServer::SMSSenderReplyExpiration);
  settings->SenderReplyConflict = m.Get(TMailServer::SMSSenderReplyConflict);
  settings->SenderReplyConflictText = m.Get(TMailServer::SMSSenderReplyConflictText);
  settings->LocalNumberLen = m.Get(TMailServer::SMSLocalNumberLen);
  settings->SubjectPrefix = m.Get(TMailServer::SMSSubjectPrefix);
  return settings;
}

}  // namespace

const TSMSSettings& SMSSettings() {
  const TSMSSettings* published = gSnapshots.Current();
  return published ? *published : Defaults();
}

void PublishSMSSettings(const TMailServer& record) { gSnapshots.Publish(Complete(record)); }

TSMSClock SetSMSClock(TSMSClock clock) { return gClock.exchange(clock); }

TDateTime SMSNow() {
  // Loaded once, so that a SetSMSClock(nullptr) on another thread cannot come between the test and
  // the call.
  const TSMSClock clock = gClock.load();
  return clock ? clock() : NowLocal();
}

void InitializeSMSSettings() { gSnapshots.Publish(Complete(MailServer())); }

void FinalizeSMSSettings() { gSnapshots.Clear(); }

}  // namespace gs
