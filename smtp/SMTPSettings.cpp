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
  X(ClientSecretsFile) X(ExecutableTimeout) X(CatalogSendTo)
// Fields whose 0 (or empty text) in the record, as an older image holds it,
// stands for the built-in default.
#define GS_SMTP_ENGINE_FIELDS_OR_DEFAULT(X) X(CatalogSendToPerHour) X(DSNFullReturnLimit) X(ClientReadTimeout) \
  X(VerifyCacheExpiry) X(VerifyCacheMaxItems) X(SMIMECipher)
TSMTPEngineSettings EngineSettingsOf(const M& m) {
  TSMTPEngineSettings s;
  GS_SMTP_ENGINE_FIELDS(GS_COPY_RECORD_FIELD)
  // The host keeps no engine value of its own: only the record, else the default.
  const TSMTPEngineSettings d;
  const TSMTPEngineSettings& u = d;
  GS_SMTP_ENGINE_FIELDS_OR_DEFAULT(GS_PICK_RECORD_FIELD_OR_DEFAULT)
  s.Antispam = m.Get(M::AntispamEnabled);
  s.IMEnabled = !m.Get(M::IMDisabled);
  // Switches on by default, kept inverted in the record.
  s.ListServerOptIn = !m.Get(M::ListServerNoOptIn);
  s.ListModerationTokens = !m.Get(M::ListModerationNoTokens);
  s.ClientSTARTTLS = !m.Get(M::ClientNoSTARTTLS);
  return s;
}

}  // namespace

void PublishSMTPSettings() { SetSMTPEngineSettings(EngineSettingsOf(MailServer())); }

}  // namespace gs
