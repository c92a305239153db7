/*
 * Connects the SMTP engine to the mail flow: one static object implements the engine's interface,
 * and its methods pass their arguments on to mail flow functions or to the spool manager and
 * return what these give. The class adds no data of its own, so any state a call changes lives
 * behind the functions it calls. InitializeMailFlowSMTPCalls puts the object in place and
 * FinalizeMailFlowSMTPCalls takes it out again. The methods that need the spool manager look it up
 * at each call and answer with an empty name or 0 when there is none.
 */
#include "mailflow/MailFlowSMTPCalls.h"

#include "mailflow/BWUnit.h"
#include "mailflow/MailQueueUnit.h"
#include "mailflow/MailingListMembers.h"
#include "mailflow/MailingListUnit.h"
#include "mailflow/SpoolManagerUnit.h"
#include "mailflow/UserStatisticsUnit.h"

namespace gs {

namespace {

// The base class has a protected destructor, so no object of it can be defined here directly; this
// final class makes one possible.
class TServedMailFlow final : public TMailFlowSMTPCalls {};
constinit TServedMailFlow gCalls;

}  // namespace

// The gs:: prefix is needed: inside the class the bare name finds this method, which would then
// call itself without end.
void TMailFlowSMTPCalls::QueueLog(const std::string& Text) { gs::QueueLog(Text); }

bool TMailFlowSMTPCalls::QueueMessageForDelivery(TSMTPConnection& Connection, bool ClearAfter,
                                                 const std::string* Recipients, bool MoveFile, bool HandleIMAndSMS,
                                                 const std::string& SenderOverride, bool SkipArchiveSent,
                                                 bool CheckQuota) {
  return gs::QueueMessageForDelivery(Connection, ClearAfter, Recipients, MoveFile, HandleIMAndSMS, SenderOverride,
                                     SkipArchiveSent, CheckQuota);
}

void TMailFlowSMTPCalls::UpdateUserStatistics(const std::string& Address, const TUserSetting& Account,
                                              const TUserStatisticsDelta& Delta) {
  gs::UpdateUserStatistics(Address, Account, Delta);
}

bool TMailFlowSMTPCalls::WriteDeliveryLog(TSMTPConnection& Connection, int32_t Status, const std::string& Text,
                                          const std::string& Extra) {
  return gs::WriteDeliveryLog(Connection, Status, Text, Extra);
}

std::string TMailFlowSMTPCalls::ConstructMailFilename(TSMTPConnection& Connection, TDateTime DeferredDelivery,
                                                      const std::string& OutPrefix) {
  TSpoolManager* manager = SpoolManager();
  return manager ? manager->ConstructMailFilename(Connection, DeferredDelivery, OutPrefix) : std::string();
}

// Extra names the bypass list file; the engine passes the message with the
// call (PerRecipient: the message is at hand).
int32_t TMailFlowSMTPCalls::RunAccountRules(TSMTPConnection& Connection, const TUserSetting& Account,
                                            const std::string& Domain, const std::string& Extra, bool PerRecipient,
                                            int32_t RecipientIndex) {
  return ProcessAccountRules(Connection, Account, Domain, Extra, PerRecipient, RecipientIndex, nullptr,
                             std::string());
}

int32_t TMailFlowSMTPCalls::ItemsToSend() {
  TSpoolManager* manager = SpoolManager();
  // An answer of 0 means an empty queue or no spool manager; the caller can't tell the two apart.
  return manager ? manager->ItemsToSend() : 0;
}

void TMailFlowSMTPCalls::AddToListRemoveFile(TSMTPConnection& Connection, const std::string& Address) {
  AddToRemoveList(Connection, Address);
}

bool TMailFlowSMTPCalls::DistributeListMessage(TSMTPConnection& Connection, const TUserSetting& List,
                                               const std::string& Domain) {
  return gs::DistributeListMessage(Connection, List, Domain);
}

// The object is static, so the pointer handed over stays valid and nobody has to free it.
void InitializeMailFlowSMTPCalls() { SetSMTPMailFlow(&gCalls); }

void FinalizeMailFlowSMTPCalls() {
  // Only this unit's own serving is undone (a test may serve another).
  if (&SMTPMailFlow() == &gCalls) SetSMTPMailFlow(nullptr);
}

}  // namespace gs
