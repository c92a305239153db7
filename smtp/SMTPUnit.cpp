/*
 * Creates and tears down the engine's process-wide state, and hands its settings out as whole
 * copies. InitializeSMTPUnit has to run first: until then, and again after FinalizeSMTPUnit,
 * reading the settings gives defaults and storing settings or hooks does nothing. In between, one
 * mutex covers both the settings and the shutdown hooks. Start-up also connects the delivery steps
 * and the calls served to other subsystems, which shut-down takes back before it frees anything.
 */
#include "smtp/SMTPUnit.h"

#include <mutex>

#include "accounts/WelcomeMessages.h"
#include "smtp/SMTPUnitAccountCalls.h"
#include "smtp/SMTPUnitBackup.h"
#include "smtp/SMTPUnitReceived.h"
#include "smtp/SMTPUnitVerify.h"

namespace gs {

namespace {

struct TSMTPUnitState {
  std::mutex SettingsLock;
  TSMTPEngineSettings Settings;
  TSMTPUnitShutdownHooks ShutdownHooks;
};

// The mutex lives inside this object, so it cannot cover the pointer itself: start-up and
// shut-down must not overlap with other calls.
TSMTPUnitState* gState = nullptr;
TParalelRecipientsCounter* gParalelRecipientsCounter = nullptr;

}  // namespace

TSMTPEngineSettings SMTPEngineSettings() {
  if (!gState) return {};
  std::lock_guard<std::mutex> guard(gState->SettingsLock);
  return gState->Settings;
}

void SetSMTPEngineSettings(const TSMTPEngineSettings& settings) {
  if (!gState) return;
  std::lock_guard<std::mutex> guard(gState->SettingsLock);
  gState->Settings = settings;
}

void SetSMTPUnitShutdownHooks(const TSMTPUnitShutdownHooks& hooks) {
  if (!gState) return;
  std::lock_guard<std::mutex> guard(gState->SettingsLock);
  gState->ShutdownHooks = hooks;
}

TParalelRecipientsCounter* ParalelRecipientsCounter() { return gParalelRecipientsCounter; }

void InitializeSMTPUnit() {
  if (!gState) gState = new TSMTPUnitState;
  if (!gParalelRecipientsCounter) gParalelRecipientsCounter = new TParalelRecipientsCounter;
  CreateListFileCache();
  // Starts from the table already set, so entries not assigned below keep their values.
  TSMTPDeliveryEntries entries = SMTPDeliveryEntries();
  entries.CopyToMailbox = CopyToMailbox;
  entries.ArchiveMessage = ArchiveMessage;
  entries.HandleUserMail = HandleUserMail;
  entries.HandleETRNMail = HandleETRNMail;
  entries.HandleForwards = HandleForwards;
  entries.HandleExecutableMail = HandleExecutableMail;
  entries.HandleNotificationMail = HandleNotificationMail;
  entries.HandleMailingListMail = HandleMailingListMail;
  entries.ForwardMessageToIM = ForwardMessageToIM;
  entries.ForwardMessageToSMS = ForwardMessageToSMS;
  entries.LoadTags = LoadTags;
  entries.TagsApply = TagsApply;
  entries.TagMessage = TagMessage;
  entries.Autorespond = AutorespondEntry;
  entries.SizeNotice = SizeNoticeEntry;
  entries.MayPostToList = MayPostToList;
  entries.ApplyHeaderFooter = ApplyHeaderFooter;
  SetSMTPDeliveryEntries(entries);
  // Server mail made in the accounts subsystem carries the engine's ids.
  SetMessageIDMaker(NewMessageID);
  // So does the mail the accounts subsystem has the server write.
  InstallServerMailCalls();
  InstallSMTPAccountCalls();
  InstallBackupServices();
}

void FinalizeSMTPUnit() {
  RemoveBackupServices();
  RemoveSMTPAccountCalls();
  RemoveServerMailCalls();
  SetMessageIDMaker(nullptr);
  TSMTPUnitShutdownHooks hooks;
  if (gState) {
    // Copied out under the lock, whose scope must end before gState, the owner of the mutex, is
    // deleted. The hook then runs without the lock held.
    std::lock_guard<std::mutex> guard(gState->SettingsLock);
    hooks = gState->ShutdownHooks;
  }
  if (hooks.FreeDistributedAccountCache) hooks.FreeDistributedAccountCache();
  FreeDistributedAccountCache();
  delete gParalelRecipientsCounter;
  gParalelRecipientsCounter = nullptr;
  FreeListFileCache();
  delete gState;
  gState = nullptr;
}

}  // namespace gs
