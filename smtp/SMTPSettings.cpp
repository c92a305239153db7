#include "smtp/SMTPSettings.h"

#include "db/StructureUnit.h"
#include "smtp/SMTPUnitSettings.h"

namespace gs {

namespace {

using M = TMailServer;

#define GS_SMTP_ENGINE_FIELDS(X) X(HideClientInReceived) X(ReverseLookupInReceived) X(ReturnPathInReceived)       \
  X(DeliverThroughQueue) X(RecipientTags) X(SpamSubjectTag) X(ExternalBypass) X(Dedupe) X(SpamMode)               \
  X(UserStatistics) X(DeliveryLog) X(ArchiveMode) X(ArchiveLocalDomainSenders) X(ArchiveNoSpam) X(CatchAll)       \
  X(KeepOriginalDomain) X(FilterCopies) X(ActiveUpdateByMail) X(ActiveUpdateAddress) X(GroupwareMode)             \
  X(GroupwareServiceToken) X(GroupwareSecretsFile) X(ArchiveIncomingFolder) X(ArchiveOutgoingFolder)              \
  X(ArchiveDateFolder) X(ArchiveForwardTo) X(NewMessageNotice) X(SpamFolderName) X(SpamFolderByDefault)           \
  X(SpamSubjectTagText) X(ServerResponder) X(ReturnWholeMessage) X(DialAfterQueue) X(DialQueueLength)             \
  X(DialOnHeader) X(RecipientsPerSpoolFile) X(GroupByDomain) X(DeferredDelivery) X(SRS) X(SRSSecret)              \
  X(SRSOwnDomain) X(DKIMSign) X(SendingLimit) X(DomainSendingLimit) X(DisableESMTP) X(GivenIPList)                \
  X(SMSForwarding) X(ListModerationSecret) X(DelayWarningMinutes) X(MaxQueueMinutes) X(ClientNoEHLO)              \
  X(ClientSecretsFile)
TSMTPEngineSettings EngineSettingsOf(const M& m) {
  TSMTPEngineSettings s;
  GS_SMTP_ENGINE_FIELDS(GS_COPY_RECORD_FIELD)
  s.Antispam = m.Get(M::AntispamEnabled);
  s.IMEnabled = !m.Get(M::IMDisabled);
  return s;
}

}  // namespace

void PublishSMTPSettings() { SetSMTPEngineSettings(EngineSettingsOf(MailServer())); }

}  // namespace gs
