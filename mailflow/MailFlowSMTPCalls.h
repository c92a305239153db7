// The mail flow's side of the SMTP engine's ISMTPMailFlow
// (smtp/SMTPUnitServices.h): served from this unit's start-up to its
// finalisation. Calls the mail flow has not built yet keep the engine's
// built-in answers.
#pragma once

#include "smtp/SMTPUnitServices.h"

namespace gs {

class TMailFlowSMTPCalls : public ISMTPMailFlow {
public:
  constexpr TMailFlowSMTPCalls() = default;
  void QueueLog(const std::string& Text) override;
  bool QueueMessageForDelivery(TSMTPConnection& Connection, bool ClearAfter, const std::string* Recipients,
                               bool MoveFile, bool HandleIMAndSMS, const std::string& SenderOverride,
                               bool SkipArchiveSent, bool CheckQuota) override;
  void UpdateUserStatistics(const std::string& Address, const TUserSetting& Account,
                            const TUserStatisticsDelta& Delta) override;
  bool WriteDeliveryLog(TSMTPConnection& Connection, int32_t Status, const std::string& Text,
                        const std::string& Extra) override;
  std::string ConstructMailFilename(TSMTPConnection& Connection, TDateTime DeferredDelivery,
                                    const std::string& OutPrefix) override;
  int32_t ItemsToSend() override;
  int32_t RunAccountRules(TSMTPConnection& Connection, const TUserSetting& Account, const std::string& Domain,
                          const std::string& Extra, bool PerRecipient, int32_t RecipientIndex) override;
  void AddToListRemoveFile(TSMTPConnection& Connection, const std::string& Address) override;
  bool DistributeListMessage(TSMTPConnection& Connection, const TUserSetting& List,
                             const std::string& Domain) override;

protected:
  ~TMailFlowSMTPCalls() = default;
};

void InitializeMailFlowSMTPCalls();
void FinalizeMailFlowSMTPCalls();

}  // namespace gs
